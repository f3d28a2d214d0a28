// A server that forgot the daemon's bearer (restarted, or rotated its
// signing keys) refuses it with 401: the running daemon's hub links, the
// control hub and the recording hub, get a new token through the daemon's
// sign-in and come back, rather than presenting the refused one again.

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/binary_paths.h"
#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/terminal_recording_session.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/test_hub_server.h"
#include "tools/test_server/test_recording_hub.h"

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

// The recording hub's link too: a recorded session's lines written after
// the server stopped taking the daemon's bearers reach it, over a link
// that signed in again.
TEST_F(HubTokenRenewalDaemonTest, TheRecordingHubComesBackWithANewTokenAndTheLinesWrittenSinceArrive) {
  constexpr char kSessionId[] = "7c2d1e0f9a8b4c3d2e1f0a9b8c7d6e5f";
  auto line = [](int n) {
    return R"({"type":"assistant","message":{"content":"answer )" + std::to_string(n) + R"("}})";
  };
  std::vector<std::string> lines = {R"({"type":"user","message":{"role":"user","content":"hello"}})"};
  for (int n = 1; n < 10; ++n) lines.push_back(line(n));

  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  server.auth().AcceptClientCredentials("machine-renew", "secret-renew");
  server.auth().RequireKnownBearer(true);
  test_server::TestRecordingHub hub(server);
  hub.SetCapabilities(test_server::CapabilityAnswer::kRawOnly);
  testing_support::TerminalRecordingSession session(root_, kSessionId, lines);
  testing_support::DaemonProcessOptions options = Options(server.port());
  options.env = testing_support::IsolatedDaemonEnvironment(
      root_, {{"DRAV_URL", server.base_url()},
              {"DRAV_CLIENT_ID", "machine-renew"},
              {"DRAV_CLIENT_SECRET", "secret-renew"},
              {"DRAV_DAEMON_RECORDING", "1"},
              {"CLAUDE_CONFIG_DIR", session.ClaudeHome().string()},
              {"DRAV_WATCHER_DIR", std::nullopt}});
  DaemonProcess daemon(options);
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'renew'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  const RecordTerminalSourceDto request = session.Request(server.base_url());
  std::string answer;
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    answer = testing_support::TerminalRecordingSession::Ask((root_ / "daemons" / "renew.sock").string(), request);
    return answer != "not_yet";
  })) << daemon.Text();
  ASSERT_EQ(answer, "recording") << daemon.Text();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return hub.Lines(kSessionId).size() == lines.size(); }))
      << daemon.Text();

  // The server forgets every bearer it issued so far and drops both links.
  std::set<std::string> presented;
  for (const test_server::HttpRecord& upgrade : server.Records().upgrades) presented.insert(upgrade.authorization);
  for (const test_server::HttpRecord& negotiation : server.Records().negotiations) {
    presented.insert(negotiation.authorization);
  }
  for (const std::string& authorization : presented) {
    if (authorization.rfind("Bearer ", 0) == 0) server.RefuseToken(authorization.substr(7));
  }
  server.DropConnections();

  {
    std::ofstream out(session.transcript(), std::ios::app);
    for (int n = 10; n < 20; ++n) out << line(n) << "\n";
  }
  EXPECT_TRUE(daemon.WaitForLine("Reconnected to server, re-registering daemon", 2 * testing_support::kDaemonEventLimit))
      << daemon.Text();
  EXPECT_TRUE(testing_support::WaitUntil([&] { return hub.Lines(kSessionId).size() == 20u; },
                                         2 * testing_support::kDaemonEventLimit))
      << daemon.Text();
  const std::map<int32_t, std::string> held = hub.Lines(kSessionId);
  for (int n = 10; n < 20; ++n) {
    ASSERT_EQ(held.count(n), 1u) << n;
    EXPECT_EQ(held.at(n), line(n));
  }

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
