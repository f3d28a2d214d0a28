// Start-up up to the lock, run in this process so the resulting
// DaemonConfig can be inspected: precedence of flags, variables and the
// profile.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/host/daemon_runner.h"
#include "tests/support/child_run.h"

extern char** environ;

namespace drav {
namespace {

// Gives each test its own directory tree and a rebuilt process environment, then runs start-up
// inside the test process. The environment belongs to the whole process, so these tests rely on
// running one after another, and on TearDown putting the former variables back.
class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before ResetEnvironment clears everything; a later copy would hold only the test's own
    // variables, and TearDown would restore those.
    saved_ = testing_support::CurrentEnvironment();
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/drav-prepare-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char* dir : {"home", "config", "daemons"}) std::filesystem::create_directories(root_ + "/" + dir);
    ResetEnvironment({});
  }
  void TearDown() override {
    ::clearenv();
    // Runs after clearenv, so variables a test added do not survive into the next one.
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    std::filesystem::remove_all(root_);
  }

  // A clean environment: only what the daemon needs, plus `extra`.
  void ResetEnvironment(const std::map<std::string, std::string>& extra) const {
    ::clearenv();
    std::map<std::string, std::string> env = {
        {"HOME", root_ + "/home"},
        {"DRAV_CONFIG_DIR", root_ + "/config"},
        {"DRAV_DAEMONS_DIR", root_ + "/daemons"},
        {"PATH", "/usr/bin:/bin"},
        {"SHELL", "/bin/true"},
        {"USER", "tester"},
    };
    // Assigning through the index lets `extra` replace a default such as HOME as well as add
    // names. An empty value still sets the variable, to an empty string, which differs from
    // leaving it out.
    for (const auto& [name, value] : extra) env[name] = value;
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  }

  // The argument becomes the value of the "default" key, so it must be one complete JSON object;
  // the closing "}}" ends "profiles" and the root object.
  void WriteProfile(const std::string& profile_json) const {
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before start-up reads it.
    std::ofstream(root_ + "/config/config.json")
        << R"({"version": 3, "active_profile": "default", "profiles": {"default": )" << profile_json << "}}";
  }

  // The prepared configuration; fails the test when start-up stopped.
  std::shared_ptr<DaemonConfig> Prepare(std::vector<std::string> args, StartOptions* options = nullptr) const {
    // Must come before the views are built: growing the vector can move its strings and leave
    // earlier views dangling. Callers therefore pass no server address of their own.
    args.insert(args.end(), {"--server-url", "https://drav.example"});
    const std::vector<std::string_view> views(args.begin(), args.end());
    ::testing::internal::CaptureStderr();
    // Qualified because the fixture's method of the same name hides the free function here.
    auto outcome = drav::Prepare(views);
    ::testing::internal::GetCapturedStderr();
    // The outcome holds either an exit code, when start-up stopped, or a PreparedStart.
    // ADD_FAILURE with a null return stands in for ASSERT, which cannot be used in a function that
    // returns a value; callers check for null before dereferencing.
    if (auto* exit_code = std::get_if<int>(&outcome)) {
      ADD_FAILURE() << "start-up stopped with " << *exit_code;
      return nullptr;
    }
    auto& prepared = std::get<PreparedStart>(outcome);
    if (options != nullptr) *options = prepared.options;
    return prepared.config;
  }

  std::map<std::string, std::string> saved_;
  std::string root_;
};

