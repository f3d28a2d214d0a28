/*
 * Exercises the control socket file and the responder that answers on it while the daemon is still
 * starting. The tests bind a LocalControlSocket in a scratch directory and pass its listener to
 * StartingLocalControl, which accepts connections, reads one request each and replies that the
 * daemon is starting, or passes the connection on after a hand-over. Plain blocking client sockets
 * and the responder mostly share one thread, so the responder advances only while a test polls the
 * io_context. Time limits run on a manual clock, whose waiter count also tells a test how far the
 * responder has got.
 */
#include "daemon/control/starting_local_control.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/control/frame_io.h"
#include "daemon/control/control_connection.h"
#include "daemon/control/local_control_socket.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tests/core/async/await_in_test.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;

class StartingLocalControlTest : public testing_support::ScratchDirTest {
 protected:
  std::string SocketPath() const { return (root_ / "box.sock").string(); }
};

// Sends one frame and reads one reply frame.
asio::awaitable<LocalFrame> Exchange(std::string path, LocalFrame request) {
  // Path and request are parameters by value, so the coroutine frame owns them across each
  // suspension.
  stream_protocol::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(stream_protocol::endpoint(path), asio::use_awaitable);
  (co_await FrameIo::Write(socket, request)).value();
  auto reply = co_await FrameIo::Read(socket);
  // The first value() throws if the read failed, the second if the stream ended without a frame;
  // either way the caller sees a failed exchange instead of an empty reply.
  co_return reply.value().value();
}

TEST_F(StartingLocalControlTest, BindReplacesAStaleFileOnceWithAnOwnerOnlySocket) {
  // The stale entry is an ordinary file, not a socket, so Bind has to replace whatever occupies
  // the path.
  std::ofstream(SocketPath()) << "left by a crashed daemon";
  LocalControlSocket socket(SocketPath());
  auto first = socket.Bind();
  ASSERT_TRUE(first.has_value());
  auto second = socket.Bind();
  ASSERT_TRUE(second.has_value());
  // A repeated Bind hands back the listener that already exists. Binding anew would replace the
  // file under a listener that may already be in use.
  EXPECT_EQ(*first, *second);
  struct stat st {};
  ASSERT_EQ(::stat(SocketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  socket.Dispose();
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));
}

TEST_F(StartingLocalControlTest, DisposeLeavesASuccessorsSocketFile) {
  LocalControlSocket ours(SocketPath());
  ASSERT_TRUE(ours.Bind().has_value());
  // The second Bind takes over the path while the first socket is still open, so from here on the
  // file belongs to the successor.
  LocalControlSocket successor(SocketPath());
  ASSERT_TRUE(successor.Bind().has_value());
  // The path alone doesn't show whose file it is. If Dispose removed it regardless, clients could
  // no longer reach the successor.
  ours.Dispose();
  EXPECT_TRUE(std::filesystem::exists(SocketPath()));
  successor.Dispose();
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));
}

