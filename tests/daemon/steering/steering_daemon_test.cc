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
#include "daemon/steering/mod_agent_ids.h"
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
std::string Body(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? answer : answer.substr(end + 4);
}
std::string Post(std::string_view path, const std::string& body) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

bool HasInvocation(const test_server::ServerRecords& records, std::string_view target, std::string_view fragment) {
  for (const test_server::ReceivedMessage& received : records.messages) {
    if (received.message.type == signalr::MessageType::kInvocation && received.message.target == target &&
        received.record.find(fragment) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST_F(SteeringDaemonTest, TheSocketServesWhileSteeringIsOnAndGoesWhenItIsSwitchedOff) {
  std::filesystem::create_directories(root_ / "home");
  const std::string state = (root_ / "daemons" / "steer").string();
  ASSERT_TRUE(LaunchConsentStore(state, Logger("test")).TrySetSteering(true));
  const std::string socket = state + "/steering.sock";

  test_server::TestHubServer server;
  server.AnswerInvocations("AgentRegisteredAcked", [](const signalr::HubMessage&) {
    return std::optional(test_server::InvocationAnswer{R"({"registered":true})", {}});
  });
  // The steering probe's empty dispatch is dropped (the server steers);
  // a real one is handed over.
  server.AnswerInvocations("ConfirmInputHandover", [](const signalr::HubMessage& message) {
    const bool probe = !message.arguments.empty() &&
                       message.arguments[0].find("00000000-0000-0000-0000-000000000000") != std::string::npos;
    return std::optional(test_server::InvocationAnswer{probe ? R"({"outcome":"drop"})" : R"({"outcome":"handed_over"})", {}});
  });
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

  // A terminal session attaches, takes the server's input, links it to
  // its transcript row and detaches.
  const std::string session = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  const std::string agent = *ModAgentIds::AgentIdOfSession(session);
  const std::string attached = R"({"agentId":")" + agent + R"(","pollIntervalMs":1000})";
  std::string answer;
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    answer = Body(Exchange(socket, Post("/attach", R"({"sessionId":")" + session + R"(","processKey":"4242:tty1"})")));
    return answer == attached;
  })) << answer << daemon.Text();
  const std::string dispatch = "5e000000-0000-0000-0000-000000000001";
  server.InvokeClient("SendInput",
                      {R"({"agent_id":")" + agent + R"(","text":"hello","dispatch_id":")" + dispatch + R"("})"});
  const std::string poll = R"({"agentId":")" + agent + R"(","processKey":"4242:tty1","idle":true})";
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    answer = Body(Exchange(socket, Post("/next", poll)));
    return !answer.empty();
  })) << daemon.Text();
  EXPECT_EQ(answer, R"({"dispatchId":")" + dispatch + R"(","text":"hello"})");
  EXPECT_EQ(Body(Exchange(socket, Post("/link", R"({"agentId":")" + agent + R"(","dispatchId":")" + dispatch +
                                                    R"(","sessionId":")" + session +
                                                    R"(","rowUuid":"7e000000-0000-0000-0000-000000000001"})"))),
            "{}");
  EXPECT_TRUE(server.WaitFor(
      [&](const test_server::ServerRecords& r) { return HasInvocation(r, "ReportInputLink", dispatch); },
      std::chrono::seconds(20)));
  EXPECT_EQ(Body(Exchange(socket, Post("/detach", R"({"agentId":")" + agent + R"("})"))), "{}");
  EXPECT_TRUE(server.WaitFor(
      [&](const test_server::ServerRecords& r) { return HasInvocation(r, "AgentUnregistered", agent); },
      std::chrono::seconds(20)));
  EXPECT_EQ(Body(Exchange(socket, Post("/next", poll))), R"({"gone":"detached","retry":false})");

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
