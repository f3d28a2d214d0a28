// Signals that reach the daemon binary at awkward moments: a standard error
// nobody reads any more, and a stop request while start-up holds the lock.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

using testing_support::DaemonProcess;
using testing_support::DaemonProcessOptions;
using testing_support::EnvironmentWith;
using testing_support::WaitUntil;

class DaemonSignalsTest : public testing_support::ScratchDirTest {
protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    std::filesystem::create_directories(root_ / "home");
  }

  std::string Daemons() const { return (root_ / "daemons").string(); }
  std::string File(std::string_view kind) const {
    return Daemons() + "/sig." + std::string(kind);
  }

  DaemonProcessOptions Options() const {
    const std::map<std::string, std::optional<std::string>> env = {
        {"HOME", (root_ / "home").string()},
        {"DRAV_CONFIG_DIR", (root_ / "config").string()},
        {"DRAV_DAEMONS_DIR", Daemons()},
        {"DRAV_URL", "http://127.0.0.1:9"},
        {"DRAV_DAEMON_SUPERVISED", std::nullopt},
        {"SYSTEMD_EXEC_PID", std::nullopt},
        {"DRAV_TEST_NAME_IN_USE", std::nullopt},
        {"DRAV_EXPECT_SERVER_URL", std::nullopt},
        {"DRAV_CONSENT_SEED_DEFAULT", std::nullopt},
    };
    return {.args = {"--name", "sig"},
            .env = EnvironmentWith(env),
            .new_session = true};
  }
};

TEST_F(DaemonSignalsTest,
       LogLinesToAStandardErrorNobodyReadsDoNotEndTheDaemon) {
  auto options = Options();
  options.stderr_reader_gone = true;
  DaemonProcess daemon(options);
  // Start-up writes its phases to standard error before the socket is
  // bound: the socket appearing shows the daemon outlived those writes.
  ASSERT_TRUE(WaitUntil([&] {
    return std::filesystem::exists(File("sock")) ||
           daemon.WaitForExit(std::chrono::milliseconds(0));
  }));
  ASSERT_TRUE(std::filesystem::exists(File("sock")))
      << "the daemon ended before binding its socket";
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0);
  EXPECT_FALSE(std::filesystem::exists(File("pid")));
  EXPECT_FALSE(std::filesystem::exists(File("sock")));
}

} // namespace
} // namespace drav
