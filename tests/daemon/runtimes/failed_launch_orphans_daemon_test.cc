// The built daemon hosts Pi, Muse, Antigravity and Codex over their line
// protocols for the loopback test server, each program a stand-in
// (tests/support/fake_vendor.py) that leaves a process in a session of its
// own and then fails its launch. The daemon, a child subreaper, adopts that
// orphan; it carries the launch's mark and is ended with the failed launch.

#include <signal.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/process/process_start_token.h"
#include "core/process/process_tree.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/process_test_util.h"
#include "tests/support/processed_ack.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using testing_support::DaemonProcess;
using testing_support::WaitUntil;

class FailedLaunchOrphansDaemonTest : public testing_support::ScratchDirTest {
 protected:
  testing_support::GitSandbox sandbox_;
};

TEST_F(FailedLaunchOrphansDaemonTest, AFailedHostedLaunchEndsWhatItsProgramLeftInASessionOfItsOwn) {
  struct Case {
    std::string vendor;
    std::string program;
    std::string path_variable;
    // What the stand-in does once it left its orphan.
    bj::object scenario;
    std::vector<std::pair<std::string, std::string>> members;
    // Files under the home, by their relative path.
    std::vector<std::pair<std::string, std::string>> home_files;
  };
  const std::string codex_hooks = R"({"type":"command","command":"drav hook --codex"})";
  const std::string codex_group = R"([{"hooks":[)" + codex_hooks + "]}]";
  const Case cases[] = {
      {"pi", "pi", "DRAV_PI_PATH", {{"pi_rpc", {{"exit_after", 1}}}}, {}, {}},
      {"muse", "muse", "DRAV_MUSE_PATH", {{"muse_host", bj::array{{{"exit", 3}}}}}, {}, {}},
      {"antigravity",
       "agy",
       "DRAV_ANTIGRAVITY_PATH",
       {{"agy_turns", bj::array{{{"stderr", "no conversation today\n"}, {"exit", 1}}}}},
       {},
       {}},
      {"codex",
       "codex",
       "DRAV_CODEX_PATH",
       {{"app_server", bj::array{{{"exit", 3}}}}, {"stdout", "codex-cli 0.146.0\n"}},
       {{"expected_runtime_transport", "\"app-server\""}},
       {{".codex/hooks.json", R"({"hooks":{"SessionStart":)" + codex_group + R"(,"Stop":)" + codex_group +
                                  R"(,"PermissionRequest":)" + codex_group + "}}"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vendor);
    const fs::path root = root_ / c.vendor;
    const fs::path records = root / "records";
    fs::create_directories(records);
    fs::create_directories(root / "home");
    for (const auto& [relative, text] : c.home_files) {
      fs::create_directories((root / "home" / relative).parent_path());
      std::ofstream(root / "home" / relative) << text;
    }
    const testing_support::FakeVendor program(root / "bin", records, {c.program});
    bj::object scenario = c.scenario;
    scenario["launch_orphan"] = true;
    program.Scenario(scenario);
    const fs::path repo = sandbox_.InitRepo(c.vendor + "-repo");

    test_server::TestHubServer server;
    ASSERT_TRUE(server.Start());
    std::vector<std::pair<std::string, std::string>> members = c.members;
    members.emplace_back("borrowed", "false");
    test_server::LaunchAfterRegistration(server, {.agent_id = c.vendor + "-orphans-1",
                                                  .seq = 1,
                                                  .command_id = "cmd-1",
                                                  .prompt = "hi",
                                                  .vendor = c.vendor,
                                                  .repo = repo.string(),
                                                  .members = std::move(members)});
    DaemonProcess daemon(
        {.args = {"--name", c.vendor + "orphans"},
         .env = testing_support::IsolatedDaemonEnvironment(
             root, {{"DRAV_URL", server.base_url()}, {c.path_variable, (root / "bin" / c.program).string()}}),
         .new_session = true});
    std::optional<bj::object> ack;
    ASSERT_TRUE(server.WaitFor(
        [&](const test_server::ServerRecords& r) { return (ack = testing_support::ProcessedAck(r, 1)).has_value(); },
        testing_support::kDaemonConnectLimit + testing_support::kDaemonEventLimit))
        << daemon.Text();
    EXPECT_EQ(ack->at("outcome_kind"), "launch_failed_cleaned") << bj::serialize(*ack);
    pid_t orphan = 0;
    // The program writes it before it fails the launch.
    ASSERT_TRUE(fs::exists(records / "orphan.pid")) << "the launch's program was not started\n" << daemon.Text();
    std::ifstream(records / "orphan.pid") >> orphan;
    ASSERT_GT(orphan, 0);
    const std::string token = ProcessStartToken::ForPid(orphan).value_or("");
    EXPECT_TRUE(WaitUntil([&] { return testing_support::IsReaped(orphan); }, testing_support::kDaemonEventLimit))
        << "the orphan is ended with the failed launch\n"
        << daemon.Text();

    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
    const bool survived = ProcessStartToken::Matches(orphan, token) == true;
    EXPECT_FALSE(survived) << "the orphan outlived the daemon";
    if (survived) ProcessTree::SignalIfSame(orphan, token, SIGKILL);
  }
}

}  // namespace
}  // namespace drav
