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
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/fs/unique_fd.h"
#include "daemon/permissions/launch_consent_store.h"
#include "daemon/steering/claude/mod_agent_ids.h"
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
  // Close-on-exec keeps the descriptor out of processes started meanwhile; an inherited copy would
  // hold the connection open.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies the terminator too. Path and terminator have to fit sun_path, 108 bytes on Linux, so
  // the scratch root must stay short.
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  // Failures come back as text in parentheses, which no HTTP answer looks like, so callers can
  // compare against it or retry.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return "(no connect)";
  // Applies to a single recv. When it runs out, recv returns -1 and the loop below ends with what
  // has arrived so far.
  timeval limit{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  // MSG_NOSIGNAL turns a connection closed by the daemon into an error here; without it SIGPIPE
  // would end the test process.
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return "(no send)";
  }
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof(buffer), 0)) > 0;) out.append(buffer, static_cast<size_t>(n));
  return out;
}

// Without a line end, find gives npos and substr returns the whole text, so a failure text shows
// up in the comparison.
std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string Body(const std::string& answer) {
  // A text without a header end is returned whole. An empty body means "no input" to these tests,
  // so "(no connect)" must not turn into one.
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? answer : answer.substr(end + 4);
}
// The length is counted in bytes from the body, since the socket does not accept chunked requests.
std::string Post(std::string_view path, const std::string& body) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// The fragment is looked up in the raw record, so an id is found wherever it stands in the
// arguments. The type check keeps completions from counting as calls.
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
  // Written before the daemon starts, so that it finds steering on and binds the socket at once.
  ASSERT_TRUE(LaunchConsentStore(state, Logger("test"), SystemAtomicWriteCalls()).TrySetSteering(true));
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
  // lstat looks at the entry itself, so a symbolic link to a socket would fail the next check.
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask includes the setuid, setgid and sticky bits, so the mode has to be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const std::string get = Exchange(socket, "GET /next HTTP/1.1\r\n\r\n");
  EXPECT_EQ(StatusLine(get), "HTTP/1.1 405 Method Not Allowed");
  // HTTP requires a 405 answer to name the allowed methods.
  EXPECT_NE(get.find("\r\nAllow: POST\r\n"), std::string::npos);
  EXPECT_TRUE(get.ends_with("\r\n\r\n{\"error\":\"method_not_allowed\"}")) << get;
  EXPECT_EQ(StatusLine(Exchange(socket, "POST /nope HTTP/1.1\r\n\r\n")), "HTTP/1.1 404 Not Found");
  // The body is valid JSON but lacks the fields an attach needs.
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
  // The interval is the one second an accepted attach grants, written in milliseconds.
  const std::string attached = R"({"agentId":")" + agent + R"(","pollIntervalMs":1000})";
  std::string answer;
  // The attach is repeated because it is refused until the daemon is connected and the steering
  // probe has been answered. Repeating it with the same session and process key does no harm, and
  // `answer` keeps the last reply for the failure message.
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    answer = Body(Exchange(socket, Post("/attach", R"({"sessionId":")" + session + R"(","processKey":"4242:tty1"})")));
    return answer == attached;
  })) << answer << daemon.Text();
  const std::string dispatch = "5e000000-0000-0000-0000-000000000001";
  // The hub's argument uses names such as agent_id and dispatch_id, while the bodies on the
  // steering socket use agentId and dispatchId.
  server.InvokeClient("SendInput",
                      {R"({"agent_id":")" + agent + R"(","text":"hello","dispatch_id":")" + dispatch + R"("})"});
  const std::string poll = R"({"agentId":")" + agent + R"(","processKey":"4242:tty1","idle":true})";
  // The input travels over the hub connection and may arrive after the first poll; an empty body
  // means that nothing is there yet.
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    answer = Body(Exchange(socket, Post("/next", poll)));
    return !answer.empty();
  })) << daemon.Text();
  EXPECT_EQ(answer, R"({"dispatchId":")" + dispatch + R"(","text":"hello"})");
  EXPECT_EQ(Body(Exchange(socket, Post("/link", R"({"agentId":")" + agent + R"(","dispatchId":")" + dispatch +
                                                    R"(","sessionId":")" + session +
                                                    R"(","rowUuid":"7e000000-0000-0000-0000-000000000001"})"))),
            "{}");
  // The plug-in may get its reply before the report reaches the server, so the record is waited
  // for, not just looked up.
  EXPECT_TRUE(server.WaitFor(
      [&](const test_server::ServerRecords& r) { return HasInvocation(r, "ReportInputLink", dispatch); },
      std::chrono::seconds(20)));
  // No process key is sent, so the detach holds for whichever process is attached.
  EXPECT_EQ(Body(Exchange(socket, Post("/detach", R"({"agentId":")" + agent + R"("})"))), "{}");
  EXPECT_TRUE(server.WaitFor(
      [&](const test_server::ServerRecords& r) { return HasInvocation(r, "AgentUnregistered", agent); },
      std::chrono::seconds(20)));
  EXPECT_EQ(Body(Exchange(socket, Post("/next", poll))), R"({"gone":"detached","retry":false})");

  // The control socket lies beside the state directory and takes its name from --name: steer.sock
  // next to steer/.
  const std::string control = (root_ / "daemons" / "steer.sock").string();
  {
    testing_support::BlockingControlClient client(control);
    // The value is matched exactly: "ON" is malformed, and the answer carries the setting that
    // still holds, "on".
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
  // Checked straight after the acknowledgement without waiting, so the daemon must have removed
  // the file before it answers.
  EXPECT_FALSE(std::filesystem::exists(socket));
  // A new store reads the setting from disk, so the switch would outlast this daemon.
  EXPECT_FALSE(LaunchConsentStore(state, Logger("test"), SystemAtomicWriteCalls()).SteeringOn());

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(), 0) << daemon.Text();
}