// The cases fix the order variable, flag, profile, built-in 20. With flag 5 and variable 7 the
// result is 7; with variable "abc" the text does not parse, so flag 5 stands. Zero is kept as a
// real value and not taken for "not set".
TEST_F(PrepareTest, AgentLimitPrecedence) {
  struct Case {
    std::string label;
    std::string profile;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int32_t expected;
  };
  const std::string with_three = R"({"daemon": {"max_agents": 3}})";
  const Case cases[] = {
      {"default", "", {}, {}, 20},
      {"zero is unlimited", "", {"--max-agents", "0"}, {}, 0},
      {"flag with white space and sign", "", {"--max-agents", " +6 "}, {}, 6},
      {"variable wins over flag", "", {"--max-agents", "5"}, {{"DRAV_MAX_AGENTS", "7"}}, 7},
      {"invalid variable keeps flag", "", {"--max-agents", "5"}, {{"DRAV_MAX_AGENTS", "abc"}}, 5},
      {"profile without flag", with_three, {}, {}, 3},
      {"flag over profile", with_three, {"--max-agents", "8"}, {}, 8},
      {"variable over profile", with_three, {}, {{"DRAV_MAX_AGENTS", "9"}}, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this, the profile written for one case would still apply to the next. Removing a
    // file that does not exist is not an error, so the first case passes through too.
    std::filesystem::remove(root_ + "/config/config.json");
    if (!c.profile.empty()) WriteProfile(c.profile);
    ResetEnvironment(c.env);
    auto config = Prepare(c.args);
    // Ends the whole test on null, since the next line dereferences it; a wrong limit merely
    // records a failure and lets the other cases run.
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->live().MaxConcurrentAgents(), c.expected);
  }
}

// An unknown flag word counts as no flag: "loud" with the variable at "debug" gives debug, while "
// TRCE " is trimmed, recognised and beats the same variable.
TEST_F(PrepareTest, LogLevelAndStartOptions) {
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    StartOptions expected;
  };
  const Case cases[] = {
      {"neither", {}, {}, {}},
      {"variable only", {}, {{"DRAV_DAEMON_LOG_LEVEL", "warn"}}, {.log_level = LogLevel::kWarning}},
      {"unknown flag word falls to variable", {"--log-level", "loud"}, {{"DRAV_DAEMON_LOG_LEVEL", "debug"}},
       {.log_level = LogLevel::kDebug}},
      {"flag over variable", {"--log-level", " TRCE "}, {{"DRAV_DAEMON_LOG_LEVEL", "debug"}},
       {.log_level = LogLevel::kTrace}},
      {"log file and await lock", {"--await-lock", "--log-file", "/tmp/d.log"}, {},
       {.log_file = "/tmp/d.log", .await_lock = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ResetEnvironment(c.env);
    StartOptions options;
    ASSERT_NE(Prepare(c.args, &options), nullptr);
    // Compares the whole struct, so fields a case does not name must still have their default
    // values.
    EXPECT_EQ(options, c.expected);
  }
}

TEST_F(PrepareTest, DurationsAndSwitchesFromTheEnvironment) {
  // Mixes usable and unusable values. Zero is accepted as a maximum age but not as a concurrency
  // or approval timeout, which fall back to 2 and 45. The negative "-5" and the word "soon" also
  // give the defaults, two hours and 3600 seconds, whereas " 42 " is trimmed and used.
  ResetEnvironment({{"DRAV_RESUME_CONCURRENCY", "0"},
                    {"DRAV_RESUME_MAX_AGE_SECONDS", "0"},
                    {"DRAV_REVIEWER_IDLE_TIMEOUT", "-5"},
                    {"DRAV_RESTART_TURN_WAIT_SECONDS", " 42 "},
                    {"DRAV_REVIEWER_TURN_WEDGE_CEILING", "soon"},
                    {"DRAV_CODEX_APPSERVER_APPROVAL_TIMEOUT_SECONDS", "0"},
                    {"DRAV_ACP_RECONNECT", "  FALSE "},
                    {"DRAV_ACP_DEBUG_FRAMES", "True"},
                    {"DRAV_GROK_UNATTENDED_REVIEWER", "off"},
                    {"DRAV_MUSE_UNATTENDED_REVIEWER", "maybe"},
                    {"DRAV_DAEMON_NAME", "laptop"}});
  auto config = Prepare({});
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->agents.resume_concurrency, 2);
  EXPECT_EQ(config->agents.resume_max_age, std::chrono::seconds(0));
  EXPECT_EQ(config->reviewers.reviewer_idle_timeout, std::chrono::hours(2));
  EXPECT_EQ(config->agents.restart_turn_wait, std::chrono::seconds(42));
  EXPECT_EQ(config->reviewers.reviewer_turn_wedge_ceiling, std::chrono::seconds(3600));
  EXPECT_EQ(config->vendors.codex_approval_timeout_seconds, 45);
  EXPECT_FALSE(config->acp.acp_reconnect);
  EXPECT_TRUE(config->acp.debug_frames);
  EXPECT_FALSE(config->recording.record_hosted_claude);
  // Both reviewer switches that were set end up off, "off" and the unrecognised "maybe" alike,
  // while the pi switch, left unset, is on. A value that is set but not understood therefore does
  // not fall back to the default.
  EXPECT_FALSE(config->reviewers.grok_reviewer_gate);
  EXPECT_FALSE(config->reviewers.muse_reviewer_gate);
  EXPECT_TRUE(config->reviewers.pi_reviewer_gate);
  EXPECT_TRUE(config->vendors.codex_app_server_by_default);
  EXPECT_EQ(config->paths.worktree_root, root_ + "/home/.brindaval/worktrees");
  EXPECT_EQ(config->hub.name, "laptop");
  EXPECT_EQ(config->paths.vendor_homes.at(HarnessId::kClaude), root_ + "/home/.claude");
  EXPECT_EQ(config->paths.vendor_homes.at(HarnessId::kCodex), root_ + "/home/.codex");
  // The accounts directory lies beside the daemons directory, under the same parent, and not under
  // HOME.
  EXPECT_EQ(config->paths.accounts->Directory(), root_ + "/accounts");
}

