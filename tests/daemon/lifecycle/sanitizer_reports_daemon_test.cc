// What a sanitized daemon leaves for its reports: nothing of its worker
// pool's own when it is stopped while the pool starts, and the symbolizer
// that names the functions of whatever it does report.

#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/binary_paths.h"
#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

using testing_support::DaemonProcess;
using testing_support::DaemonProcessOptions;
using testing_support::IsolatedDaemonEnvironment;

class SanitizerReportsDaemonTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    std::filesystem::create_directories(root_ / "home");
  }
};

// The preloaded library (tests/support/pool_start_stop.cc) ends the pool's
// first thread as it names itself, without unwinding: a thread the leak
// check at exit cannot see into. The second sends the hang-up once the
// first is gone, which stops a daemon that has a terminal.
// Over 2 s on a loaded machine: a real daemon run.
TEST_F(SanitizerReportsDaemonTest, StopWhileThePoolStartsLeavesNothingOfThePool) {
  int controller = -1;
  int replica = -1;
  ASSERT_EQ(::openpty(&controller, &replica, nullptr, nullptr, nullptr), 0);
  DaemonProcessOptions options{
      .args = {"--name", "pool"},
      .env = IsolatedDaemonEnvironment(root_, {{"LD_PRELOAD", testing_support::PoolStartStopPreload()}}),
      .new_session = true,
      .stdin_fd = replica};
  DaemonProcess daemon(options);
  ::close(replica);
  const auto code = daemon.WaitForExit();
  ::close(controller);
  ASSERT_TRUE(code.has_value()) << "still running:\n" << daemon.Text();
  EXPECT_EQ(daemon.Text().find("LeakSanitizer"), std::string::npos) << daemon.Text();
  EXPECT_EQ(*code, 0) << daemon.Text();
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  // The plant took: the check at exit met the thread that is gone.
  EXPECT_NE(daemon.Text().find("was not suspended"), std::string::npos) << daemon.Text();
#endif
#endif
  // The daemon's own last line: the leak check's notes ("==pid==...", here
  // that it could not stop the thread that is gone) come after it.
  std::vector<std::string> lines = daemon.Lines();
  std::erase_if(lines, [](const std::string& line) { return line.starts_with("=="); });
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("exiting with code 0: received SIGHUP"), std::string::npos) << daemon.Text();
}

// A test that hands the daemon an environment of its own (here one without
// the symbolizer) still has it find the symbolizer the tests were given. The
// daemon makes itself undumpable, so its /proc environ is out of a non-root
// test's reach: a shell started the same way prints what it was given.
TEST_F(SanitizerReportsDaemonTest, DaemonFindsTheSymbolizer) {
  const char* symbolizer = std::getenv("ASAN_SYMBOLIZER_PATH");
  ASSERT_NE(symbolizer, nullptr) << "the tests were given no ASAN_SYMBOLIZER_PATH: CMake found no llvm-symbolizer "
                                    "(Debian's llvm-16)";
  EXPECT_EQ(::access(symbolizer, X_OK), 0) << symbolizer;
  EXPECT_TRUE(std::filesystem::path(symbolizer).filename().string().starts_with("llvm-symbolizer")) << symbolizer;
  DaemonProcess shell({.program = "/bin/sh",
                       .args = {"-c", "printf 'symbolizer=%s\\n' \"${ASAN_SYMBOLIZER_PATH:-none}\" >&2"},
                       .env = IsolatedDaemonEnvironment(root_, {{"ASAN_SYMBOLIZER_PATH", std::nullopt}}),
                       .new_session = true});
  EXPECT_EQ(shell.WaitForExit(), 0) << shell.Text();
  EXPECT_EQ(shell.Text(), std::string("symbolizer=") + symbolizer + "\n");
}

}  // namespace
}  // namespace drav
