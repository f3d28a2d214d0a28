// The built daemon's start-up reads of its state files meet a FIFO put in
// place of one: the read refuses it at once instead of waiting for a writer,
// so the daemon registers and a SIGTERM still ends it.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using testing_support::DaemonProcess;
using testing_support::IsolatedDaemonEnvironment;

class StartStateReadsDaemonTest : public testing_support::ScratchDirTest {};

TEST_F(StartStateReadsDaemonTest, AFifoInPlaceOfTheRepositoryListHoldsNoStartUp) {
  std::filesystem::create_directories(root_ / "home");
  std::filesystem::create_directories(root_ / "config");
  ASSERT_EQ(::mkfifo((root_ / "config" / "repos.json").c_str(), 0600), 0);
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  DaemonProcess daemon({.args = {"--name", "fifostate"},
                        .env = IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server.base_url()}}),
                        .new_session = true});
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'fifostate'", std::chrono::seconds(60))) << daemon.Text();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
