// drav-ctl against the real daemon binary, which answers its control socket
// through the start-up responder.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/process/process_runner.h"
#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

using testing_support::DaemonProcess;
using testing_support::WaitUntil;

class DravCtlTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    std::filesystem::create_directories(root_ / "home");
  }

  std::string Socket() const { return (root_ / "daemons" / "ctl.sock").string(); }

  ProcessResult Ctl(std::vector<std::string> args) {
    RunOptions options;
    options.timeout = std::chrono::seconds(60);
    auto result = ProcessRunner().Run(DRAV_CTL_BINARY, std::move(args), options);
    EXPECT_TRUE(result) << result.error().message();
    return result ? *result : ProcessResult{};
  }

  std::unique_ptr<DaemonProcess> StartDaemon() {
    return std::make_unique<DaemonProcess>(testing_support::DaemonProcessOptions{
        .args = {"--name", "ctl"}, .env = testing_support::IsolatedDaemonEnvironment(root_), .new_session = true});
  }
};

TEST_F(DravCtlTest, AsksTheStartingDaemonForAHello) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(Socket()); })) << daemon->Text();

  ProcessResult hello = Ctl({Socket(), "Hello", R"({"client_name":"drav-ctl","accepts_starting":true})"});
  EXPECT_EQ(hello.exit_code, 0) << hello.stderr_text;
  EXPECT_EQ(hello.stdout_text.substr(0, hello.stdout_text.find('\n')), "75 HelloReply");
  EXPECT_NE(hello.stdout_text.find(R"("protocol_version":1,)"), std::string::npos) << hello.stdout_text;
  EXPECT_NE(hello.stdout_text.find(R"("daemon_name":"ctl","capabilities":[])"), std::string::npos);
  EXPECT_NE(hello.stdout_text.find(R"("starting":true})"), std::string::npos);

  // A launch is refused while starting; by number as well as by name.
  ProcessResult spawn = Ctl({Socket(), "1"});
  EXPECT_EQ(spawn.exit_code, 0) << spawn.stderr_text;
  EXPECT_EQ(spawn.stdout_text, "67 Error\nthe daemon is starting; try again in a moment\n");

  ProcessResult unknown = Ctl({Socket(), "Hullo"});
  EXPECT_EQ(unknown.exit_code, 64);
  EXPECT_NE(unknown.stderr_text.find("unknown frame type Hullo"), std::string::npos);

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0);
}

}  // namespace
}  // namespace drav
