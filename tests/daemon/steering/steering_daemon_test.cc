// The steering socket of the running daemon: bound owner-only while
// steering is on, strict about requests, bound again when its file is
// removed, and switched off over the control socket.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "core/fs/unique_fd.h"
#include "daemon/permissions/launch_consent_store.h"
#include "tests/support/blocking_control_client.h"
#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace steering_daemon_test {
namespace {

using testing_support::DaemonProcess;
using testing_support::IsolatedDaemonEnvironment;

class SteeringDaemonTest : public testing_support::ScratchDirTest {};

// One request on a fresh connection, and everything the daemon answers
// until it closes (at most 20 s).
std::string Exchange(const std::string& socket_path, const std::string& request) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return "(no connect)";
  timeval limit{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return "(no send)";
  }
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof(buffer), 0)) > 0;) out.append(buffer, static_cast<size_t>(n));
  return out;
}

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST_F(SteeringDaemonTest, TheSocketServesWhileSteeringIsOnAndGoesWhenItIsSwitchedOff) {
  std::filesystem::create_directories(root_ / "home");
  const std::string state = (root_ / "daemons" / "steer").string();
  ASSERT_TRUE(LaunchConsentStore(state, Logger("test")).TrySetSteering(true));
  const std::string socket = state + "/steering.sock";

  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  DaemonProcess daemon({.args = {"--name", "steer"},
                        .env = IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server.base_url()}}),
                        .new_session = true});
  ASSERT_TRUE(daemon.WaitForLine("Steering socket listening at " + socket)) << daemon.Text();
  ASSERT_TRUE(daemon.WaitForLine("Local control socket listening at")) << daemon.Text();

  struct stat st {};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const std::string get = Exchange(socket, "GET /next HTTP/1.1\r\n\r\n");
  EXPECT_EQ(StatusLine(get), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_NE(get.find("\r\nAllow: POST\r\n"), std::string::npos);
  EXPECT_TRUE(get.ends_with("\r\n\r\n{\"error\":\"method_not_allowed\"}")) << get;
  EXPECT_EQ(StatusLine(Exchange(socket, "POST /nope HTTP/1.1\r\n\r\n")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(StatusLine(Exchange(socket, "POST /attach HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}")),
            "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(StatusLine(Exchange(socket, "POST /next HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n")),
            "HTTP/1.1 501 Not Implemented");

  // A removed socket file is bound again by the periodic check.
  ASSERT_TRUE(std::filesystem::remove(socket));
  EXPECT_TRUE(testing_support::WaitUntil([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(20)))
      << daemon.Text();
  EXPECT_TRUE(daemon.WaitForLine("Steering socket file " + socket + " is gone; binding it again")) << daemon.Text();

  const std::string control = (root_ / "daemons" / "steer.sock").string();
  {
    testing_support::BlockingControlClient client(control);
    ASSERT_TRUE(client.Send(FrameType::kSteeringSet, "ON"));
    std::optional<LocalFrame> ack = client.Read();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->type, FrameType::kSteeringSetAck);
    EXPECT_EQ(ack->text, R"({"ok":false,"reason":"malformed","steering":"on","detail":null})");
  }
  {
    testing_support::BlockingControlClient client(control);
    ASSERT_TRUE(client.Send(FrameType::kSteeringSet, "off"));
    std::optional<LocalFrame> ack = client.Read();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->text, R"({"ok":true,"reason":null,"steering":"off","detail":null})");
  }
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_FALSE(LaunchConsentStore(state, Logger("test")).SteeringOn());

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(), 0) << daemon.Text();
}

}  // namespace
}  // namespace steering_daemon_test
}  // namespace drav