TEST_F(StartingLocalControlTest, AnswersEveryRequestAtOnceWhileStarting) {
  asio::io_context io;
  LocalControlSocket socket(SocketPath());
  auto listener = socket.Bind();
  ASSERT_TRUE(listener.has_value());
  CancelSource stopping;
  StartingLocalControl responder(io.get_executor(), {"1.2.3", "box", "0123456789abcdef0123456789abcdef"},
                                 Logger("test"));
  ASSERT_TRUE(responder.Start(*listener, stopping.Token()).has_value());

  const auto hello = FrameType::kHello;
  const auto text = [](FrameType type, std::string payload) { return LocalFrame::Text(type, std::move(payload)); };
  struct Case {
    const char* label;
    LocalFrame request;
    LocalFrame reply;
  };
  // The responder runs inside the test process, so the pid it reports is the test's own. The reply
  // is compared as a whole, which fixes the field order as well as the values.
  const std::string starting_reply =
      R"({"protocol_version":1,"daemon_version":"1.2.3","daemon_name":"box","capabilities":[],"pid":)" +
      std::to_string(::getpid()) + R"(,"instance_id":"0123456789abcdef0123456789abcdef","starting":true})";
  // Only a hello that announces accepts_starting gets a hello reply. The other requests, even a
  // hello that isn't valid JSON, get the same error text at once, without waiting for start-up to
  // finish.
  const Case cases[] = {
      {"starting hello", text(hello, R"({"client_name":"drav","accepts_starting":true})"),
       text(FrameType::kHelloReply, starting_reply)},
      {"spawn", LocalFrame::Raw(FrameType::kSpawn, "{}"),
       LocalFrame::Error("the daemon is starting; try again in a moment")},
      {"resume", text(FrameType::kAgentResume, "{}"),
       LocalFrame::Error("the daemon is starting; try again in a moment")},
      // A hello without the announcement, and any other request, is not
      // held for the control server either.
      {"plain hello", text(hello, R"({"client_name":"drav"})"),
       LocalFrame::Error("the daemon is starting; try again in a moment")},
      {"malformed hello", text(hello, "{not json"), LocalFrame::Error("the daemon is starting; try again in a moment")},
      {"attach", text(FrameType::kAttachWithRuntime, "{}"),
       LocalFrame::Error("the daemon is starting; try again in a moment")},
  };
  for (const auto& c : cases) {
    auto reply = testing_support::AwaitInTest(io, Exchange(SocketPath(), c.request));
    ASSERT_TRUE(reply) << c.label;
    EXPECT_EQ(*reply, c.reply) << c.label;
  }

  stopping.Cancel();
}

// A responder on a manual clock, with plain blocking client sockets; the
// test runs the loop while it waits.
class RespondingTest : public StartingLocalControlTest {
 protected:
  void SetUp() override {
    StartingLocalControlTest::SetUp();
    socket_.emplace(SocketPath());
    auto listener = socket_->Bind();
    ASSERT_TRUE(listener.has_value());
    ASSERT_TRUE(responder_.Start(*listener, stopping_.Token()).has_value());
  }
  void TearDown() override {
    // Cancelling only requests the stop; the poll lets the responder's coroutines act on it while
    // the socket, clock and responder still exist.
    stopping_.Cancel();
    io_.poll();
    StartingLocalControlTest::TearDown();
  }

  // Runs the loop until `condition` holds.
  bool Until(const std::function<bool()>& condition) {
    // Each attempt runs the handlers that are ready and then tests the condition. It returns false
    // if the condition doesn't hold within WaitUntil's time limit.
    return testing_support::WaitUntil([&] {
      io_.poll();
      return condition();
    });
  }

  // A connect on a Unix stream socket completes once the connection is in the listener's backlog,
  // so this returns without the loop having accepted anything.
  int Connect() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ConnectFd(fd), 0);
    return fd;
  }
  int ConnectFd(int fd) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, SocketPath().c_str());
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  }
  static void Send(int fd, std::string_view bytes) {
    // The send blocks when the socket buffer is full, so anything large must be sent from another
    // thread while this one polls. MSG_NOSIGNAL turns a closed peer into an error instead of a
    // SIGPIPE that would end the test process.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // True once the server closed `fd` (everything it wrote is read first).
  static bool ClosedByServer(int fd, std::string* received = nullptr) {
    char buffer[4096];
    for (;;) {
      // Reading without waiting gives three results: data is collected and the loop goes on, zero
      // or a real error means closed, and EAGAIN means the connection is still open with nothing
      // to read now.
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n > 0) {
        if (received) received->append(buffer, static_cast<size_t>(n));
        continue;
      }
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }
  // Builds a header alone, so a test can declare a payload length that it never sends in full.
  static std::string Header(uint8_t type, uint32_t length) {
    const auto header = FrameCodec::Header(static_cast<FrameType>(type), static_cast<int32_t>(length));
    return std::string(header.begin(), header.end());
  }
  static std::string Encode(FrameType type, std::string text) {
    return FrameCodec::EncodeFrame(LocalFrame::Text(type, std::move(text))).value();
  }

  asio::io_context io_;
  // Declared ahead of the responder, which is constructed with it and has to be destroyed first.
  testing_support::ManualClock clock_;
  std::optional<LocalControlSocket> socket_;
  CancelSource stopping_;
  StartingLocalControl responder_{io_.get_executor(), {"1.2.3", "box", "0123456789abcdef0123456789abcdef"},
                                  Logger("test"), clock_};
};

