#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include "core/config/profile.h"
#include "core/harness/claude/claude_cli_runner.h"
#include "core/harness/codex/codex_cli_runner.h"
#include "core/harness/codex/codex_exec_events.h"
#include "core/harness/codex/codex_toml.h"
#include "core/harness/vendor_tables/headless_title_runs.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/harness_registry_fixture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/process_test_util.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::AwaitInTest;

// Stand-in `claude` and `codex` programs (tests/support/fake_vendor.py) in a
// scratch directory whose "tmp" is the runs' TMPDIR, so that a run directory
// left behind there or in the headless run root shows.
class HeadlessRunnerTest : public testing_support::ScratchDirTest {
 protected:
  // The base set-up comes first because the paths below build on root_. The runners come last, as
  // they take the registry and run root made just before them.
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "home");
    // The value is copied into a string, since the pointer from getenv may not survive the setenv
    // below.
    saved_tmpdir_ = getenv("TMPDIR") ? std::optional<std::string>(getenv("TMPDIR")) : std::nullopt;
    setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    fake_.emplace(root_ / "bin", root_);
    registry_ = testing_support::TestHarnessRegistry(
        std::make_shared<const BinaryProbe>(std::vector<std::string>{(root_ / "bin").string()}),
        (root_ / "home").string());
    // The name "e1" turns up again in the names of the run directories, such as "claude-e1-" and
    // 32 more characters.
    runs_.emplace((root_ / "state").string(), "e1");
    claude_.emplace(runner_, *registry_, *runs_, clock_);
    codex_.emplace(runner_, *registry_, *runs_, clock_);
  }
  // A TMPDIR that was not set before is removed again, not left behind as an empty variable, since
  // later tests share this process environment.
  void TearDown() override {
    if (saved_tmpdir_) {
      setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    ScratchDirTest::TearDown();
  }

  void Scenario(const boost::json::object& scenario) { fake_->Scenario(scenario); }
  std::string Read(const std::string& name) const { return fake_->Read(name); }
  std::vector<std::string> Argv() const { return fake_->Argv(); }
  boost::json::object Environment() const { return fake_->Environment(); }
  // Looks in both places a run could leave something. The run root may not exist yet, for example
  // when no run got that far, and that counts as empty.
  std::vector<std::string> RunDirectories() const {
    std::vector<std::string> names;
    for (const fs::path& directory : {root_ / "tmp", RunRoot()}) {
      if (!fs::exists(directory)) continue;
      for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // The name is spelled out here and not taken from the run root, so that a change of location
  // fails the tests that compare against it.
  fs::path RunRoot() const { return root_ / "state" / "headless-runs"; }

  // Lines of successive runs pile up in lines_; a test that loops over cases clears it first, or
  // an earlier case could satisfy a later check.
  HeadlessLog Log() {
    return [this](std::string_view line) { lines_.emplace_back(line); };
  }
  // Compares whole lines, so expected texts in the tests must be complete.
  bool Logged(std::string_view line) const { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); }

  // Blocks until the run ends. An outcome with a failure inside is a normal answer; an error
  // Result or a loop that never finished is recorded as a test failure and gives a default
  // outcome. Tests that expect an error Result therefore call RunDetailedAsync themselves.
  ClaudeCliOutcome RunClaude(ClaudeCliRequest request, std::optional<std::string> path = std::nullopt) {
    auto run = AwaitInTest(io_, claude_->RunDetailedAsync(std::move(request), std::move(path), Log(), CancelToken()));
    EXPECT_TRUE(run && *run) << (run && !*run ? run->error().message : "the run did not end");
    return run && *run ? **run : ClaudeCliOutcome{};
  }
  // Codex answers with the same outcome type as Claude, which lets several tests check both in one
  // loop.
  ClaudeCliOutcome RunCodex(CodexCliRequest request, std::optional<std::string> path = std::nullopt) {
    auto run = AwaitInTest(io_, codex_->RunDetailedAsync(std::move(request), std::move(path), Log(), CancelToken()));
    EXPECT_TRUE(run && *run) << (run && !*run ? run->error().message : "the run did not end");
    return run && *run ? **run : ClaudeCliOutcome{};
  }

  // Runs `action` on the loop once the stand-in has started its sleeping
  // child and the run waits on the clock.
  void WhenChildStarted(std::function<void()> action) {
    // Polls on the same loop that the blocking run helpers drive, so this must be called before
    // the run starts; calling it afterwards would be too late.
    poll_.expires_after(5ms);
    poll_.async_wait([this, action](boost::system::error_code ec) {
      if (ec) return;
      // Both conditions matter. Without the child there is no tree to kill, and a clock advanced
      // before the run waits on it could pass too early to count towards the limit.
      if (fake_->ChildStarted() && clock_.WaiterCount() > 0) {
        action();
      } else {
        // Starts the next 5 ms wait; the chain ends once the action has run or the timer is
        // cancelled.
        WhenChildStarted(action);
      }
    });
  }
  pid_t ChildPid() const { return fake_->ChildPid(); }

  std::optional<std::string> saved_tmpdir_;
  // Held in an optional, like the run root and the runners below, because it needs root_, which is
  // used only from SetUp on.
  std::optional<testing_support::FakeVendor> fake_;
  testing_support::ManualClock clock_;
  boost::asio::io_context io_;
  // Built from io_, which must stay declared above it.
  boost::asio::steady_timer poll_{io_};
  ProcessRunner runner_;
  std::shared_ptr<const HarnessRegistry> registry_;
  std::optional<HeadlessRunRoot> runs_;
  // The runners are made from runner_, the registry, the run root and the clock. Being declared
  // after those, they are destroyed before them.
  std::optional<ClaudeCliRunner> claude_;
  std::optional<CodexCliRunner> codex_;
  std::vector<std::string> lines_;
};

// A plain request that most tests adjust. Its 60 seconds are counted on the clock the runner was
// given, so with the manual clock they never pass unasked.
ClaudeCliRequest Claude(std::string prompt) {
  ClaudeCliRequest request;
  request.prompt = std::move(prompt);
  request.timeout = 60s;
  request.model = "haiku";
  request.max_turns = 1;
  return request;
}

// Leaves model and effort unset, so the arguments show the runner's defaults.
CodexCliRequest Codex(std::string prompt) {
  CodexCliRequest request;
  request.prompt = std::move(prompt);
  request.timeout = 60s;
  return request;
}

// The child is found on the registry's program path, runs in a private
// directory of its own (0700) with our hook marker and without the session
// variables and the provider key, and gets the headless arguments.
TEST_F(HeadlessRunnerTest, ClaudeRunsLockedDownInAPrivateDirectory) {
  // Set in the test's own process, because the point is that the runner must strip them from what
  // the child inherits.
  setenv("CLAUDECODE", "1", 1);
  setenv("CLAUDE_CODE_ENTRYPOINT", "cli", 1);
  setenv("ANTHROPIC_API_KEY", "sk-test", 1);
  // The usage is spread over two models: input adds up to 10 + 1 = 11, while output 5, cache read
  // 3 and cache creation 2 come from the first alone. The padded title must come back trimmed.
  Scenario({{"stdout", R"({"result":"  A title  ","num_turns":2,"total_cost_usd":0.5,)"
                       R"("modelUsage":{"claude-haiku":{"inputTokens":10,"outputTokens":5,)"
                       R"("cacheReadInputTokens":3,"cacheCreationInputTokens":2},"other":{"inputTokens":1}}})"}});
  ClaudeCliRequest request = Claude("Name this session");
  request.system_prompt = "Be brief";
  request.max_budget_usd = 1.234;
  ClaudeCliOutcome outcome = RunClaude(request);
  // Cleared before the first ASSERT, which would leave the test early and let the variables leak
  // into later ones.
  unsetenv("CLAUDECODE");
  unsetenv("CLAUDE_CODE_ENTRYPOINT");
  unsetenv("ANTHROPIC_API_KEY");

  ASSERT_TRUE(outcome.result) << testing::PrintToString(lines_);
  EXPECT_EQ(*outcome.result, (ClaudeCliResult{"A title", "claude-haiku", 11, 5, 3, 2, 0.5, 2}));
  EXPECT_EQ(outcome.usage, (ClaudeCliUsage{11, 5, 3, 2, 0.5}));
  const std::vector<std::string> args = Argv();
  ASSERT_GE(args.size(), 3u);
  // The session id is new for each run, so it is read back from its place after --session-id and
  // put into the expected list.
  const std::string session = args[2];
  // The whole list is compared, order included. The budget of 1.234 shows up as 1.23.
  EXPECT_EQ(args, (std::vector<std::string>{"-p", "--session-id", session, "--output-format", "json", "--max-turns",
                                            "1", "--model", "haiku", "--system-prompt", "Be brief", "--max-budget-usd",
                                            "1.23", "--strict-mcp-config", "--tools", "", "--disallowedTools", "LSP",
                                            "--disable-slash-commands"}));
  // The start of the id is fixed; the 4 that opens the third group is the version digit of a UUID.
  EXPECT_EQ(session.substr(0, 19), "64726176-6472-4176-");
  const std::string cwd = Read("cwd.txt");
  // The record is a path, a space and the mode. Splitting at the last space keeps a path with
  // spaces in it whole.
  const fs::path directory = cwd.substr(0, cwd.rfind(' '));
  EXPECT_EQ(cwd.substr(cwd.rfind(' ') + 1), "700");
  EXPECT_EQ(directory.parent_path(), RunRoot());
  EXPECT_EQ(directory.filename().string().substr(0, 10), "claude-e1-");
  // Ten characters of prefix and 32 more that make the name unique.
  EXPECT_EQ(directory.filename().string().size(), 10u + 32u);
  const boost::json::object env = Environment();
  EXPECT_EQ(env.at("DRAV_SKIP"), "1");
  for (const char* gone : {"CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "ANTHROPIC_API_KEY"}) {
    EXPECT_FALSE(env.contains(gone)) << gone;
  }
  EXPECT_EQ(Read("stdin.txt"), "Name this session");
  EXPECT_TRUE(RunDirectories().empty());
}

// A run root others may use starts no run: each runner answers a process
// failure naming it, and never falls back to another directory.
TEST_F(HeadlessRunnerTest, ARunWithoutAPrivateDirectoryNeverStarts) {
  // Made before any run, with read and search rights for the group, so the runner finds a root
  // that is not owner-only and has to decide what to do with it.
  fs::create_directories(RunRoot());
  fs::permissions(RunRoot(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
  Scenario({{"stdout", R"({"result":"answered"})"}});
  // Both runs finish before the first pass of the loop, so the log already holds the lines of both
  // when it is checked.
  for (const ClaudeCliOutcome& outcome : {RunClaude(Claude("q")), RunCodex(Codex("q"))}) {
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.failure, ClaudeCliFailure::kProcessFailure);
    const std::string detail = outcome.detail.value_or("");
    EXPECT_TRUE(detail.starts_with("'" + RunRoot().string() + "' is mode ") && detail.ends_with(", not owner-only."))
        << detail;
    EXPECT_TRUE(Logged("Failed to create isolated working directory: " + detail)) << testing::PrintToString(lines_);
  }
  EXPECT_FALSE(fs::exists(root_ / "argv.bin")) << "no child started";
  EXPECT_TRUE(RunDirectories().empty());
  fs::permissions(RunRoot(), fs::perms::owner_all, fs::perm_options::replace);
}

// A model that would read as an option of the program starts no run.
TEST_F(HeadlessRunnerTest, AModelStartingWithADashIsRefused) {
  Scenario({{"stdout", R"({"result":"answered"})"}});
  ClaudeCliRequest claude = Claude("q");
  claude.model = "--dangerously-skip-permissions";
  CodexCliRequest codex = Codex("q");
  codex.model = "-cmodel_provider=x";
  const ClaudeCliOutcome claude_outcome = RunClaude(claude);
  const ClaudeCliOutcome codex_outcome = RunCodex(codex);
  // The text names the option as each program spells it, --model here and -m for Codex. The
  // refusal is an outcome with a failure, not an error Result.
  EXPECT_EQ(claude_outcome.detail, "The value '--dangerously-skip-permissions' of --model starts with '-' and would be "
                                   "read as an option; the run was refused.");
  EXPECT_EQ(codex_outcome.detail,
            "The value '-cmodel_provider=x' of -m starts with '-' and would be read as an option; the run was refused.");
  for (const ClaudeCliOutcome& outcome : {claude_outcome, codex_outcome}) {
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.failure, ClaudeCliFailure::kProcessFailure);
  }
  EXPECT_FALSE(fs::exists(root_ / "argv.bin")) << "no child started";
  EXPECT_TRUE(RunDirectories().empty());
}

// The provider key stays when the variable or the profile says so.
TEST_F(HeadlessRunnerTest, TheProviderKeyStaysOnlyWhenThePolicyKeepsIt) {
  // Both keys stay set through the whole loop, so whether a child sees one depends on the policy
  // alone.
  setenv("ANTHROPIC_API_KEY", "sk-a", 1);
  setenv("OPENAI_API_KEY", "sk-o", 1);
  Profile keeps;
  keeps.use_provider_api_key = true;
  struct Case {
    const char* variable;
    const Profile* profile;
    bool kept;
  };
  // Without variable or profile the key is removed. The variable, when set, decides over the
  // profile: "yes" keeps the key with no profile at all, and "off" removes it although the profile
  // asks to keep it.
  const Case cases[] = {{nullptr, nullptr, false}, {nullptr, &keeps, true}, {"yes", nullptr, true}, {"off", &keeps, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable ? c.variable : "unset") + (c.profile ? " with profile" : ""));
    if (c.variable) {
      setenv("DRAV_USE_PROVIDER_API_KEY", c.variable, 1);
    } else {
      unsetenv("DRAV_USE_PROVIDER_API_KEY");
    }
    // One scenario serves both programs: Claude's answer is read from standard output, Codex's
    // from the last-message file.
    Scenario({{"stdout", "ok"}, {"last_message", "ok"}});
    ClaudeCliRequest claude = Claude("hi");
    claude.profile = c.profile;
    RunClaude(claude);
    // Read before the Codex run, whose record takes the place of this one.
    EXPECT_EQ(Environment().contains("ANTHROPIC_API_KEY"), c.kept);
    CodexCliRequest codex = Codex("hi");
    codex.profile = c.profile;
    RunCodex(codex);
    EXPECT_EQ(Environment().contains("OPENAI_API_KEY"), c.kept);
    EXPECT_EQ(Environment().at("DRAV_SKIP"), "1");
  }
  unsetenv("DRAV_USE_PROVIDER_API_KEY");
  unsetenv("ANTHROPIC_API_KEY");
  unsetenv("OPENAI_API_KEY");
}

TEST(ClaudeCliArgsTest, ArgumentsFollowTheRequest) {
  struct Case {
    std::string name;
    std::function<void(ClaudeCliRequest&)> edit;
    std::vector<std::string> expected;
  };
  // The arguments present in each case. The optional ones are expected at fixed places around
  // them, and since whole lists are compared, a changed order fails as well.
  const std::vector<std::string> head{"--session-id", "S", "--output-format", "json", "--max-turns", "3", "--model", "m"};
  const std::vector<std::string> tools{"--strict-mcp-config", "--tools", "", "--disallowedTools", "LSP"};
  const auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  // Optional values that are blank or empty add no argument: a system prompt of two spaces and an
  // empty schema both vanish. Allowed tools are joined into one argument with commas. The prompt
  // "hello" appears in no list, as it goes to standard input.
  const Case cases[] = {
      {"the prompt on standard input", [](ClaudeCliRequest&) {},
       join({{"-p"}, head, tools, {"--disable-slash-commands"}})},
      {"blank system prompt, budgets",
       [](ClaudeCliRequest& r) {
         r.system_prompt = "  ";
         r.max_budget_usd = 2;
       },
       join({{"-p"}, head, {"--max-budget-usd", "2"}, tools, {"--disable-slash-commands"}})},
      {"MCP configuration, tools and schema",
       [](ClaudeCliRequest& r) {
         r.mcp_config_json = "{}";
         r.allowed_tools = std::vector<std::string>{"a", "b"};
         r.json_schema = "{\"type\":\"object\"}";
       },
       join({{"-p"},
             head,
             tools,
             {"--mcp-config", "{}", "--allowedTools", "a,b", "--disable-slash-commands", "--json-schema",
              "{\"type\":\"object\"}"}})},
      {"empty schema", [](ClaudeCliRequest& r) { r.json_schema = ""; },
       join({{"-p"}, head, tools, {"--disable-slash-commands"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClaudeCliRequest request;
    request.prompt = "hello";
    request.model = "m";
    request.max_turns = 3;
    // The edit works on a complete base request, so each case states only what differs from it.
    c.edit(request);
    EXPECT_EQ(ClaudeCliRunner::BuildArgs(request, "S"), c.expected);
  }
  // A budget is rounded to cents and loses its trailing zeros: 1.234 becomes "1.23", 0.005 becomes
  // "0.01" and 0.5 stays "0.5".
  for (const auto& [usd, text] : std::vector<std::pair<double, std::string>>{
           {0.5, "0.5"}, {1.234, "1.23"}, {2, "2"}, {0.005, "0.01"}, {10.1, "10.1"}, {0, "0"}}) {
    EXPECT_EQ(ClaudeCliRunner::FormatBudget(usd), text) << usd;
  }
  const std::string id = ClaudeHelperRun::NewSessionId();
  ASSERT_EQ(id.size(), 36u);
  // Index 19 is the first digit of the fourth group, after 8 + 4 + 4 digits and three hyphens. In
  // a UUID of the standard variant it is 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
}

// Every prompt (one of several lines, one beginning with "-") arrives on
// standard input whole, and is left out of the arguments.
TEST_F(HeadlessRunnerTest, ClaudePromptOnStandardInput) {
  // As an argument the second prompt could be taken for an option. On standard input it needs no
  // check and, unlike a model of that form, is not refused.
  for (const std::string& prompt : std::vector<std::string>{"line one\nline two", "-rf everything"}) {
    Scenario({{"stdout", "done"}});
    ClaudeCliRequest request = Claude(prompt);
    ClaudeCliOutcome outcome = RunClaude(request);
    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(outcome.result->result, "done");
    EXPECT_EQ(Read("stdin.txt"), prompt);
    const std::vector<std::string> args = Argv();
    // Looks for the prompt as a whole argument anywhere in the list, not just after -p.
    EXPECT_EQ(std::count(args.begin(), args.end(), prompt), 0);
  }
}

// What the program leaves on standard output, with its exit code, decides
// the outcome.
TEST_F(HeadlessRunnerTest, ClaudeOutcomesFollowTheOutput) {
  // Fields left empty are expected to be absent in the outcome, not ignored. An empty logged text
  // is the exception: nothing is then checked about the log.
  struct Case {
    std::string name;
    std::string stdout_text;
    int exit = 0;
    std::optional<std::string> schema;
    std::optional<std::string> result;
    std::optional<ClaudeCliFailure> failure;
    std::optional<std::string> subtype;
    std::optional<std::string> detail;
    std::string logged;
  };
  // Plain text and a bare number count as answers, an array does not. With a schema, structured
  // output wins over the result text; a plain result is still accepted, but a blank one is not.
  // Error text alone can show a spent limit or a missing sign-in, even with exit code 0. A usable
  // answer outlives a non-zero exit, as "late" with code 3 shows.
  const Case cases[] = {
      {"plain word", "  fine \n", 0, {}, "fine", {}, {}, {}, ""},
      {"bare number", "42", 0, {}, "42", {}, {}, {}, ""},
      {"JSON array", "[1,2]", 0, {}, {}, ClaudeCliFailure::kOutputUnparseable, {}, {}, ""},
      {"structured output", R"({"result":"x","structured_output":{"a":1}})", 0, "{}", R"({"a":1})", {}, {}, {}, ""},
      {"schema unmet", R"({"result":"x"})", 0, "{}", "x", {}, {}, {}, ""},
      {"schema unmet, blank result", R"({"result":" "})", 0, "{}", {}, ClaudeCliFailure::kOutputUnparseable, {}, {},
       "Skipping transcript fallback: --json-schema was required and not satisfied"},
      {"budget", R"({"is_error":true,"subtype":"error_max_budget_usd","result":"stop"})", 0, {}, {},
       ClaudeCliFailure::kSpendBudget, "error_max_budget_usd", "stop", ""},
      {"usage limit", R"({"is_error":true,"result":"You've hit your LIMIT"})", 1, {}, {},
       ClaudeCliFailure::kSpendBudget, {}, "You've hit your LIMIT", "Claude exited with code 1, stderr: "},
      {"signed out", R"({"is_error":true,"api_error_status":401,"result":"Invalid key"})", 1, {}, {},
       ClaudeCliFailure::kNotSignedIn, {}, "Invalid key",
       "Claude Code is not signed in; titles and summaries are skipped until you sign in again with `claude`"},
      {"login text", R"({"is_error":true,"result":"Please run /login"})", 0, {}, {}, ClaudeCliFailure::kNotSignedIn,
       {}, "Please run /login", ""},
      {"authentication text", "Failed to authenticate. API Error", 1, {}, {}, ClaudeCliFailure::kNotSignedIn, {}, {},
       ""},
      {"recovered despite exit", R"({"result":"late"})", 3, {}, "late", {}, {}, {},
       "Recovered result from stdout despite non-zero exit code"},
      {"crash", "", 2, {}, {}, ClaudeCliFailure::kProcessFailure, {}, {}, "Claude exited with code 2, stderr: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the lines of the previous case; several cases share wording such as the exit code
    // line.
    lines_.clear();
    Scenario({{"stdout", c.stdout_text}, {"exit", c.exit}});
    ClaudeCliRequest request = Claude("q");
    request.json_schema = c.schema;
    ClaudeCliOutcome outcome = RunClaude(request);
    // Reduces the result to its text, so that a missing result compares equal to an expected
    // nullopt.
    EXPECT_EQ(outcome.result ? std::optional<std::string>(outcome.result->result) : std::nullopt, c.result);
    EXPECT_EQ(outcome.failure, c.failure);
    EXPECT_EQ(outcome.subtype, c.subtype);
    EXPECT_EQ(outcome.detail, c.detail);
    if (!c.logged.empty()) EXPECT_TRUE(Logged(c.logged)) << testing::PrintToString(lines_);
  }
}

// An envelope cut short at any byte is never taken for an answer: only the
// whole one gives its result.
TEST(ClaudeCliEnvelopeTest, EveryTruncationOfAnEnvelopeIsNoAnswer) {
  const std::string envelope =
      R"({"type":"result","subtype":"success","is_error":false,"result":"Fix the login page",)"
      R"("session_id":"0b8f2c1e-0000-4000-8000-000000000001","total_cost_usd":0.0123,)"
      R"("usage":{"input_tokens":10,"output_tokens":5}})";
  // Covers each proper prefix, from the empty text at cut 0 to all but the closing brace. Since
  // plain text can be an answer, a broken envelope must not slip through as such.
  for (size_t cut = 0; cut < envelope.size(); ++cut) {
    EXPECT_EQ(ClaudeCliRunner::ParseResponse(envelope.substr(0, cut)), std::nullopt) << cut;
  }
  const std::optional<ClaudeCliResult> whole = ClaudeCliRunner::ParseResponse(envelope);
  ASSERT_TRUE(whole.has_value());
  // Guards against a parser that passes the loop by rejecting everything.
  EXPECT_EQ(whole->result, "Fix the login page");
}

// Without an answer in the envelope, the last assistant text of the run's
// session transcript stands in, unless a schema was required.
TEST_F(HeadlessRunnerTest, ClaudeFallsBackToTheSessionTranscript) {
  // The file is found by the session id in its name. Its project directory has nothing to do with
  // the directory of the run, so the search cannot rely on that.
  const fs::path transcript = root_ / "home/.claude/projects/-tmp-x/sess-1.jsonl";
  testing_support::WriteVendorFile(
      transcript,
      "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"first\"}]}}\n"
      "not json\n\n"
      "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\" last \"},"
      "{\"type\":\"tool_use\",\"text\":\"no\"},{\"type\":\"text\",\"text\":\"  \"}]}}\n"
      "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"user\"}]}}\n");
  // The envelope has no result but names the session, which is what sends the runner to the
  // transcript. The turn count still comes from the envelope.
  Scenario({{"stdout", R"({"session_id":"sess-1","num_turns":4})"}});
  ClaudeCliOutcome outcome = RunClaude(Claude("q"));
  ASSERT_TRUE(outcome.result) << testing::PrintToString(lines_);
  // The broken and the blank line are skipped and the user line does not count. In the last
  // assistant line the tool_use part and the blank text fall away, which leaves " last ", trimmed.
  EXPECT_EQ(outcome.result->result, "last");
  EXPECT_EQ(outcome.result->num_turns, 4);
  EXPECT_TRUE(Logged("Recovered result from session transcript (fallback)"));

  struct Case {
    std::string stdout_text;
    std::string logged;
  };
  // The first id has no file. The second contains a path step and finds nothing, although a file
  // called sess-1.jsonl exists. The third names that existing file, but an envelope that reports
  // an error rules the fallback out.
  const Case misses[] = {
      {R"({"session_id":"sess-2"})", "Transcript fallback: could not find sess-2.jsonl"},
      {R"({"session_id":"../sess-1"})", "Transcript fallback: could not find ../sess-1.jsonl"},
      {R"({"session_id":"sess-1","is_error":true})", "Transcript fallback: skipping because envelope has is_error:true"},
  };
  for (const Case& c : misses) {
    SCOPED_TRACE(c.stdout_text);
    lines_.clear();
    Scenario({{"stdout", c.stdout_text}});
    // Without a transcript text the missing answer is reported as unparseable output, though the
    // program exited normally.
    EXPECT_EQ(RunClaude(Claude("q")).failure, ClaudeCliFailure::kOutputUnparseable);
    EXPECT_TRUE(Logged(c.logged)) << testing::PrintToString(lines_);
  }
}

TEST_F(HeadlessRunnerTest, ClaudeRefusesAnMcpConfigurationWithoutToolsBeforeStarting) {
  Scenario({});
  ClaudeCliRequest request = Claude("q");
  request.mcp_config_json = "{}";
  // The list is present but empty, which differs from leaving it unset.
  request.allowed_tools = std::vector<std::string>{};
  // Called directly, because this request is answered with an error Result, which RunClaude would
  // record as a test failure.
  auto run = AwaitInTest(io_, claude_->RunDetailedAsync(request, std::nullopt, Log(), CancelToken()));
  ASSERT_TRUE(run);
  ASSERT_FALSE(*run);
  EXPECT_EQ(run->error().code, ErrorReason::kArgument);
  // The error names the field at fault, so a caller can tell which part of the request was wrong.
  EXPECT_EQ(run->error().subject, "allowedTools");
  EXPECT_FALSE(fs::exists(root_ / "argv.bin"));
  EXPECT_TRUE(RunDirectories().empty());
}

TEST_F(HeadlessRunnerTest, AMissingProgramIsAProcessFailure) {
  struct Case {
    std::optional<std::string> path;
    std::string claude_line;
    std::string codex_line;
    std::string claude_cause;
  };
  const Case cases[] = {
      {"", "claude not found on PATH or in the desktop app", "codex not found on PATH or in the desktop app",
       "could not start: claude not found on PATH or in the desktop app"},
      {(root_ / "nothing").string(), "Failed to start claude process", "Failed to start codex process",
       "could not start: No such file or directory"},
  };
  for (const Case& c : cases) {
    // Cleared once per path, since the two runs below log different lines.
    lines_.clear();
    const ClaudeCliOutcome claude = RunClaude(Claude("q"), c.path);
    EXPECT_EQ(claude.failure, ClaudeCliFailure::kProcessFailure);
    EXPECT_EQ(claude.cause, c.claude_cause);
    EXPECT_EQ(RunCodex(Codex("q"), c.path).failure, ClaudeCliFailure::kProcessFailure);
    EXPECT_TRUE(Logged(c.claude_line)) << testing::PrintToString(lines_);
    EXPECT_TRUE(Logged(c.codex_line)) << testing::PrintToString(lines_);
  }
  EXPECT_TRUE(RunDirectories().empty());
}

// A run past its limit is killed with its whole tree and answers Timeout;
// Codex keeps the usage it read before the kill. Nothing of the run stays.
TEST_F(HeadlessRunnerTest, TimeOutKillsTheTreeAndRemovesTheRunDirectory) {
  const std::string usage =
      R"({"type":"turn.completed","usage":{"input_tokens":7,"cached_input_tokens":2,"output_tokens":3}})" "\n";
  for (const bool codex : {false, true}) {
    SCOPED_TRACE(codex ? "codex" : "claude");
    lines_.clear();
    Scenario({{"stdout", usage}, {"fork_sleep", true}});
    // Set up before the blocking run below. Advancing by exactly the limit of 90 seconds is enough
    // to end the run, and no real time is spent waiting.
    WhenChildStarted([this] { clock_.Advance(90s); });
    ClaudeCliOutcome outcome;
    if (codex) {
      CodexCliRequest request = Codex("q");
      request.timeout = 90s;
      outcome = RunCodex(request);
      // The cached part is taken out of the input: 7 - 2 = 5 input, 3 output, 2 read from the
      // cache.
      EXPECT_EQ(outcome.usage, (ClaudeCliUsage{5, 3, 2, 0, std::nullopt}));
      EXPECT_TRUE(Logged("Codex process timed out (90s), killing")) << testing::PrintToString(lines_);
    } else {
      ClaudeCliRequest request = Claude("q");
      request.timeout = 90s;
      outcome = RunClaude(request);
      EXPECT_TRUE(Logged("Claude process timed out (90s), killing")) << testing::PrintToString(lines_);
      EXPECT_EQ(outcome.cause, "timed out after 90s");
    }
    EXPECT_EQ(outcome.failure, ClaudeCliFailure::kTimeout);
    EXPECT_FALSE(outcome.result);
    // The sleeping child is a process of its own, so its end shows that the whole tree was killed.
    EXPECT_TRUE(testing_support::WaitFor([&] { return testing_support::IsGone(ChildPid()); }));
    EXPECT_TRUE(RunDirectories().empty());
  }
}

// The caller's cancellation kills the tree and comes back as "cancelled".
TEST_F(HeadlessRunnerTest, CancellationKillsTheTreeAndPropagates) {
  for (const bool codex : {false, true}) {
    SCOPED_TRACE(codex ? "codex" : "claude");
    Scenario({{"fork_sleep", true}});
    CancelSource cancel;
    // The source is captured by reference. That holds because the awaited run below ends before
    // the source goes out of scope.
    WhenChildStarted([&cancel] { cancel.Cancel(); });
    // Called directly, since RunClaude and RunCodex treat an error Result as a test failure.
    std::optional<Result<ClaudeCliOutcome>> run =
        codex ? AwaitInTest(io_, codex_->RunDetailedAsync(Codex("q"), std::nullopt, Log(), cancel.Token()))
              : AwaitInTest(io_, claude_->RunDetailedAsync(Claude("q"), std::nullopt, Log(), cancel.Token()));
    ASSERT_TRUE(run);
    ASSERT_FALSE(*run);
    // A cancelled run comes back as an error Result, whereas a timeout is an ordinary outcome with
    // a failure kind.
    EXPECT_TRUE(run->error().IsCancelled());
    EXPECT_TRUE(testing_support::WaitFor([&] { return testing_support::IsGone(ChildPid()); }));
    EXPECT_TRUE(RunDirectories().empty());
  }
}

// The locked-down arguments, the prompt wrapped with the system prompt on
// standard input, and the private directory.
TEST_F(HeadlessRunnerTest, CodexRunsLockedDownWithThePromptOnStandardInput) {
  // The answer comes from the last-message file and is trimmed; standard output carries only the
  // events with the usage.
  Scenario({{"last_message", "  the answer \n"},
            {"stdout", R"({"type":"turn.completed","usage":{"input_tokens":100,"cached_input_tokens":40,"output_tokens":9}})"
                       "\n"}});
  CodexCliRequest request = Codex("What changed?");
  request.system_prompt = "\n  Answer briefly.  ";
  ClaudeCliOutcome outcome = RunCodex(request);
  ASSERT_TRUE(outcome.result) << testing::PrintToString(lines_);
  // Input is 100 - 40 = 60 with 40 kept apart as cached. One completed turn gives the count of 1,
  // and model and cost stay empty.
  EXPECT_EQ(*outcome.result, (ClaudeCliResult{"the answer", std::nullopt, 60, 9, 40, 0, std::nullopt, 1}));
  const std::vector<std::string> args = Argv();
  ASSERT_EQ(args.size(), 21u) << testing::PrintToString(args);
  // The path lies in a directory made for this run, so it is taken from its place after
  // --output-last-message, and the directory is derived from it.
  const std::string last_message = args[19];
  const fs::path directory = fs::path(last_message).parent_path();
  // Each -c is followed by one key and value. The closing "-" tells Codex to read the prompt from
  // standard input.
  EXPECT_EQ(args, (std::vector<std::string>{"exec", "--ephemeral", "--ignore-user-config", "--ignore-rules",
                                            "--skip-git-repo-check", "--sandbox", "read-only", "-c",
                                            R"(approval_policy="never")", "-c",
                                            "sandbox_workspace_write.network_access=false", "-c",
                                            R"(web_search="disabled")", "--color", "never", "--json", "-c",
                                            R"(model_reasoning_effort="low")", "--output-last-message",
                                            last_message, "-"}));
  EXPECT_EQ(fs::path(last_message).filename(), "last-message.txt");
  EXPECT_EQ(directory.parent_path(), RunRoot());
  EXPECT_EQ(directory.filename().string().substr(0, 9), "codex-e1-");
  EXPECT_EQ(directory.filename().string().size(), 9u + 32u);
  EXPECT_EQ(Read("cwd.txt"), directory.string() + " 700");
  // The arguments hold no system prompt, so it is trimmed, wrapped in tags and put before the
  // prompt, with a blank line between.
  EXPECT_EQ(Read("stdin.txt"), "<system_prompt>\nAnswer briefly.\n</system_prompt>\n\nWhat changed?");
  EXPECT_TRUE(RunDirectories().empty());
}

TEST(CodexCliArgsTest, ModelSchemaAndEffort) {
  // With a model and a schema, their two pairs go between the effort and the last-message option,
  // which moves the later positions by four.
  EXPECT_EQ(CodexCliRunner::BuildCodexArgs("/d/last-message.txt", "/d/output-schema.json", "gpt-5", "high"),
            (std::vector<std::string>{"exec", "--ephemeral", "--ignore-user-config", "--ignore-rules",
                                      "--skip-git-repo-check", "--sandbox", "read-only", "-c",
                                      R"(approval_policy="never")", "-c",
                                      "sandbox_workspace_write.network_access=false", "-c", R"(web_search="disabled")",
                                      "--color", "never", "--json", "-c", R"(model_reasoning_effort="high")", "-m",
                                      "gpt-5", "--output-schema", "/d/output-schema.json", "--output-last-message",
                                      "/d/last-message.txt", "-"}));
  // Only a plain lower-case word reaches Codex's configuration.
  for (const auto& [effort, used] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::nullopt, "low"},
           {"", "low"},
           {"medium", "medium"},
           {"high\" sandbox_mode=\"danger", "low"},
           {"High", "low"},
           {"abcdefghijklmnopq", "low"},
           {"abcdefghijklmnop", "abcdefghijklmnop"}}) {
    // Index 17 is the effort setting, as the count from "exec" at 0 shows. Anything but a short
    // lower-case word falls back to "low": 16 letters pass and 17 do not, and a value with a quote
    // cannot add a second setting.
    EXPECT_EQ(CodexCliRunner::BuildCodexArgs("/l", std::nullopt, "  ", effort).at(17),
              "model_reasoning_effort=\"" + used + "\"")
        << effort.value_or("none");
  }
  // A blank model adds no -m pair, so the count stays at 21.
  EXPECT_EQ(CodexCliRunner::BuildCodexArgs("/l", std::nullopt, "  ", "low").size(), 21u);
  // With a blank system prompt the prompt goes out as it is, without tags.
  EXPECT_EQ(CodexCliRunner::BuildPrompt("p", "   "), "p");
  // The literal is split after \x7f and \x85 because a hex escape takes in all hex digits that
  // follow, and c and d would be swallowed.
  EXPECT_EQ(CodexCliRunner::SanitizeForLog("a\r\nb\x01\x7f" "c\xC2\x85" "d\xC3\xA9"), "a\\n\\nbcd\xC3\xA9");
  // Of 1000 characters the last 800 are kept, with an ellipsis in front to show the cut. Text
  // within the limit gets no mark.
  const std::string long_text = std::string(200, 'x') + std::string(800, 'y');
  EXPECT_EQ(CodexCliRunner::StderrTail(long_text), "\xE2\x80\xA6" + std::string(800, 'y'));
  EXPECT_EQ(CodexCliRunner::StderrTail("short"), "short");
}

TEST_F(HeadlessRunnerTest, CodexOutcomesFollowExitEventsAndAnswer) {
  // Both texts end in a newline, so they can be put one after another as separate events.
  const std::string completed = R"({"type":"turn.completed","usage":{"input_tokens":10,"output_tokens":2}})" "\n";
  const std::string message = R"({"type":"item.completed","item":{"type":"agent_message","text":" from events "}})" "\n";
  struct Case {
    std::string name;
    boost::json::object scenario;
    std::optional<std::string> schema;
    std::optional<std::string> result;
    std::optional<ClaudeCliFailure> failure;
    int32_t turns = 0;
    std::string logged;
  };
  // Turns count completed events, and an answer without any counts as 1. A failed turn outweighs
  // both exit code 0 and a written answer. With a schema the reply must be a JSON object and comes
  // back in compact form; "word" is valid JSON but no object, so it is rejected. A blank schema
  // counts as none. Line breaks in standard error are logged as a visible \n.
  const Case cases[] = {
      {"answer from the file", {{"last_message", "file"}, {"stdout", completed + completed + completed}}, {}, "file",
       {}, 3, ""},
      {"answer from the events", {{"stdout", message}}, {}, "from events", {}, 1, ""},
      {"empty answer", {{"last_message", "  "}, {"stdout", completed}}, {}, {}, ClaudeCliFailure::kOutputUnparseable,
       0, "Codex produced an empty last message"},
      {"failed turn with exit 0",
       {{"last_message", "x"}, {"stdout", R"({"type":"turn.failed","error":{"message":"boom"}})" "\n"}}, {}, {},
       ClaudeCliFailure::kProcessFailure, 0, "Codex exited with code 0: boom, stderr: "},
      {"usage limit",
       {{"exit", 1}, {"stderr", "line1\nline2"}, {"stdout", R"({"type":"error","message":"You hit your Usage Limit"})" "\n"}},
       {}, {}, ClaudeCliFailure::kSpendBudget, 0, "Codex exited with code 1: You hit your Usage Limit, stderr: line1\\nline2"},
      {"signed out", {{"exit", 1}, {"stdout", R"({"type":"error","message":"401 Unauthorized"})" "\n"}}, {}, {},
       ClaudeCliFailure::kNotSignedIn, 0, ""},
      {"schema met", {{"last_message", "  {\"a\": 1}  "}}, "{\"type\":\"object\"}", R"({"a":1})", {}, 1, ""},
      {"schema unmet", {{"last_message", "\"word\""}}, "{\"type\":\"object\"}", {},
       ClaudeCliFailure::kOutputUnparseable, 0, "Codex reply rejected: --output-schema was required and not satisfied"},
      {"blank schema", {{"last_message", "plain"}}, "  \n", "plain", {}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    Scenario(c.scenario);
    CodexCliRequest request = Codex("q");
    request.output_schema = c.schema;
    ClaudeCliOutcome outcome = RunCodex(request);
    EXPECT_EQ(outcome.result ? std::optional<std::string>(outcome.result->result) : std::nullopt, c.result);
    EXPECT_EQ(outcome.failure, c.failure);
    // The count is part of the result, so cases that fail have none to compare; their turns stay
    // at the default 0.
    if (outcome.result) EXPECT_EQ(outcome.result->num_turns, c.turns);
    if (!c.logged.empty()) EXPECT_TRUE(Logged(c.logged)) << testing::PrintToString(lines_);
    const std::vector<std::string> args = Argv();
    const bool schema_passed = std::find(args.begin(), args.end(), "--output-schema") != args.end();
    // The option must appear for a real schema and stay away for a missing or blank one. The brace
    // is how the test tells them apart.
    EXPECT_EQ(schema_passed, c.schema && c.schema->find('{') != std::string::npos);
  }
  EXPECT_TRUE(RunDirectories().empty());
}

// Codex has exited but a child of it still holds its output: at the limit
// the run goes on with what was read.
TEST_F(HeadlessRunnerTest, CodexOutputLeftOpenAfterTheExitUsesWhatWasRead) {
  const std::string script = (root_ / "bin/codex-detached").string();
  testing_support::WriteVendorFile(
      script,
      "#!/bin/sh\n"
      "echo '{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"early\"}}'\n"
      "sleep 60 & echo $! > '" + (root_ / "child.pid").string() + "'\n"
      "exit 0\n",
      true);
  // On the real clock: the limit must pass after the exit was seen.
  CodexCliRunner runner(runner_, *registry_, *runs_, SystemClock());
  // One real second is spent here. The script has printed its event and exited long before, so the
  // deadline ends only the wait for more output.
  CodexCliRequest request = Codex("q");
  request.timeout = 1s;
  auto run = AwaitInTest(io_, runner.RunDetailedAsync(request, script, Log(), CancelToken()));
  ASSERT_TRUE(run && *run);
  const ClaudeCliOutcome& outcome = **run;
  // The exit code was 0 and an answer had been read, so the open output leads to a result and not
  // to a timeout.
  ASSERT_TRUE(outcome.result) << testing::PrintToString(lines_);
  EXPECT_EQ(outcome.result->result, "early");
  EXPECT_TRUE(Logged("Codex exited but its output stayed open to the deadline; using what was read"));
  // The script wrote the pid of its sleep where ChildPid looks for it. The leftover child is
  // killed even though the run succeeded.
  EXPECT_TRUE(testing_support::WaitFor([&] { return testing_support::IsGone(ChildPid()); }));
}

TEST(CodexExecEventsTest, FoldsTheStream) {
  // Events are fed line by line, and the four getters are compared after the last, so each case
  // checks the state built up over the whole stream.
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::optional<ClaudeCliUsage> usage;
    std::optional<std::string> message;
    std::optional<std::string> error;
    bool failed = false;
  };
  // The first row gives (100 - 40) + (50 - 10) = 100 input and 40 + 10 = 50 cached; the 4 cache
  // writes are not taken out. With 5 input and 9 cached the input stops at 0 and does not go
  // negative. A completed turn without usable counts still yields a usage, made of zeros. A failed
  // turn fixes the error text, empty or not, against later errors. An agent message without text
  // clears the one before it.
  const Case cases[] = {
      {"usage sums, cached part taken out",
       {R"({"type":"turn.completed","usage":{"input_tokens":100,"cached_input_tokens":40,"output_tokens":1}})",
        R"({"type":"turn.completed","usage":{"input_tokens":50,"cached_input_tokens":10,"cache_write_input_tokens":4}})"},
       ClaudeCliUsage{100, 1, 50, 4, std::nullopt}, {}, {}, false},
      {"more cached than input",
       {R"({"type":"turn.completed","usage":{"input_tokens":5,"cached_input_tokens":9,"output_tokens":"x"}})"},
       ClaudeCliUsage{0, 0, 9, 0, std::nullopt}, {}, {}, false},
      {"counts out of range or fractional add nothing",
       {R"({"type":"turn.completed","usage":{"input_tokens":1e30,"output_tokens":2.5}})",
        R"({"type":"turn.completed"})"},
       ClaudeCliUsage{0, 0, 0, 0, std::nullopt}, {}, {}, false},
      {"a failed turn keeps its message",
       {R"({"type":"error","message":"early"})", R"({"type":"turn.failed","error":{"message":"usage limit"}})",
        R"({"type":"error","message":"later"})"},
       {}, {}, "usage limit", true},
      {"a failed turn without message ignores later errors",
       {R"({"type":"turn.failed","error":{}})", R"({"type":"error","message":"later"})"}, {}, {}, {}, true},
      {"messages", {R"({"type":"item.completed","item":{"type":"agent_message","text":"a"}})",
                    R"({"type":"item.completed","item":{"type":"reasoning","text":"b"}})"}, {}, "a", {}, false},
      {"message without text", {R"({"type":"item.completed","item":{"type":"agent_message","text":"a"}})",
                                R"({"type":"item.completed","item":{"type":"agent_message"}})"}, {}, {}, {}, false},
      {"noise", {"", "  ", "not json", "[1]", R"({"type":7})", R"({"type":"Turn.Completed"})", R"({"type":"x"})"},
       {}, {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new reader for each case, as it adds up usage over all it is given.
    CodexExecEvents events;
    for (const std::string& line : c.lines) events.Accept(line);
    EXPECT_EQ(events.Usage(), c.usage);
    EXPECT_EQ(events.LastMessage(), c.message);
    EXPECT_EQ(events.ErrorText(), c.error);
    EXPECT_EQ(events.TurnFailed(), c.failed);
  }
  // The 401 wins over the limit wording in the same text. "USAGE LIMIT" counts in capitals, but
  // "Quota_Exceeded" in mixed case is an ordinary process failure.
  for (const auto& [text, failure] : std::vector<std::pair<std::optional<std::string>, ClaudeCliFailure>>{
           {std::nullopt, ClaudeCliFailure::kProcessFailure},
           {"401 Unauthorized and usage limit", ClaudeCliFailure::kNotSignedIn},
           {"refresh_token_failed", ClaudeCliFailure::kNotSignedIn},
           {"gateway_login_required", ClaudeCliFailure::kNotSignedIn},
           {"USAGE LIMIT", ClaudeCliFailure::kSpendBudget},
           {"insufficient_quota", ClaudeCliFailure::kSpendBudget},
           {"usage_not_included", ClaudeCliFailure::kSpendBudget},
           {"Quota_Exceeded", ClaudeCliFailure::kProcessFailure},
           {"other", ClaudeCliFailure::kProcessFailure}}) {
    EXPECT_EQ(CodexExecEvents::ClassifyFailure(text), failure) << text.value_or("none");
  }
}

TEST(CodexTomlTest, QuotesBasicStrings) {
  for (const auto& [text, quoted] : std::vector<std::pair<std::string, std::string>>{
           {"", R"("")"},
           {R"(C:\Users\me)", R"("C:\\Users\\me")"},
           {"say \"hi\"", R"("say \"hi\"")"},
           {std::string("\x01\x7f\b\t\n\f\r", 7), R"("\u0001\u007F\b\t\n\f\r")"},
           {"caf\xC3\xA9 \xC2\x85 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xC2\x85 \xF0\x9F\x98\x80\""}}) {
    EXPECT_EQ(CodexToml::Quote(text), quoted);
  }
}

// Title runs: Claude Code and Codex (with the request's effort) with the
// prompt on standard input; Pi answers nothing here.
TEST_F(HeadlessRunnerTest, TitleRunsGoThroughTheRunners) {
  // Only the two runners are supplied; the two empty arguments leave Pi without a way to answer.
  HeadlessTitleRuns runs(*claude_, *codex_, std::nullopt, std::nullopt, Logger("titles"));
  TitleRunner runner = runs.Runner();
  // Holds an answer for either program, so the text that comes back shows which of them was asked.
  Scenario({{"stdout", R"({"result":"Fix the build"})"}, {"last_message", "Codex title"}});
  TitleRunRequest claude{TitleRunRequest::Vendor::kClaude, "Summarise", "sys", 15s, "haiku", 1, std::nullopt};
  // Two optionals are nested: the outer one says that the run ended, the inner one holds the
  // title, if there is one.
  EXPECT_EQ(AwaitInTest(io_, runner(claude)), std::optional<std::optional<std::string>>("Fix the build"));
  EXPECT_EQ(Argv().at(1), "--session-id");
  // The system prompt "sys" is not in the input, as Claude takes it as an argument.
  EXPECT_EQ(Read("stdin.txt"), "Summarise");
  TitleRunRequest codex{TitleRunRequest::Vendor::kCodex, "Summarise", std::nullopt, 15s, std::nullopt, std::nullopt,
                        "low"};
  EXPECT_EQ(AwaitInTest(io_, runner(codex)), std::optional<std::optional<std::string>>("Codex title"));
  // Without a system prompt Codex too gets the bare prompt, with no tags around it.
  EXPECT_EQ(Read("stdin.txt"), "Summarise");
  TitleRunRequest pi{TitleRunRequest::Vendor::kPi, "Summarise", std::nullopt, 15s, std::nullopt, std::nullopt,
                     std::nullopt};
  // The outer optional is set and the inner one empty: the run ended normally and there is simply
  // no title.
  EXPECT_EQ(AwaitInTest(io_, runner(pi)), std::optional<std::optional<std::string>>(std::optional<std::string>()));
}

}  // namespace
}  // namespace drav