// The daemon started with steering on against `server`, with its socket
// listening.
class SteeringDaemonRun {
 public:
  // Uses EXPECT throughout because ASSERT returns from the function, which a constructor does not
  // allow. A test therefore goes on after a failed start, and its own attach then fails.
  SteeringDaemonRun(const std::filesystem::path& root, const test_server::TestHubServer& server)
      : state_((root / "daemons" / "steer").string()) {
    std::filesystem::create_directories(root / "home");
    // Has to come before the daemon is started, which is why daemon_ is an optional filled
    // afterwards.
    EXPECT_TRUE(LaunchConsentStore(state_, Logger("test"), SystemAtomicWriteCalls()).TrySetSteering(true));
    daemon_.emplace(
        testing_support::DaemonProcessOptions{.args = {"--name", "steer"},
                                              .env = IsolatedDaemonEnvironment(root, {{"DRAV_URL", server.base_url()}}),
                                              .new_session = true});
    // Waits for the registration as well as the socket, so that the server can already reach the
    // daemon when a test calls InvokeClient.
    EXPECT_TRUE(daemon_->WaitForLine("Connected and registered as 'steer'")) << daemon_->Text();
    EXPECT_TRUE(daemon_->WaitForLine("Steering socket listening at " + Socket())) << daemon_->Text();
  }
  std::string Socket() const { return state_ + "/steering.sock"; }
  DaemonProcess& Daemon() { return *daemon_; }

  // Attaches `session` until the answer is `expected` (an attach refused
  // "unreachable" is retried while the probe is on its way).
  bool AttachUntil(const std::string& session, const std::string& expected, std::string& answer) {
    // Compares the whole body, so it can wait for a particular refusal as well as for success. The
    // last answer stays in `answer` for the failure message.
    return testing_support::WaitUntil([&] {
      answer = Body(Exchange(Socket(), Post("/attach", R"({"sessionId":")" + session + R"(","processKey":"4242:tty1"})")));
      return answer == expected;
    });
  }

 private:
  std::string state_;
  std::optional<DaemonProcess> daemon_;
};