// A name whose socket path cannot be bound once failed only at the bind,
// after the daemon's files and state directory were made.
TEST_F(PrepareTest, ANameTooLongForTheSocketStopsBeforeAnythingIsCreated) {
  // A Unix socket address on Linux has room for 108 bytes of path, so 120 characters are too many
  // however short the directory is.
  const std::string name(120, 'n');
  const std::vector<std::string> args = {"--name", name, "--server-url", "https://drav.example"};
  const std::vector<std::string_view> views(args.begin(), args.end());
  ::testing::internal::CaptureStderr();
  // Calls the free function directly, because the fixture's helper reports a stopped start-up as a
  // failure and discards the error text checked below.
  auto outcome = drav::Prepare(views);
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(std::holds_alternative<int>(outcome));
  EXPECT_EQ(std::get<int>(outcome), 1);
  EXPECT_NE(stderr_text.find("The daemon name '" + name + "' is too long"), std::string::npos) << stderr_text;
  // SetUp made this directory, so it exists and must merely have gained nothing.
  EXPECT_TRUE(std::filesystem::is_empty(root_ + "/daemons"));
}

TEST_F(PrepareTest, VendorProgramPrecedence) {
  // The variable "/env/claude" beats the profile's "/opt/claude". An empty string counts as not
  // set, in the profile (codex) and in the environment (pi), and gives the bare program name. Two
  // spaces are not empty and are kept untrimmed for gemini.
  WriteProfile(R"({"daemon": {"claude_path": "/opt/claude", "codex_path": ""}})");
  ResetEnvironment({{"DRAV_CLAUDE_PATH", "/env/claude"},
                    {"DRAV_PI_PATH", ""},
                    {"DRAV_CURSOR_MODEL", "gpt-5"},
                    {"DRAV_GROK_MODEL", "ignored"},
                    {"DRAV_GEMINI_PATH", "  "}});
  auto config = Prepare({});
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->programs.claude_path, "/env/claude");
  EXPECT_EQ(config->programs.codex_path, "codex");
  EXPECT_EQ(config->programs.pi_path, "pi");
  EXPECT_EQ(config->programs.gemini_path, "  ");
  EXPECT_EQ(config->programs.cursor_model, "gpt-5");
  EXPECT_EQ(config->programs.grok_path, "grok");
}

