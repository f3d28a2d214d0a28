// The running daemon's status stream follows its hub link: a server that
// goes away and comes back shows in the stream without anything else
// changing, and refused registrations show as a Codex transport the server
// was not told.

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/control/local_frame.h"
#include "tests/support/binary_paths.h"
#include "tests/support/blocking_control_client.h"
#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using testing_support::DaemonProcess;
using testing_support::DaemonProcessOptions;
using testing_support::IsolatedDaemonEnvironment;

// One status subscription on the daemon's control socket, read frame by
// frame.
class StatusStream {
 public:
  explicit StatusStream(const std::string& socket_path)
      : client_(socket_path, std::chrono::seconds(90)),
        valid_(client_.connected() && client_.Send(FrameType::kStatusSubscribe, "")) {}

  bool valid() const { return valid_; }

  // Reads frames until one holds `fragment` (or, with `without`, until one
  // does not); false when the stream ends or goes quiet first. Every status
  // read is kept in `seen`.
  bool NextWith(std::string_view fragment, bool without = false) {
    while (std::optional<LocalFrame> frame = client_.Read()) {
      if (frame->type != FrameType::kDaemonStatus) continue;
      seen.push_back(frame->text);
      if ((frame->text.find(fragment) != std::string::npos) != without) return true;
    }
    return false;
  }

  std::vector<std::string> seen;

 private:
  testing_support::BlockingControlClient client_;
  bool valid_;
};

std::string Seen(const StatusStream& stream) {
  std::string text;
  for (const std::string& frame : stream.seen) text += frame + "\n";
  return text;
}

class HubLinkStatusDaemonTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    std::filesystem::create_directories(root_ / "home");
  }

  std::string Socket(std::string_view name) const { return (root_ / "daemons" / (std::string(name) + ".sock")).string(); }

  DaemonProcessOptions Options(std::string_view name, const std::string& server_url) const {
    return {.args = {"--name", std::string(name)},
            .env = IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server_url}}),
            .new_session = true};
  }

  // The test server binary on `port` (0: any), once it listens.
  std::unique_ptr<DaemonProcess> StartServer(uint16_t port) const {
    const std::filesystem::path port_file = root_ / "server.port";
    std::filesystem::remove(port_file);
    auto server = std::make_unique<DaemonProcess>(
        DaemonProcessOptions{.program = DRAV_TEST_SERVER_BINARY,
                             .args = {"--port", std::to_string(port), "--port-file", port_file.string()},
                             .env = testing_support::EnvironmentWith({}),
                             .new_session = true});
    EXPECT_TRUE(server->WaitForLine("listening on")) << server->Text();
    return server;
  }

  uint16_t ServerPort() const {
    int port = 0;
    std::ifstream(root_ / "server.port") >> port;
    return static_cast<uint16_t>(port);
  }
};

TEST_F(HubLinkStatusDaemonTest, TheStatusStreamFollowsAServerThatGoesAwayAndComesBack) {
  std::unique_ptr<DaemonProcess> server = StartServer(0);
  const uint16_t port = ServerPort();
  ASSERT_NE(port, 0);
  DaemonProcess daemon(Options("link", "http://127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'link'", 60s)) << daemon.Text();
  ASSERT_TRUE(daemon.WaitForLine("startup phase: server connected")) << daemon.Text();

  StatusStream stream(Socket("link"));
  ASSERT_TRUE(stream.valid());
  ASSERT_TRUE(stream.NextWith(R"("connection":"connected")")) << Seen(stream);

  // The server dies: the open stream tells, with nothing else changing.
  server->Signal(SIGKILL);
  ASSERT_TRUE(server->WaitForExit().has_value());
  ASSERT_TRUE(stream.NextWith(R"("connection":"connected")", /*without=*/true)) << Seen(stream) << daemon.Text();
  const std::string& lost = stream.seen.back();
  EXPECT_TRUE(lost.find(R"("connection":"reconnecting")") != std::string::npos ||
              lost.find(R"("connection":"connecting")") != std::string::npos ||
              lost.find(R"("connection":"disconnected")") != std::string::npos)
      << lost;

  // It comes back on the same port: the daemon reconnects, registers again,
  // and the stream shows the link connected.
  server = StartServer(port);
  ASSERT_TRUE(stream.NextWith(R"("connection":"connected")")) << Seen(stream) << daemon.Text();
  EXPECT_TRUE(daemon.WaitForLine("Reconnected to server, re-registering daemon")) << daemon.Text();

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(60s), 0) << daemon.Text();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitForExit(), 0) << server->Text();
}

TEST_F(HubLinkStatusDaemonTest, RefusedRegistrationsShowTheCodexTransportAsNotTold) {
  test_server::TestHubServer server;
  server.ScriptRegistration(0, std::string("HubException: registrations are paused"));
  ASSERT_TRUE(server.Start());
  DaemonProcess daemon(Options("refused", server.base_url()));
  ASSERT_TRUE(daemon.WaitForLine("Connection attempt 1 failed (", 60s)) << daemon.Text();
  ASSERT_TRUE(daemon.WaitForLine("Local control socket listening at")) << daemon.Text();

  StatusStream stream(Socket("refused"));
  ASSERT_TRUE(stream.valid());
  ASSERT_TRUE(stream.NextWith(R"("registration_failed":true)")) << Seen(stream) << daemon.Text();
  EXPECT_NE(stream.seen.back().find(R"("server_acknowledged":false)"), std::string::npos) << stream.seen.back();

  // Once the server takes a registration, the transport counts as told.
  server.ScriptRegistration(0, std::nullopt);
  ASSERT_TRUE(stream.NextWith(R"("registration_failed":false)")) << Seen(stream) << daemon.Text();
  EXPECT_NE(stream.seen.back().find(R"("server_acknowledged":true)"), std::string::npos) << stream.seen.back();

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(60s), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