TEST_F(SteeringDaemonTest, TheBundledServerTakesASessionAndInputWithoutADispatchIdIsDropped) {
  // Nothing scripted: the server answers as one that takes attached agents.
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  SteeringDaemonRun run(root_, server);
  const std::string session = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  const std::string agent = *ModAgentIds::AgentIdOfSession(session);
  std::string answer;
  ASSERT_TRUE(run.AttachUntil(session, R"({"agentId":")" + agent + R"(","pollIntervalMs":1000})", answer))
      << answer << run.Daemon().Text();
  // The status is reported after the registration, so seeing it shows that the server has accepted
  // the agent.
  EXPECT_TRUE(server.WaitFor(
      [&](const test_server::ServerRecords& r) { return HasInvocation(r, "AgentStatusChanged", agent); },
      std::chrono::seconds(20)));

  server.InvokeClient("SendInput", {R"({"agent_id":")" + agent + R"(","text":"unnamed"})"});
  EXPECT_TRUE(run.Daemon().WaitForLine("SendInput dropped: attached agent " + agent +
                                       " takes only input with a dispatch id (attached_input_without_dispatch)"))
      << run.Daemon().Text();
  // Nothing was held for the plug-in.
  const std::string poll = R"({"agentId":")" + agent + R"(","processKey":"4242:tty1","idle":true})";
  // An empty body is the answer for an agent that is attached but has no input waiting; an ended
  // one would get `gone`.
  EXPECT_EQ(Body(Exchange(run.Socket(), Post("/next", poll))), "");
  // Looks for the agent's id, so the steering probe sent earlier does not count.
  EXPECT_FALSE(HasInvocation(server.Records(), "ConfirmInputHandover", agent));
}

// The invocation ids of the hand-over questions the server got for
// `dispatch`.
std::vector<std::string> HandoverQuestions(const test_server::ServerRecords& records, const std::string& dispatch) {
  std::vector<std::string> ids;
  for (const test_server::ReceivedMessage& received : records.messages) {
    if (received.message.type == signalr::MessageType::kInvocation &&
        received.message.target == "ConfirmInputHandover" && received.record.find(dispatch) != std::string::npos) {
      // An invocation without an id still adds an entry, so the size of the result is the number
      // of questions asked.
      ids.push_back(received.message.invocation_id.value_or(""));
    }
  }
  return ids;
}

