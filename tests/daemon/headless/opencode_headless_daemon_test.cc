// The server's headless prompts run through OpenCode in the running daemon:
// a stand-in `opencode` (tests/support/fake_vendor.py) answers on
// OpenCode's JSON event stream, with a private home and private
// configuration under the daemon's headless run root, and a spend-limit line
// in its log stops it at once.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/support/child_run.h"
#include "tests/support/daemon_process.h"
#include "tests/support/headless_prompts.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::DaemonProcess;
using testing_support::FakeVendor;
using testing_support::IsolatedDaemonEnvironment;

// One JSON object per line. The reply's text comes in two events, "h" and "i", which have to be
// joined to "hi"; the step_finish object is split over two literals with no line break between
// them.
constexpr const char* kOpenCodeSteps =
    R"({"type":"step_start","part":{}})"
    "\n"
    R"({"type":"text","part":{"text":"h"}})"
    "\n"
    R"({"type":"text","part":{"text":"i"}})"
    "\n"
    R"({"type":"step_finish","part":{"cost":0.5,"tokens":{"input":7,"output":2,"reasoning":1,)"
    R"("cache":{"read":4,"write":0}}}})"
    "\n";

using testing_support::HeadlessDeadlineIn;

// An absent variable and one that is not a string both read as "<absent>", so a comparison fails
// with readable text and a test can also expect the absence.
std::string EnvText(const boost::json::object& environment, const char* name) {
  const boost::json::value* value = environment.if_contains(name);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string("<absent>");
}

class OpenCodeHeadlessDaemonTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // The user's `.aws` folder has to exist before a run, as the private home is expected to link
    // to it.
    fs::create_directories(root_ / "home" / ".aws");
    fs::create_directories(root_ / "records");
    ASSERT_TRUE(server_.Start());
  }

  // With no XDG variable given a value, the user's files are expected at the default places under
  // the test's home, such as `.config/opencode` and `.cache`. OPENCODE_CONFIG names a file that
  // only the first test writes; in the other test it points at nothing and the run still starts.
  testing_support::DaemonProcessOptions Options() const {
    return {.args = {"--name", "opencode-prompts"},
            .env = IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server_.base_url()},
                                                     {"DRAV_OPENCODE_PATH", (root_ / "bin" / "opencode").string()},
                                                     {"OPENCODE_CONFIG", (root_ / "elsewhere.json").string()},
                                                     {"OPENCODE_CONFIG_DIR", std::nullopt},
                                                     {"OPENCODE_CONFIG_CONTENT", std::nullopt},
                                                     {"XDG_CONFIG_HOME", std::nullopt},
                                                     {"XDG_DATA_HOME", std::nullopt},
                                                     {"XDG_STATE_HOME", std::nullopt},
                                                     {"XDG_CACHE_HOME", std::nullopt}}),
            .new_session = true};
  }

  boost::json::object Ask(const std::string& id, const DaemonProcess& daemon,
                          std::optional<std::string> schema = std::nullopt) {
    boost::json::object request{{"request_id", id},  {"harness", "opencode"}, {"model", "prov/m"},
                                {"prompt", "say hi"}, {"max_turns", 1},       {"deadline", HeadlessDeadlineIn(300)}};
    if (schema) request["json_schema"] = *schema;
    return testing_support::AskHeadlessPrompt(server_, request, daemon);
  }

  // Looks through the DaemonConnect messages the server has recorded so far, so it means something
  // only after the daemon's registration line was seen; before that it answers false.
  bool Advertised(const std::string& vendor) const {
    for (const auto& m : server_.Records().messages) {
      if (m.message.target != "DaemonConnect") continue;
      // The recorded argument is JSON text, not a parsed value.
      const boost::json::value connect = boost::json::parse(m.message.arguments.at(0));
      for (const auto& listed : connect.at("headless_vendors").as_array()) {
        if (listed == vendor.c_str()) return true;
      }
    }
    return false;
  }

  // The folders come first because ofstream creates none. The temporary stream closes at the end
  // of the statement, so the text is on disk before the next step reads it.
  void WriteUserFile(const fs::path& relative, const std::string& text) const {
    fs::create_directories((root_ / "home" / relative).parent_path());
    std::ofstream(root_ / "home" / relative) << text;
  }

  test_server::TestHubServer server_;
};

