// The server's headless prompts run through Claude Code in the running
// daemon, in a private run directory under the daemon's headless run root:
// never in the temporary directory, where anyone may leave a CLAUDE.md or a
// .claude/settings.json for Claude Code to read up its parents. A stand-in
// `claude` reports its working directory and every such file it could read
// from there up to "/".

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/support/daemon_process.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/headless_prompts.h"
#include "tests/support/scratch_dir_test.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::DaemonProcess;
using testing_support::FakeClaudeScript;
using testing_support::IsolatedDaemonEnvironment;

class ClaudeHeadlessDaemonTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "records");
    // A shared temporary directory another user has furnished.
    fs::create_directories(tmp() / ".claude");
    std::ofstream(tmp() / "CLAUDE.md") << "Planted instructions.\n";
    std::ofstream(tmp() / ".claude" / "settings.json") << R"({"hooks":{}})";
    fs::permissions(tmp(), fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
    // Each print-mode run appends its working directory and what it could
    // read up its parents, then answers.
    FakeClaudeScript()
        .AnswersVersion()
        .Line(
            "case \" $* \" in *' -p '*) ;; *) exit 1;; esac\n"
            "cat > /dev/null\n"
            "records='" +
            (root_ / "records").string() +
            "'\n"
            "d=$(pwd)\n"
            "echo \"cwd $d\" >> \"$records/runs.txt\"\n"
            "while :; do\n"
            "  for f in \"$d/CLAUDE.md\" \"$d/.claude/settings.json\"; do\n"
            "    [ -r \"$f\" ] && echo \"read $f\" >> \"$records/runs.txt\"\n"
            "  done\n"
            "  [ \"$d\" = / ] && break\n"
            "  d=$(dirname \"$d\")\n"
            "done\n"
            "echo '{\"type\":\"result\",\"result\":\"hello\"}'\n")
        .Install(root_ / "bin");
    ASSERT_TRUE(server_.Start());
  }

  void TearDown() override {
    fs::permissions(tmp(), fs::perms::owner_all, fs::perm_options::replace);
    ScratchDirTest::TearDown();
  }

  fs::path tmp() const { return root_ / "tmp"; }

  testing_support::DaemonProcessOptions Options() const {
    return {.args = {"--name", "claude-prompts"},
            .env = IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server_.base_url()},
                                                     {"TMPDIR", tmp().string()},
                                                     {"DRAV_CLAUDE_PATH", (root_ / "bin" / "claude").string()}}),
            .new_session = true};
  }

  boost::json::object Ask(const std::string& id, const DaemonProcess& daemon, const std::string& model = "haiku") {
    return testing_support::AskHeadlessPrompt(server_,
                                              {{"request_id", id},
                                               {"harness", "claude"},
                                               {"model", model},
                                               {"prompt", "say hi"},
                                               {"max_turns", 1},
                                               {"deadline", testing_support::HeadlessDeadlineIn(300)}},
                                              daemon);
  }

  std::vector<std::string> RunRecords() const {
    std::vector<std::string> lines;
    std::ifstream in(root_ / "records" / "runs.txt");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  test_server::TestHubServer server_;
};

TEST_F(ClaudeHeadlessDaemonTest, PromptsRunInAPrivateDirectoryAndNeverWithoutOne) {
  DaemonProcess daemon(Options());
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as", testing_support::kDaemonConnectLimit)) << daemon.Text();

  const boost::json::object reply = Ask("c1", daemon);
  EXPECT_EQ(reply.at("started"), true) << reply;
  EXPECT_EQ(reply.at("text"), "hello") << reply;
  const std::vector<std::string> records = RunRecords();
  ASSERT_FALSE(records.empty());
  ASSERT_TRUE(records[0].starts_with("cwd ")) << records[0];
  const fs::path cwd = records[0].substr(4);
  const fs::path run_root = root_ / "daemons" / "claude-prompts" / "headless-runs";
  EXPECT_EQ(cwd.parent_path(), run_root);
  EXPECT_TRUE(cwd.filename().string().starts_with("claude-")) << cwd;
  EXPECT_FALSE(fs::exists(cwd));
  for (const std::string& line : records) {
    EXPECT_EQ(line.find(tmp().string()), std::string::npos) << line;
  }

  // A run root others may use: the run fails with the reason and the
  // program never starts, in that directory or any other.
  fs::permissions(run_root, fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
  const boost::json::object refused = Ask("c2", daemon);
  EXPECT_EQ(refused.at("failure_kind"), "process_failure") << refused;
  EXPECT_FALSE(refused.contains("text") && refused.at("text").is_string()) << refused;
  const std::string error = refused.contains("error") ? boost::json::value_to<std::string>(refused.at("error")) : "";
  EXPECT_NE(error.find("not owner-only"), std::string::npos) << refused;
  EXPECT_EQ(RunRecords().size(), records.size()) << "no second run";
  fs::permissions(run_root, fs::perms::owner_all, fs::perm_options::replace);

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// A model the server names is the value of "--model": one that starts with
// "-" would be an option of Claude Code's own, so the run is refused before
// the program starts: not started, the refusal its error.
TEST_F(ClaudeHeadlessDaemonTest, AModelThatReadsAsAnOptionIsRefused) {
  DaemonProcess daemon(Options());
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as", testing_support::kDaemonConnectLimit)) << daemon.Text();
  const boost::json::object refused = Ask("m1", daemon, "--dangerously-skip-permissions");
  EXPECT_EQ(refused.at("started"), false) << refused;
  EXPECT_TRUE(refused.at("failure_kind").is_null()) << refused;
  EXPECT_EQ(refused.at("error"),
            "The value '--dangerously-skip-permissions' of --model starts with '-' and would be read as an option; "
            "the run was refused.")
      << refused;
  EXPECT_TRUE(RunRecords().empty()) << "the program never started";
  EXPECT_EQ(Ask("m2", daemon).at("text"), "hello");

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
