// The built daemon launches an unattended Pi reviewer for the loopback test
// server: the stand-in Pi (tests/support/fake_pi_rpc.py, as the reviewer
// extension would) reports the tools it registered from the launch's
// manifest. A report that lacks one of the launch's tools fails the launch
// and leaves no launch directory; a reviewer whose report matches gets its
// prompt, with its launch directory and files readable by the daemon's user
// alone.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/daemon_process.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using testing_support::DaemonProcess;

class PiReviewerDaemonTest : public testing_support::ScratchDirTest {
 protected:
  // The reasons the server was told `agent_id`'s launch failed with.
  std::vector<std::string> LaunchFailures(const std::string& agent_id) {
    std::vector<std::string> reasons;
    for (const auto& m : server_.Records().messages) {
      if (m.message.target != "LaunchFailed" || m.message.arguments.empty()) continue;
      const boost::json::value failed = boost::json::parse(m.message.arguments.at(0));
      if (!failed.is_object() || failed.as_object().at("agent_id") != agent_id.c_str()) continue;
      reasons.push_back(std::string(failed.as_object().at("reason").as_string()));
    }
    return reasons;
  }

  test_server::BorrowedLaunch Reviewer(const std::string& agent_id, int64_t seq) const {
    return {.agent_id = agent_id,
            .seq = seq,
            .command_id = "cmd-" + std::to_string(seq),
            .prompt = "review the diff",
            .vendor = "pi",
            .repo = repo_.string(),
            .kind = "ReviewFlow",
            .members = {{"borrowed", "false"}, {"flow_run_id", R"("run-1")"}, {"flow_role", R"("reviewer")"}}};
  }

  static mode_t ModeOf(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  testing_support::GitSandbox sandbox_;
  std::filesystem::path repo_ = sandbox_.InitRepo("repo");
  test_server::TestHubServer server_;
};

TEST_F(PiReviewerDaemonTest, AReportWithoutGitDiffFailsTheLaunchAndAMatchingReviewerRunsOwnerOnly) {
  std::filesystem::create_directories(root_ / "home");
  std::filesystem::create_directories(root_ / "records");
  const std::filesystem::path state = root_ / "daemons" / "pirev";
  std::filesystem::create_directories(state);
  std::filesystem::permissions(state, std::filesystem::perms::owner_all);
  testing_support::WriteVendorFile(state / "pi-reviewer-affirmed-version", "0.90.0\n", false);
  const testing_support::FakeVendor pi(root_ / "bin", root_ / "records", {"pi"});
  boost::json::object stand_in{{"ready", boost::json::object{{"drop", boost::json::array{"git_diff"}}}}};
  pi.Scenario(boost::json::object{{"version", "0.90.0"}, {"pi_rpc", stand_in}});

  ASSERT_TRUE(server_.Start());
  const auto epoch = test_server::LaunchAfterRegistration(server_, Reviewer("pi-rev-1", 1));
  DaemonProcess daemon(
      {.args = {"--name", "pirev"},
       .env = testing_support::IsolatedDaemonEnvironment(
           root_, {{"DRAV_URL", server_.base_url()}, {"DRAV_PI_PATH", (root_ / "bin" / "pi").string()}}),
       .new_session = true});
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'pirev'", std::chrono::seconds(90))) << daemon.Text();

  ASSERT_TRUE(testing_support::WaitUntil([&] { return !LaunchFailures("pi-rev-1").empty(); })) << daemon.Text();
  EXPECT_NE(LaunchFailures("pi-rev-1")[0].find("pi_reviewer_tool_surface_mismatch: the reviewer's live tools differ "
                                               "from the launch's list; missing: git_diff."),
            std::string::npos)
      << LaunchFailures("pi-rev-1")[0];
  EXPECT_TRUE(std::filesystem::is_empty(state / "pi-reviewers"));

  // The same reviewer whose extension registered every tool.
  stand_in.erase("ready");
  stand_in["ready"] = boost::json::object{};
  pi.Scenario(boost::json::object{{"version", "0.90.0"}, {"pi_rpc", stand_in}});
  test_server::BorrowedLaunch second = Reviewer("pi-rev-2", 2);
  second.epoch = epoch();
  server_.InvokeClient("LaunchAgent", {test_server::BorrowedLaunchCommand(second)});
  const std::string prompt = R"("type":"prompt","message":")";
  ASSERT_TRUE(testing_support::WaitUntil([&] { return pi.Read("pi_rpc.log").find(prompt) != std::string::npos; }))
      << pi.Read("pi_rpc.log") << daemon.Text();
  EXPECT_NE(pi.Read("pi_rpc.log").find("review the diff"), std::string::npos) << pi.Read("pi_rpc.log");

  const boost::json::object start = boost::json::parse(pi.Read("pi_rpc_start.json")).as_object();
  const std::filesystem::path manifest(std::string(start.at("env").at("DRAV_PI_REVIEWER_MANIFEST").as_string()));
  const std::filesystem::path dir = manifest.parent_path();
  EXPECT_EQ(dir.parent_path(), state / "pi-reviewers");
  EXPECT_EQ(ModeOf(dir), 0700u);
  for (const char* file : {"drav-reviewer.ts", "manifest.json", "system-prompt.md", "ready.json"}) {
    EXPECT_EQ(ModeOf(dir / file), 0600u) << file;
  }
  EXPECT_EQ(ModeOf(dir / "sessions"), 0700u);
  const std::string extension = (dir / "drav-reviewer.ts").string();
  const std::string sessions = (dir / "sessions").string();
  const std::string system_prompt = (dir / "system-prompt.md").string();
  EXPECT_EQ(start.at("argv"),
            (boost::json::array{"--mode", "rpc", "--no-extensions", "-e", extension.c_str(), "--tools",
                                "read_file,list_directory,search_files,git_log,git_show,git_diff,submit_review_result,"
                                "send_flow_message",
                                "--no-context-files", "--no-skills", "--no-prompt-templates", "--no-themes",
                                "--system-prompt", system_prompt.c_str(), "--append-system-prompt", "", "--offline",
                                "--session-dir", sessions.c_str()}));
  EXPECT_EQ(start.at("env").at("DRAV_PI_PURE"), "1");

  // A reviewer whose Pi exits during start-up (its extension refused to
  // load): the server gets the pointer to the daemon log, the log gets Pi's
  // stderr, and its launch directory is gone.
  pi.Scenario(boost::json::object{
      {"version", "0.90.0"}, {"pi_rpc", boost::json::object{{"exit_after", 1}, {"stderr", "manifest refused\n"}}}});
  test_server::BorrowedLaunch third = Reviewer("pi-rev-3", 3);
  third.epoch = epoch();
  server_.InvokeClient("LaunchAgent", {test_server::BorrowedLaunchCommand(third)});
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !LaunchFailures("pi-rev-3").empty(); })) << daemon.Text();
  EXPECT_NE(LaunchFailures("pi-rev-3")[0].find("pi_reviewer_extension_failed: the reviewer child did not start."),
            std::string::npos)
      << LaunchFailures("pi-rev-3")[0];
  EXPECT_EQ(LaunchFailures("pi-rev-3")[0].find("manifest refused"), std::string::npos);
  EXPECT_TRUE(
      daemon.WaitForLine("captured stderr follows (not sent to server): manifest refused", std::chrono::seconds(30)))
      << daemon.Text();
  for (const auto& entry : std::filesystem::directory_iterator(state / "pi-reviewers")) {
    EXPECT_EQ(entry.path().filename().string().find("pi_rev_3"), std::string::npos) << entry.path();
  }

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