TEST_F(OpenCodeHeadlessDaemonTest, PromptsRunInAPrivateHomeWithTheUsersModelAndSignIn) {
  // The comment and the trailing commas are deliberate input: plain JSON would refuse them.
  // `theme` is there to be left out of what the run is given.
  WriteUserFile(".config/opencode/opencode.jsonc",
                "{\n  // the user's model\n  \"model\": \"prov/big\",\n  \"provider\": {\"prov\": {\"options\": "
                "{\"baseURL\": \"http://127.0.0.1:1\"}}},\n  \"theme\": \"dark\",\n}\n");
  WriteUserFile(".local/share/opencode/auth.json", R"({"prov":{"type":"api","key":"k-123"}})");
  // The file OPENCODE_CONFIG names comes later in OpenCode's order than the
  // global files: its model wins, though the variable is not handed on.
  std::ofstream(root_ / "elsewhere.json") << R"({"model":"prov/named"})";
  // The program has to be in place before the daemon starts, since the registration is expected to
  // advertise it.
  FakeVendor opencode(root_ / "bin", root_ / "records", {"opencode"});
  opencode.Scenario({{"stdout", kOpenCodeSteps}, {"record_home", true}});
  DaemonProcess daemon(Options());
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  EXPECT_TRUE(Advertised("opencode"));
  // The start-up's version probe and model listing run beside the
  // registration and leave no record of the stand-in's: the records are the
  // run's, whenever they end.

  const boost::json::object reply = Ask("o1", daemon);
  EXPECT_EQ(reply.at("started"), true) << reply;
  EXPECT_EQ(reply.at("text"), "hi") << reply;
  // Cached tokens count as input: 7 read fresh, 4 from the cache and 0 written to it make 11.
  EXPECT_EQ(reply.at("input_tokens"), 11) << reply;
  // Reasoning counts as output: 2 and 1 make 3.
  EXPECT_EQ(reply.at("output_tokens"), 3) << reply;
  EXPECT_EQ(reply.at("cost_usd"), 0.5) << reply;
  // Those probes may end after the run: planted here, the version probe and
  // both forms of the listing land late, and answer as OpenCode does.
  const std::string program = (root_ / "bin" / "opencode").string();
  for (const std::vector<std::string>& probe : std::vector<std::vector<std::string>>{
           {program, "--version"}, {program, "models"}, {program, "models", "--standalone"}}) {
    const testing_support::ChildResult answer = testing_support::RunChild(probe);
    EXPECT_EQ(answer.exit_code, 0) << probe.back() << answer.stderr_text;
    if (probe.back() == "--version") EXPECT_EQ(answer.stdout_text, "1.14.2\n");
  }

  // The prompt is not among the arguments; it arrives on standard input.
  EXPECT_EQ(opencode.Argv(), (std::vector<std::string>{"run", "--format", "json", "--pure", "--print-logs",
                                                       "--log-level", "ERROR", "-m", "prov/m"}));
  EXPECT_EQ(opencode.Read("stdin.txt"), "say hi");
  // The record ends with a blank and one more field. Cutting at the last blank keeps any blanks
  // inside the path.
  const std::string cwd_record = opencode.Read("cwd.txt");
  const fs::path cwd = cwd_record.substr(0, cwd_record.rfind(' '));
  const fs::path run = cwd.parent_path();
  EXPECT_EQ(cwd.filename(), "cwd");
  EXPECT_EQ(run.parent_path(), root_ / "daemons" / "opencode-prompts" / "headless-runs");
  EXPECT_TRUE(run.filename().string().starts_with("opencode-")) << run;
  EXPECT_FALSE(fs::exists(run));

  const boost::json::object environment = opencode.Environment();
  EXPECT_EQ(EnvText(environment, "HOME"), (run / "home").string());
  EXPECT_EQ(EnvText(environment, "OPENCODE_TEST_HOME"), (run / "home").string());
  EXPECT_EQ(EnvText(environment, "XDG_CONFIG_HOME"), (run / "xdg-config").string());
  EXPECT_EQ(EnvText(environment, "OPENCODE_CONFIG_DIR"), (run / "config").string());
  EXPECT_EQ(EnvText(environment, "XDG_DATA_HOME"), (run / "data").string());
  EXPECT_EQ(EnvText(environment, "XDG_STATE_HOME"), (run / "state").string());
  // The cache is the exception among the XDG folders: it stays the user's own, while
  // configuration, data and state lie under the run.
  EXPECT_EQ(EnvText(environment, "XDG_CACHE_HOME"), (root_ / "home" / ".cache").string());
  EXPECT_EQ(EnvText(environment, "OPENCODE_CONFIG"), "<absent>");
  EXPECT_EQ(EnvText(environment, "OPENCODE_PERMISSION"),
            R"({"*":"deny","write":"deny","edit":"deny","patch":"deny","bash":"deny","webfetch":"deny",)"
            R"("websearch":"deny","task":"deny","skill":"deny","todowrite":"deny"})");
  // "prov/named" has replaced the global file's "prov/big", the provider block is carried over,
  // and `theme` is gone. The comparison is on text, so the order of the keys counts too.
  EXPECT_EQ(EnvText(environment, "OPENCODE_CONFIG_CONTENT"),
            R"({"model":"prov/named","provider":{"prov":{"options":{"baseURL":"http://127.0.0.1:1"}}},)"
            R"("tools":{"*":false},"permission":{"*":"deny","write":"deny","edit":"deny","patch":"deny",)"
            R"("bash":"deny","webfetch":"deny","websearch":"deny","task":"deny","skill":"deny","todowrite":"deny"}})");
  EXPECT_EQ(EnvText(environment, "OPENCODE_AUTH_CONTENT"), R"({"prov":{"type":"api","key":"k-123"}})");
  for (const char* name : {"OPENCODE_DISABLE_PROJECT_CONFIG", "OPENCODE_DISABLE_CLAUDE_CODE",
                           "OPENCODE_DISABLE_EXTERNAL_SKILLS", "OPENCODE_DISABLE_AUTOUPDATE",
                           "OPENCODE_DISABLE_MODELS_FETCH", "DRAV_SKIP"}) {
    EXPECT_EQ(EnvText(environment, name), "1") << name;
  }
  // `.config` and `.local` also exist in the user's home by now, yet `.aws` is the only link
  // expected.
  EXPECT_EQ(boost::json::parse(opencode.Read("home_links.json")),
            (boost::json::object{{".aws", (root_ / "home" / ".aws").string()}}));
  // The sign-in is handed over in the child's environment only.
  EXPECT_EQ(daemon.Text().find("k-123"), std::string::npos);

  // A user configuration OpenCode could not read refuses the run before it starts.
  WriteUserFile(".config/opencode/config.json", R"({"provider":"prov"})");
  fs::remove(root_ / "records" / "argv.bin");
  const boost::json::object refused = Ask("o2", daemon);
  EXPECT_EQ(refused.at("failure_kind"), "process_failure") << refused;
  // The message names the file and the key at fault, here a `provider` that is a string.
  EXPECT_EQ(refused.at("error"), ("OpenCode config '" + (root_ / "home" / ".config/opencode/config.json").string() +
                                  "': 'provider' is not an object.")
                                     .c_str())
      << refused;
  EXPECT_FALSE(fs::exists(root_ / "records" / "argv.bin"));

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

TEST_F(OpenCodeHeadlessDaemonTest, ASpendLimitInTheLogStopsTheRunAtOnce) {
  FakeVendor opencode(root_ / "bin", root_ / "records", {"opencode"});
  DaemonProcess daemon(Options());
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  // Only the run sleeps: the daemon's own version probe of the program has
  // no scenario to act out.
  opencode.Scenario({{"stdout", R"({"type":"step_start","part":{}})"
                                "\n"},
                     {"stderr", "level=ERROR message=\"stream error\" error.error=\"429 quota exceeded\"\n"},
                     {"sleep", 120}});
  const boost::json::object reply = Ask("limit", daemon);
  EXPECT_EQ(reply.at("started"), true) << reply;
  // A run ended by its deadline would be told as "deadline", so this kind shows that the log line
  // ended it.
  EXPECT_EQ(reply.at("failure_kind"), "spend_budget") << reply;
  // Only the quoted value of `error.error` is handed on, without the level and the message before
  // it.
  EXPECT_EQ(reply.at("error"), "429 quota exceeded") << reply;

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