TEST_F(RespondingTest, AClientThatStallsMidFrameIsDroppedAtTheReadLimit) {
  const std::string status = std::string(1, '\x1e');
  const std::string cases[] = {
      "",                                  // connected, never wrote
      Header(30, 100).substr(0, 3),        // half a header
      Header(30, 100) + "0123456789",      // a tenth of the payload
  };
  for (const auto& sent : cases) {
    const int fd = Connect();
    if (!sent.empty()) Send(fd, sent);
    // A waiter on the clock shows that the connection was accepted and its read limit is running.
    // Advancing the clock any earlier would not count against that limit.
    ASSERT_TRUE(Until([&] { return clock_.WaiterCount() >= 1; })) << sent.size();
    io_.poll();
    // The connection must still be open just before the limit; otherwise the close seen afterwards
    // would prove nothing about the time-out.
    EXPECT_FALSE(ClosedByServer(fd)) << sent.size();
    clock_.Advance(StartingLocalControl::kFrameReadLimit);
    EXPECT_TRUE(Until([&] { return ClosedByServer(fd); })) << sent.size();
    // The dropped connection must leave no timer behind, or the next case would take it for its
    // own.
    EXPECT_TRUE(Until([&] { return clock_.WaiterCount() == 0; })) << sent.size();
    ::close(fd);
  }
}

// A connection accepted while the daemon started whose request arrives once
// the control server took over is served by the control server.
TEST_F(RespondingTest, ARequestReadAfterTheHandOverIsServedByTheControlServer) {
  const int early = Connect();
  // The waiter proves that the responder holds this connection before the hand-over starts, rather
  // than it still sitting in the backlog.
  ASSERT_TRUE(Until([&] { return clock_.WaiterCount() >= 1; }));
  // Stands in for the control server: it echoes the request's frame type with its number in the
  // text, so the reply shows both who served the request and that the frame arrived intact.
  ControlDispatch dispatch = [](LocalFrame frame, std::shared_ptr<ControlConnection> connection,
                                CancelToken) -> asio::awaitable<void> {
    const LocalFrame reply = LocalFrame::Text(frame.type, "served " + std::to_string(static_cast<int>(frame.type)));
    (co_await FrameIo::Write(connection->socket, reply)).value();
  };
  bool handed = false;
  asio::co_spawn(io_, responder_.HandOverAsync(dispatch), [&](std::exception_ptr) { handed = true; });
  // The hand-over has to complete although the early client hasn't sent a byte yet; an idle
  // connection must not hold it up.
  ASSERT_TRUE(Until([&] { return handed; }));

  Send(early, Encode(FrameType::kAttachWithRuntime, "{}"));
  std::string reply;
  ASSERT_TRUE(Until([&] { return ClosedByServer(early, &reply); }));
  EXPECT_EQ(reply, Encode(FrameType::kAttachWithRuntime, "served 30"));
  ::close(early);
}

