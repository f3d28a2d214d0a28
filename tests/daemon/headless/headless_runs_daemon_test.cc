// At boot the daemon sweeps its headless run directories: what earlier
// epochs left behind goes, and a root it cannot trust is left alone and
// logged.

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using testing_support::DaemonProcess;
using testing_support::IsolatedDaemonEnvironment;

// Has the shape of a run directory's name, with `e0` as its epoch. The folder `notes` planted
// beside it lacks that shape and has to survive the sweep.
constexpr const char* kStaleRunName = "pi-e0-0123456789abcdef0123456789abcdef";

class HeadlessRunsDaemonTest : public testing_support::ScratchDirTest {};

TEST_F(HeadlessRunsDaemonTest, BootSweepsRunsOfOtherEpochsAndLogsARootItCannotTrust) {
  std::filesystem::create_directories(root_ / "home");
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  const std::filesystem::path runs = root_ / "daemons" / "sweeper" / "headless-runs";
  std::filesystem::create_directories(runs / kStaleRunName / "cwd");
  std::ofstream(runs / kStaleRunName / "system-prompt.md") << "left behind";
  std::filesystem::create_directories(runs / "notes");
  // create_directories leaves the mode to the umask, so 0700 is set explicitly; otherwise the
  // first boot could refuse the root as well.
  for (const auto& dir : {runs.parent_path(), runs}) ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);

  // One call is a daemon's whole life, and its text is taken after the exit, so the log and the
  // disk are both final when checked. EXPECT is used because ASSERT returns without a value, which
  // a lambda returning a string cannot do.
  auto boot = [&] {
    DaemonProcess daemon({.args = {"--name", "sweeper"},
                          .env = IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server.base_url()}}),
                          .new_session = true});
    EXPECT_TRUE(daemon.WaitForLine("Connected and registered as 'sweeper'")) << daemon.Text();
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(), 0) << daemon.Text();
    return daemon.Text();
  };

  const std::string first = boot();
  EXPECT_FALSE(std::filesystem::exists(runs / kStaleRunName));
  EXPECT_TRUE(std::filesystem::is_directory(runs / "notes"));
  EXPECT_EQ(first.find("were not swept"), std::string::npos) << first;

  // The first boot removed this directory; without a new one the last check could not tell a
  // skipped sweep.
  std::filesystem::create_directories(runs / kStaleRunName);
  // Group access alone, 0750 for 0700, is enough for the refusal.
  ASSERT_EQ(::chmod(runs.c_str(), 0750), 0);
  const std::string second = boot();
  EXPECT_NE(second.find("Stale headless run directories were not swept: '" + runs.string() +
                        "' was not swept: it is not mode 0700."),
            std::string::npos)
      << second;
  EXPECT_TRUE(std::filesystem::exists(runs / kStaleRunName));
}

}  // namespace
}  // namespace drav
