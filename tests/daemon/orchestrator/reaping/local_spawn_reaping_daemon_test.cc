// An agent spawned from the command-line tool starts a process that ignores
// the hang-up its terminal's end brings, so it outlives a kill -9 of the
// daemon; the daemon's next start ends it (and the agent, were it left), as it
// ends what a server launch left.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/control/local_frame.h"
#include "core/process/process_tree.h"
#include "tests/support/blocking_control_client.h"
#include "tests/support/daemon_process.h"
#include "tests/support/process_test_util.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::DaemonProcess;
using testing_support::WaitUntil;

class LocalSpawnReapingDaemonTest : public testing_support::ScratchDirTest {
 protected:
  void TearDown() override {
    for (const auto& [pid, token] : {std::pair(child_, child_token_), std::pair(grandchild_, grandchild_token_)}) {
      if (token) ProcessTree::SignalIfSame(pid, *token, SIGKILL);
    }
    ScratchDirTest::TearDown();
  }

  pid_t ReadPid(const fs::path& path) const {
    std::ifstream in(path);
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  std::unique_ptr<DaemonProcess> Start() const {
    auto daemon = std::make_unique<DaemonProcess>(testing_support::DaemonProcessOptions{
        .args = {"--name", "localreap"},
        .env = testing_support::IsolatedDaemonEnvironment(root_, {{"DRAV_CLAUDE_PATH", (root_ / "agent.sh").string()}}),
        .new_session = true});
    EXPECT_TRUE(daemon->WaitForLine("Local control socket listening at", std::chrono::seconds(60))) << daemon->Text();
    return daemon;
  }

  pid_t child_ = 0;
  pid_t grandchild_ = 0;
  // Taken when the pids are read: the clean-up ends these processes only.
  std::optional<std::string> child_token_;
  std::optional<std::string> grandchild_token_;
};

TEST_F(LocalSpawnReapingDaemonTest, AfterAKillOfTheDaemonItsNextStartEndsWhatALocalSpawnLeft) {
  fs::create_directories(root_ / "home");
  {
    std::ofstream script(root_ / "agent.sh");
    // The daemon asks every start for the version first: answered at once,
    // it neither waits out the probe's limit nor writes the pid files.
    script << "#!/bin/sh\n"
           << "if [ \"$1\" = --version ]; then echo '2.1.0 (Claude Code)'; exit 0; fi\n"
           << "trap '' HUP\n"
           << "sh -c 'echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"; exec sleep 600' '" << (root_ / "grandchild.pid").string()
           << "' &\n"
           << "echo $$ > '" << (root_ / "child.pid.tmp").string() << "' && mv '" << (root_ / "child.pid.tmp").string()
           << "' '" << (root_ / "child.pid").string() << "'\n"
           << "exec sleep 600\n";
  }
  fs::permissions(root_ / "agent.sh", fs::perms::owner_all);

  auto daemon = Start();
  testing_support::BlockingControlClient owner((root_ / "daemons" / "localreap.sock").string());
  LocalSpawnRequest request;
  request.vendor = "claude";
  request.cwd = root_.string();
  request.cols = 80;
  request.rows = 24;
  ASSERT_TRUE(owner.Send(FrameType::kSpawn, FrameCodec::BuildSpawn(request)));
  std::optional<LocalFrame> attached = owner.Read();
  ASSERT_TRUE(attached && attached->type == FrameType::kAttached) << daemon->Text();
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(root_ / "child.pid") && fs::exists(root_ / "grandchild.pid"); }))
      << daemon->Text();
  child_ = ReadPid(root_ / "child.pid");
  grandchild_ = ReadPid(root_ / "grandchild.pid");
  ASSERT_GT(child_, 0);
  ASSERT_GT(grandchild_, 0);
  child_token_ = ProcessStartToken::ForPid(child_);
  grandchild_token_ = ProcessStartToken::ForPid(grandchild_);

  daemon->Signal(SIGKILL);
  ASSERT_TRUE(daemon->WaitForExit(std::chrono::seconds(20)).has_value());
  daemon.reset();
  // The agent itself goes with the daemon (its parent-death signal); the
  // process it started ignores the hang-up and may live on until the next
  // start ends it.

  daemon = Start();
  ASSERT_TRUE(daemon->WaitForLine("startup phase: prior agents reaped", std::chrono::seconds(90))) << daemon->Text();
  EXPECT_TRUE(WaitUntil([&] { return testing_support::IsGone(grandchild_); }, std::chrono::seconds(30)))
      << daemon->Text();
  EXPECT_TRUE(WaitUntil([&] { return testing_support::IsGone(child_); }, std::chrono::seconds(30))) << daemon->Text();

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

}  // namespace
}  // namespace drav