TEST_F(PrepareTest, CarriersAreCapturedAndRemoved) {
  ResetEnvironment({{"DRAV_CONSENT_SEED_DEFAULT", "allow"},
                    {"DRAV_EXPECT_SERVER_URL", "https://drav.example"},
                    {"AGY_ADC_AUTH", "1"},
                    {"DRAV_CLIENT_SECRET", "s3cret"}});
  // Uses the free function because the helper returns the config alone, and machine_auth is
  // checked here too.
  auto outcome = drav::Prepare(std::vector<std::string_view>{"--server-url", "https://drav.example"});
  ASSERT_TRUE(std::holds_alternative<PreparedStart>(outcome));
  const PreparedStart& prepared = std::get<PreparedStart>(outcome);
  EXPECT_EQ(prepared.config->start.consent_seed_default, "allow");
  EXPECT_EQ(prepared.config->start.expect_server_url, "https://drav.example");
  EXPECT_EQ(prepared.config->start.boot_attempt, std::nullopt);
  EXPECT_EQ(prepared.config->programs.antigravity_adc_auth, "1");
  EXPECT_EQ(prepared.machine_auth.client_secret, "s3cret");
  // Start-up must unset these after reading them, otherwise a process started later with the
  // inherited environment would receive them, the client secret included.
  for (const char* name : {"DRAV_CONSENT_SEED_DEFAULT", "DRAV_EXPECT_SERVER_URL", "AGY_ADC_AUTH", "DRAV_CLIENT_SECRET"}) {
    EXPECT_EQ(::getenv(name), nullptr) << name;
  }
}

TEST(DaemonRunnerParseTest, LogLevelWords) {
  // Matching ignores case and surrounding spaces and accepts short and long spellings. An unknown
  // word, an empty string and an absent value all give no level, which lets the caller try its
  // next source.
  const std::pair<std::optional<std::string_view>, std::optional<LogLevel>> cases[] = {
      {"trace", LogLevel::kTrace},     {"TRCE", LogLevel::kTrace},          {" debug ", LogLevel::kDebug},
      {"dbug", LogLevel::kDebug},      {"Information", LogLevel::kInformation}, {"info", LogLevel::kInformation},
      {"warning", LogLevel::kWarning}, {"warn", LogLevel::kWarning},        {"error", LogLevel::kError},
      {"fail", LogLevel::kError},      {"critical", LogLevel::kCritical},   {"crit", LogLevel::kCritical},
      {"none", LogLevel::kNone},       {"verbose", std::nullopt},           {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [text, level] : cases) EXPECT_EQ(ParseLogLevel(text), level) << text.value_or("<none>");
}

TEST(DaemonRunnerParseTest, FlagsAndIntegers) {
  const struct {
    std::optional<std::string_view> text;
    bool opt_in;
    bool reconnect;
  } flags[] = {
      {std::nullopt, false, true}, {"1", true, true}, {" TRUE ", true, true}, {"yes", false, true},
      {"0", false, false},         {" FALSE ", false, false},              {"", false, true},
  };
  for (const auto& c : flags) {
    EXPECT_EQ(ParseOptInFlag(c.text), c.opt_in) << c.text.value_or("<none>");
    EXPECT_EQ(ParseAcpReconnectFlag(c.text), c.reconnect) << c.text.value_or("<none>");
  }
  // The whole trimmed text must be one number: "1.5" and "1 2" are refused and not cut to 1.
  // 2147483647 is the largest value accepted, and one more gives no value instead of wrapping
  // round.
  const std::pair<std::string_view, std::optional<int32_t>> integers[] = {
      {"0", 0},  {" 12 ", 12}, {"+7", 7}, {"-1", -1}, {"2147483647", 2147483647}, {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt}, {"1.5", std::nullopt}, {"", std::nullopt}, {"-", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const auto& [text, value] : integers) EXPECT_EQ(ParseInt32(text), value) << text;
}

}  // namespace
}  // namespace drav
