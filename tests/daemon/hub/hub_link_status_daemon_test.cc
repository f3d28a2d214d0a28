// The running daemon's status stream follows its hub link: a server that
// goes away and comes back shows in the stream without anything else
// changing, and refused registrations show as a Codex transport the server
// was not told.

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/control/local_frame.h"
#include "core/fs/file_util.h"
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
  explicit StatusStream(const std::string& socket_path) {
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      fd_ = UniqueFd();
      return;
    }
    const timeval limit{90, 0};  // a stream that goes quiet fails the test instead of hanging it
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    const auto header = FrameCodec::Header(FrameType::kStatusSubscribe, 0);
    if (::write(fd_.get(), header.data(), header.size()) != static_cast<ssize_t>(header.size())) fd_ = UniqueFd();
  }

  bool valid() const { return fd_.valid(); }

  // The next DaemonStatus text; none when the stream ended or went quiet.
  std::optional<std::string> Next() {
    std::array<uint8_t, FrameCodec::kHeaderSize> header{};
    if (!ReadExactly(header.data(), header.size())) return std::nullopt;
    const FrameHeader parsed = FrameCodec::ParseHeader(header);
    std::string payload(static_cast<size_t>(parsed.length), '\0');
    if (!ReadExactly(payload.data(), payload.size())) return std::nullopt;
    if (parsed.type != static_cast<uint8_t>(FrameType::kDaemonStatus)) return Next();
    return payload;
  }

  // Reads frames until one holds `fragment` (or, with `without`, until one
  // does not); false when the stream ends first. Every frame read is kept
  // in `seen`.
  bool NextWith(std::string_view fragment, bool without = false) {
    while (std::optional<std::string> frame = Next()) {
      seen.push_back(*frame);
      if ((frame->find(fragment) != std::string::npos) != without) return true;
    }
    return false;
  }

  std::vector<std::string> seen;

 private:
  bool ReadExactly(void* into, size_t size) {
    auto* at = static_cast<char*>(into);
    while (size > 0) {
      const ssize_t n = ::read(fd_.get(), at, size);
      if (n <= 0) return false;
      at += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  UniqueFd fd_;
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