TEST_F(RespondingTest, APayloadIsKeptOnlyAsItArrives) {
  // Headers declaring the largest frame, with a few bytes behind them.
  constexpr size_t kClients = 20;
  std::vector<int> clients;
  for (size_t i = 0; i < kClients; ++i) {
    clients.push_back(Connect());
    // Each client declares the maximum payload but sends only five bytes of it.
    Send(clients.back(), Header(15, FrameCodec::kMaxPayload) + "{\"x\":");
    // Accepted before the next one: the backlog is short.
    ASSERT_TRUE(Until([&] { return clock_.WaiterCount() == i + 1; })) << i;
  }
  ASSERT_TRUE(Until([&] { return responder_.PayloadBytesReserved() > 0; }));
  io_.poll();
  // The bound is 20 × 65,536 = 1,310,720 bytes, 64 KiB for each client, so memory follows the
  // bytes received and not the declared lengths.
  EXPECT_LE(responder_.PayloadBytesReserved(), kClients * 64 * 1024);
  for (int fd : clients) ::close(fd);
  EXPECT_TRUE(Until([&] { return responder_.PayloadBytesReserved() == 0; }));

  // A large frame still arrives whole, however it is cut.
  std::string hello = R"({"client_name":"drav","accepts_starting":true})";
  // Trailing spaces are valid after a JSON document, so the hello keeps its meaning while growing
  // by 1 MiB, well past a single 64 KiB step.
  hello.append(1024 * 1024, ' ');
  const int fd = Connect();
  // The writer needs its own thread: its blocking sends finish only as the responder drains the
  // socket, which happens while this thread polls. Pieces of 7,777 bytes make about 135 sends,
  // with cuts that don't line up with the 64 KiB steps.
  std::thread writer([&] {
    const std::string bytes = Encode(FrameType::kHello, hello);
    for (size_t at = 0; at < bytes.size(); at += 7777) Send(fd, std::string_view(bytes).substr(at, 7777));
  });
  std::string reply;
  EXPECT_TRUE(Until([&] { return ClosedByServer(fd, &reply); }));
  writer.join();
  ::close(fd);
  ASSERT_GT(reply.size(), FrameCodec::kHeaderSize);
  EXPECT_EQ(static_cast<uint8_t>(reply[0]), static_cast<uint8_t>(FrameType::kHelloReply));
  EXPECT_NE(reply.find("\"starting\":true"), std::string::npos);
}

// Descriptors are used up in this process (its limit lowered for the test,
// then restored) while a client waits in the backlog.
TEST_F(RespondingTest, AcceptingResumesOnceDescriptorsAreFreeAgain) {
  // The client's descriptor is created up front, since none can be opened once the limit is
  // reached; connecting it later needs no new one.
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  int open_now = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++open_now;
    ::closedir(dir);
  }
  rlimit lowered = original;
  // The count also includes the two dot entries and the directory's own descriptor, so it is only
  // approximate. The 64 on top leaves some room, and the minimum keeps the soft limit from being
  // raised.
  lowered.rlim_cur = std::min<rlim_t>(original.rlim_cur, static_cast<rlim_t>(open_now + 64));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> fillers;
  // Duplicates one descriptor until the process has none left. The failing call ends the loop, so
  // errno still holds its reason on the next line.
  for (int fd; (fd = ::fcntl(client, F_DUPFD_CLOEXEC, 0)) >= 0;) fillers.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  ASSERT_EQ(ConnectFd(client), 0);
  // The accept failed and the loop waits to try again.
  const bool retrying = Until([&] { return clock_.WaiterCount() == 1; });
  // Descriptors and limit are restored before the result is asserted, so that a failure here
  // doesn't leave the later tests in this process without descriptors.
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  ASSERT_TRUE(retrying);
  // Only the manual clock ends the retry delay. The client has stayed in the backlog throughout
  // and is accepted without connecting again.
  clock_.Advance(StartingLocalControl::kAcceptRetryDelay);

  Send(client, Encode(FrameType::kHello, R"({"accepts_starting":true})"));
  std::string reply;
  EXPECT_TRUE(Until([&] { return ClosedByServer(client, &reply); }));
  ::close(client);
  ASSERT_GT(reply.size(), FrameCodec::kHeaderSize);
  EXPECT_EQ(static_cast<uint8_t>(reply[0]), static_cast<uint8_t>(FrameType::kHelloReply));
}

TEST(StartingReplyRuleTest, AcceptsStarting) {
  struct Case {
    const char* text;
    bool accepts;
  };
  // Only a literal true in valid JSON counts. Empty or broken text, a missing field, false and
  // null all read as no, and unknown fields beside it do no harm.
  const Case cases[] = {
      {"", false},
      {"{", false},
      {"{}", false},
      {R"({"accepts_starting":false})", false},
      {R"({"accepts_starting":null})", false},
      {R"({"accepts_starting":true})", true},
      {R"({"client_name":"x","accepts_starting":true,"extra":[1]})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(StartingLocalControl::AcceptsStarting(c.text), c.accepts) << c.text;
}

}  // namespace
}  // namespace drav
