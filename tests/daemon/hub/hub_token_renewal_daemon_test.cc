// A server that forgot the daemon's bearer (restarted, or rotated its
// signing keys) refuses it with 401: both of the running daemon's hub links,
// the control hub and the recording hub, get a new token through the
// daemon's sign-in and come back, rather than presenting the refused one
// again.

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/test_hub_server.h"
#include "tools/test_server/test_recording_hub.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using testing_support::DaemonProcess;
using testing_support::WaitUntil;

// One server generation: a hub server that takes the machine's client
// credentials and offers the recording hub.
struct ServerGeneration {
  explicit ServerGeneration(uint16_t port) : recording(server) {
    server.auth().AcceptClientCredentials("machine-renew", "secret-renew");
    started = server.Start(port);
  }

  size_t Count(std::string_view target) const {
    size_t count = 0;
    for (const auto& m : server.Records().messages) count += m.message.target == target ? 1 : 0;
    return count;
  }

  test_server::TestHubServer server;
  test_server::TestRecordingHub recording;
  bool started = false;
};

class HubTokenRenewalDaemonTest : public testing_support::ScratchDirTest {
 protected:
  testing_support::DaemonProcessOptions Options(const std::string& url) const {
    std::filesystem::create_directories(root_ / "home");
    return {.args = {"--name", "renew"},
            .env = testing_support::IsolatedDaemonEnvironment(root_, {{"DRAV_URL", url},
                                                                      {"DRAV_CLIENT_ID", "machine-renew"},
                                                                      {"DRAV_CLIENT_SECRET", "secret-renew"},
                                                                      {"DRAV_DAEMON_RECORDING", "1"}}),
            .new_session = true};
  }
};

TEST_F(HubTokenRenewalDaemonTest, BothLinksComeBackWithANewTokenAfterTheServerForgotTheOldOne) {
  auto first = std::make_unique<ServerGeneration>(0);
  ASSERT_TRUE(first->started);
  const uint16_t port = first->server.port();
  DaemonProcess daemon(Options(first->server.base_url()));
  ASSERT_TRUE(WaitUntil([&] { return first->Count("DaemonConnect") > 0 && first->Count("WatcherDetach") > 0; },
                        testing_support::kDaemonConnectLimit + testing_support::kDaemonEventLimit))
      << daemon.Text();

  // The server restarts on the same port and knows none of the tokens it
  // issued before.
  first.reset();
  auto second = std::make_unique<ServerGeneration>(port);
  ASSERT_TRUE(second->started);

  // Both links register again, each with a token the new server issued.
  EXPECT_TRUE(WaitUntil([&] { return second->Count("DaemonConnect") > 0; }, 2 * testing_support::kDaemonEventLimit))
      << daemon.Text();
  EXPECT_TRUE(WaitUntil([&] { return second->Count("WatcherDetach") > 0; }, 2 * testing_support::kDaemonEventLimit))
      << daemon.Text();

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