// Over 5 s a case: the server answers a hand-over only after the steering
// socket was bound anew, or steering switched off.
TEST_F(SteeringDaemonTest, AHandOverAnsweredAfterTheBindingChangedIsAskedOnceAndAnswersThePlugIn) {
  for (const bool switched_off : {false, true}) {
    SCOPED_TRACE(switched_off ? "switched off" : "bound anew");
    // A directory for each case, so the second daemon finds neither the state nor the sockets of
    // the first.
    const std::filesystem::path root = root_ / (switched_off ? "off" : "rebound");
    test_server::TestHubServer server;
    const std::string dispatch = "5e000000-0000-0000-0000-000000000002";
    // The probe is answered; the question for the dispatch waits for the test.
    server.AnswerInvocations("ConfirmInputHandover", [](const signalr::HubMessage& message) {
      // Returning nullopt leaves the invocation open; the test completes it later by its id.
      return test_server::IsSteeringProbe(message)
                 ? std::optional(test_server::InvocationAnswer{R"({"outcome":"drop"})", {}})
                 : std::nullopt;
    });
    ASSERT_TRUE(server.Start());
    SteeringDaemonRun run(root, server);
    const std::string session = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
    const std::string agent = *ModAgentIds::AgentIdOfSession(session);
    std::string answer;
    ASSERT_TRUE(run.AttachUntil(session, R"({"agentId":")" + agent + R"(","pollIntervalMs":1000})", answer))
        << answer << run.Daemon().Text();
    server.InvokeClient("SendInput",
                        {R"({"agent_id":")" + agent + R"(","text":"hello","dispatch_id":")" + dispatch + R"("})"});
    const std::string poll = R"({"agentId":")" + agent + R"(","processKey":"4242:tty1","idle":true})";
    // The plug-in's poll, until it holds the server's question.
    std::future<std::string> pending;
    ASSERT_TRUE(testing_support::WaitUntil([&] {
      // std::launch::async is needed: a deferred call would send nothing until get(), and the
      // server would never see the question.
      pending = std::async(std::launch::async, [&] { return Exchange(run.Socket(), Post("/next", poll)); });
      // A poll that came before the input returns empty and asks nothing, so after two seconds
      // without a question another poll is made.
      if (server.WaitFor([&](const test_server::ServerRecords& r) { return !HandoverQuestions(r, dispatch).empty(); },
                         std::chrono::seconds(2))) {
        return true;
      }
      // Waits for the poll to end before the next one starts, so that no two of them are open
      // together.
      pending.get();
      return false;
    })) << run.Daemon().Text();

    if (switched_off) {
      testing_support::BlockingControlClient client((root / "daemons" / "steer.sock").string());
      ASSERT_TRUE(client.Send(FrameType::kSteeringSet, "off"));
      // Reading the acknowledgement makes sure that steering is off before the server answers the
      // question.
      ASSERT_TRUE(client.Read());
    } else {
      ASSERT_TRUE(std::filesystem::remove(run.Socket()));
      ASSERT_TRUE(run.Daemon().WaitForLine("Steering socket file " + run.Socket() + " is gone; binding it again"))
          << run.Daemon().Text();
      // A poll on the new binding (once it listens) while the question is
      // open asks nothing.
      std::string second;
      // The file is gone for a while until the daemon has bound it again; a failed connect is the
      // one result that is retried.
      ASSERT_TRUE(testing_support::WaitUntil([&] {
        second = Exchange(run.Socket(), Post("/next", poll));
        return second != "(no connect)";
      }));
      EXPECT_EQ(Body(second), "");
    }
    const std::vector<std::string> asked = HandoverQuestions(server.Records(), dispatch);
    // One question, although a second poll came in the rebound case. Its id is needed for the
    // answer below.
    ASSERT_EQ(asked.size(), 1u);
    // In the SignalR protocol type 3 is a completion, matched to its call by invocationId.
    test_server::SendRawRecord(server,
                               R"({"type":3,"invocationId":")" + asked[0] + R"(","result":{"outcome":"handed_over"}})");

    // The plug-in's request is answered: with the input while the session is
    // still attached, with the end of the attachment once steering is off.
    const std::string first = Body(pending.get());
    if (switched_off) {
      // The start of the body is enough here; which reason follows is not fixed by this test.
      EXPECT_TRUE(first.starts_with(R"({"gone":")")) << first << run.Daemon().Text();
      // The server has just confirmed the hand-over, but the plug-in does not get the input. The
      // rejection tells the server so; otherwise it would count the input as delivered.
      EXPECT_TRUE(server.WaitFor(
          [&](const test_server::ServerRecords& r) { return HasInvocation(r, "SendInputRejected", dispatch); },
          std::chrono::seconds(20)))
          << run.Daemon().Text();
    } else {
      // The waiting request came in over the old binding and still gets its answer there after the
      // socket file was replaced.
      EXPECT_EQ(first, R"({"dispatchId":")" + dispatch + R"(","text":"hello"})") << run.Daemon().Text();
      // Once given out, the input is not offered again, and the count below shows that it was not
      // asked about again either.
      EXPECT_EQ(Body(Exchange(run.Socket(), Post("/next", poll))), "");
    }
    EXPECT_EQ(HandoverQuestions(server.Records(), dispatch).size(), 1u);
  }
}

TEST_F(SteeringDaemonTest, AProbeAnsweredWithNoOutcomeRefusesAttachingAsUnsupported) {
  test_server::TestHubServer server;
  server.AnswerInvocations("ConfirmInputHandover", [](const signalr::HubMessage&) {
    // The probe is answered, but without an outcome. That counts as a server that takes no
    // attached agents and not as one that cannot be reached.
    return std::optional(test_server::InvocationAnswer{"null", {}});
  });
  ASSERT_TRUE(server.Start());
  SteeringDaemonRun run(root_, server);
  const std::string session = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  const std::string agent = *ModAgentIds::AgentIdOfSession(session);
  std::string answer;
  // Retry is true, so the plug-in may ask again later.
  EXPECT_TRUE(run.AttachUntil(session, R"({"refused":"steering_unsupported","retry":true})", answer))
      << answer << run.Daemon().Text();
  EXPECT_TRUE(run.Daemon().WaitForLine("Attached agent " + agent + " refused by the server: steering_unsupported"))
      << run.Daemon().Text();
  EXPECT_TRUE(run.Daemon().WaitForLine("The server takes no attached agents")) << run.Daemon().Text();
  // The refusal comes from the probe alone, so no registration may have been sent.
  EXPECT_FALSE(HasInvocation(server.Records(), "AgentRegisteredAcked", agent));
}

}  // namespace
}  // namespace steering_daemon_test
}  // namespace drav
