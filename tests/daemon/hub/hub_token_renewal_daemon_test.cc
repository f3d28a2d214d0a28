// A server that forgot the daemon's bearer (restarted, or rotated its
// signing keys) refuses it with 401: the running daemon's hub link gets a
// new token through the daemon's sign-in and comes back, rather than
// presenting the refused one again.

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using testing_support::DaemonProcess;

class HubTokenRenewalDaemonTest : public testing_support::ScratchDirTest {
 protected:
  // The test server binary on `port` (0: any), taking the machine's client
  // credentials and only the bearers it issued itself, once it listens.
  std::unique_ptr<DaemonProcess> StartServer(uint16_t port) const {
    const std::filesystem::path port_file = root_ / "server.port";
    std::filesystem::remove(port_file);
    auto server = std::make_unique<DaemonProcess>(testing_support::DaemonProcessOptions{
        .program = DRAV_TEST_SERVER_BINARY,
        .args = {"--port", std::to_string(port), "--port-file", port_file.string(), "--require-known-bearer"},
        .env = testing_support::EnvironmentWith(
            {{"DRAV_TEST_SERVER_CLIENT_ID", "machine-renew"}, {"DRAV_TEST_SERVER_CLIENT_SECRET", "secret-renew"}}),
        .new_session = true});
    EXPECT_TRUE(server->WaitForLine("listening on")) << server->Text();
    return server;
  }

  uint16_t ServerPort() const {
    int port = 0;
    std::ifstream(root_ / "server.port") >> port;
    return static_cast<uint16_t>(port);
  }

  testing_support::DaemonProcessOptions Options(uint16_t port) const {
    std::filesystem::create_directories(root_ / "home");
    return {.args = {"--name", "renew"},
            .env = testing_support::IsolatedDaemonEnvironment(
                root_, {{"DRAV_URL", "http://127.0.0.1:" + std::to_string(port)},
                        {"DRAV_CLIENT_ID", "machine-renew"},
                        {"DRAV_CLIENT_SECRET", "secret-renew"},
                        {"DRAV_DAEMON_RECORDING", "1"}}),
            .new_session = true};
  }
};

TEST_F(HubTokenRenewalDaemonTest, TheHubLinkComesBackWithANewTokenAfterTheServerForgotTheOldOne) {
  std::unique_ptr<DaemonProcess> server = StartServer(0);
  const uint16_t port = ServerPort();
  ASSERT_NE(port, 0);
  DaemonProcess daemon(Options(port));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'renew'", testing_support::kDaemonConnectLimit))
      << daemon.Text() << server->Text();

  // The server restarts on the same port and knows none of the tokens it
  // issued before: the link meets a 401 with its old bearer.
  server->Signal(SIGKILL);
  ASSERT_TRUE(server->WaitForExit().has_value());
  server = StartServer(port);

  // The link gets a token the new server issued and registers again.
  EXPECT_TRUE(daemon.WaitForLine("Reconnected to server, re-registering daemon", 2 * testing_support::kDaemonEventLimit))
      << daemon.Text() << server->Text();

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitForExit(), 0) << server->Text();
}

}  // namespace
}  // namespace drav
