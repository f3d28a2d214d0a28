/*
 * Drives a LocalControlServer through a real Unix socket in a scratch directory, with client and
 * server sharing one io_context on the test's thread. A test calls Start, which only queues the
 * server's run; the loop turns while Send, Ask or RunUntil wait. Send opens a connection for its
 * bytes, half-closes it and collects reply frames until the server closes, so one call is one
 * whole connection. The restart and resume doubles hold the answers a test sets and record what
 * the server asked of them. TearDown cancels, stops and waits for the run before the fixture's
 * members go away.
 */
#include "daemon/control/local_control_server.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/async/spawn.h"
#include "core/control/control_json.h"
#include "core/control/frame_io.h"
#include "daemon/control/control_connection.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/captured_log.h"
#include "tests/support/control_server_doubles.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/test_task.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;

using testing_support::FakeRestart;
using testing_support::FakeResumer;

// Writes `bytes` as they are, then reads every reply frame until the server
// closes the connection.
asio::awaitable<std::vector<LocalFrame>> SendBytes(std::string path, std::string bytes) {
  // The socket belongs to this coroutine, so it closes when the coroutine returns and no
  // connection outlives the call.
  stream_protocol::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(stream_protocol::endpoint(path), asio::use_awaitable);
  // With no bytes the client connects and half-closes without sending anything, which is the quiet
  // end one test needs.
  if (!bytes.empty()) co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
  // Nothing more comes: a truncated frame stays truncated.
  socket.shutdown(stream_protocol::socket::shutdown_send);
  std::vector<LocalFrame> replies;
  for (;;) {
    auto frame = co_await FrameIo::Read(socket);
    // A read error and a clean end both stop the loop; the caller sees only the frames that came
    // before.
    if (!frame || !*frame) break;
    replies.push_back(std::move(**frame));
  }
  co_return replies;
}

// Builds a frame from a bare type byte, so a test can send values that no FrameType names. The
// header is the type byte and a four-byte length, high byte first: Raw(3, "typed") is 03 00 00 00
// 05 and then the five letters.
std::string Raw(uint8_t type, std::string_view payload) {
  const auto header = FrameCodec::Header(static_cast<FrameType>(type), static_cast<int32_t>(payload.size()));
  return std::string(header.begin(), header.end()) + std::string(payload);
}

// Takes the encoded value without checking for an error, so the frame passed in must be one that
// can be encoded.
std::string Encoded(const LocalFrame& frame) { return FrameCodec::EncodeFrame(frame).value(); }

class LocalControlServerTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    // The base runs first because the socket path is built from its root_.
    ScratchDirTest::SetUp();
    socket_ = std::make_unique<LocalControlSocket>((root_ / "box.sock").string());
  }

  // A test that never called Start has no server and skips to the base. Otherwise the run must
  // have ended before the members are destroyed, since its completion handler writes run_ended_
  // through this.
  void TearDown() override {
    if (server_) {
      stopping_.Cancel();
      (void)testing_support::AwaitInTest(io_, [](LocalControlServer& s) -> asio::awaitable<int> {
        // The server comes in as a parameter, not a capture: a coroutine frame keeps its
        // parameters, while captures live in the lambda object.
        co_await s.StopAsync();
        co_return 0;
      }(*server_));
      // StopAsync returning is not taken as the end of RunAsync; the flag is set only by the
      // completion handler, which needs the loop to turn.
      testing_support::WaitUntil(
          io_, [this] { return run_ended_; }, std::chrono::seconds(2));
      EXPECT_TRUE(run_ended_);
    }
    ScratchDirTest::TearDown();
  }

  // Call it once per test: a second call would destroy the server whose RunAsync is still going.
  // use_manual_clock_ is read here, so a test that wants the manual clock sets it first. A null
  // starting means there is no responder to take the socket from.
  void Start(ControlRoutes routes = {}, bool recording = false, StartingLocalControl* starting = nullptr) {
    LocalControlServer::Options options;
    options.identity = {"1.2.3", "box", "0123456789abcdef0123456789abcdef", recording};
    options.routes = std::move(routes);
    server_ = std::make_unique<LocalControlServer>(
        io_.get_executor(), *socket_, starting, std::move(options), restart_, resumer_,
        Logger("drav.Control.LocalControlServer"),
        use_manual_clock_ ? static_cast<const Clock&>(manual_clock_) : SystemClock());
    asio::co_spawn(io_, server_->RunAsync(stopping_.Token()), [this](std::exception_ptr failure) {
      // Set before the exception is looked at, so TearDown's wait ends for a run that threw as
      // well.
      run_ended_ = true;
      testing_support::FailTestOnException{"control server"}(failure);
    });
  }

  std::vector<LocalFrame> Send(std::string bytes) {
    auto replies = testing_support::AwaitInTest(io_, SendBytes(socket_->Path(), std::move(bytes)));
    // An exchange that does not finish fails here and yields an empty list, so a test expecting no
    // replies cannot pass on a hang.
    EXPECT_TRUE(replies);
    return replies.value_or(std::vector<LocalFrame>{});
  }
  std::vector<LocalFrame> Send(const LocalFrame& frame) { return Send(Encoded(frame)); }

  // The reply of a one-frame exchange.
  LocalFrame Ask(const LocalFrame& frame) {
    auto replies = Send(frame);
    EXPECT_EQ(replies.size(), 1u) << frame.ToString();
    // An empty frame stands in for a missing reply, so the caller's own checks can go on and fail
    // without reading past the list.
    return replies.empty() ? LocalFrame{} : replies.front();
  }

  // Runs the loop until `done` holds (at most about ten seconds).
  bool RunUntil(const std::function<bool()>& done) {
    return testing_support::WaitUntil(io_, done, std::chrono::seconds(10));
  }

  // Members are destroyed in reverse order, so server_ goes before the doubles, the socket, the
  // loop and the clock it was given. Keep it declared after them.
  testing_support::ManualClock manual_clock_;
  bool use_manual_clock_ = false;
  asio::io_context io_;
  std::unique_ptr<LocalControlSocket> socket_;
  CancelSource stopping_;
  FakeRestart restart_;
  FakeResumer resumer_;
  std::unique_ptr<LocalControlServer> server_;
  bool run_ended_ = false;
};

TEST_F(LocalControlServerTest, EveryRequestReachesItsOwnRowAndNothingElseIsServed) {
  // Every request not owned by the server itself gets a row naming its type.
  ControlRoutes routes;
  // Counts the rows added, so that a new request type makes the test fail until someone decides
  // who serves it.
  int others = 0;
  for (int value = 0; value < 256; ++value) {
    const auto type = static_cast<FrameType>(value);
    if (!IsFrameType(static_cast<uint8_t>(value)) || !IsRequestFrame(type)) continue;
    if (type == FrameType::kHello || type == FrameType::kRestart || type == FrameType::kAgentResume) continue;
    ++others;
    // The row runs long after this loop, so value is captured by copy. The reply's type is
    // arbitrary; its text names the row that ran, and a request landing in the wrong row shows a
    // different number.
    routes.AddText(type, [value](std::string text, std::shared_ptr<ControlConnection> connection,
                                 CancelToken) -> asio::awaitable<void> {
      (void)co_await connection->Write(LocalFrame::Text(FrameType::kAgentList, "row " + std::to_string(value) + ":" + text));
    });
  }
  EXPECT_EQ(others, 33);
  Start(std::move(routes));
  // The 33 rows added above and the three requests the server owns (Hello, Restart, AgentResume)
  // make 36.
  EXPECT_EQ(server_->Routes(), 36u);

  for (int value = 0; value < 256; ++value) {
    const auto type = static_cast<FrameType>(value);
    if (!IsFrameType(static_cast<uint8_t>(value)) || !IsRequestFrame(type)) continue;
    // The first three are answered by the server itself. StopV2 is left out because its payload is
    // parsed before the row runs, and "x" would not parse.
    if (type == FrameType::kHello || type == FrameType::kRestart || type == FrameType::kAgentResume ||
        type == FrameType::kStopV2) {
      continue;
    }
    // The expected text below is taken from the decoded frame, not from "x", so the check holds
    // whether or not a type keeps its payload in text.
    auto decoded = FrameCodec::Decode(static_cast<uint8_t>(value), "x");
    ASSERT_TRUE(decoded);
    const LocalFrame reply = Ask(*decoded);
    EXPECT_EQ(reply.text, "row " + std::to_string(value) + ":" + decoded->text) << FrameTypeName(value);
  }
  // StopV2 reaches its row once its payload reads.
  const LocalFrame stop = LocalFrame::Raw(FrameType::kStopV2, FrameCodec::BuildStopV2({"agent-1", true}));
  EXPECT_EQ(Ask(stop).type, FrameType::kAgentList);
}

TEST_F(LocalControlServerTest, RefusesWhatIsNoRequestWithOneErrorFrame) {
  Start();
  const std::string expected = ExpectedRequestText(FrameType::kSpawn);
  // Cuts the name off the end but keeps ", got ", which is six characters. Each case then appends
  // what the server should call its own type: a name such as Stdin, or the bare number where the
  // type has no name.
  const std::string list = expected.substr(0, expected.rfind(", got ") + 6);
  struct Case {
    const char* label;
    std::string bytes;
    std::string text;
  };
  // Start was given no routes, so even a valid Spawn has no row and gets its own refusal. The
  // StopV2 literal is split before "ab" because a hex escape swallows every hex digit after it,
  // and the explicit lengths keep the zero bytes. The last case declares 0x00800001, or 8388609,
  // one more than 8 MiB; the five header bytes alone are enough for the refusal.
  const Case cases[] = {
      {"attached input", Raw(3, "typed"), list + "Stdin"},
      {"fence commit first", Raw(26, "{}"), list + "AdmissionFenceCommit"},
      {"unassigned 9", Raw(9, ""), list + "9"},
      {"unassigned 0", Raw(0, "abc"), list + "0"},
      {"first value past the requests", Raw(43, ""), list + "43"},
      {"a reply type", Raw(75, "{}"), list + "HelloReply"},
      {"truncated StopV2", Raw(10, std::string("\x01\x00\x00\x00\x09" "ab", 7)),
       std::string(LocalControlServer::kMalformedStopV2) + "Frame payload truncated"},
      {"owner not built", Raw(1, ""), "Spawn is not served by this daemon yet"},
      {"declared length over the limit", std::string("\x0f\x00\x80\x00\x01", 5), "frame len 8388609"},
  };
  for (const auto& c : cases) {
    const auto replies = Send(c.bytes);
    ASSERT_EQ(replies.size(), 1u) << c.label;
    EXPECT_EQ(replies[0].type, FrameType::kError) << c.label;
    EXPECT_EQ(replies[0].text, c.text) << c.label;
    // The next connection is served as usual.
    EXPECT_EQ(Ask(LocalFrame::Text(FrameType::kHello, "{}")).type, FrameType::kHelloReply) << c.label;
  }
  // The restart double was never asked, so no refused frame was taken for a restart.
  EXPECT_TRUE(restart_.calls.empty());
}

TEST_F(LocalControlServerTest, QuietEndsAndTruncatedFramesCloseWithoutAReply) {
  testing_support::CapturedLog log;
  Start();
  EXPECT_TRUE(Send(std::string()).empty());  // connects and closes
  // Checked before the truncated frame is sent, because the capture keeps its lines and the next
  // connection does log a fault.
  EXPECT_FALSE(log.Contains("faulted"));
  // The header declares 16 payload bytes and four follow, nine bytes in all. The half-close then
  // ends the stream in the middle of the frame.
  EXPECT_TRUE(Send(std::string("\x0f\x00\x00\x00\x10{\"cl", 9)).empty());
  EXPECT_TRUE(log.Contains("Local control connection faulted: truncated frame payload"));
  EXPECT_EQ(Ask(LocalFrame::Text(FrameType::kHello, "{}")).type, FrameType::kHelloReply);
}

// A client that never completes its first frame is closed at the limit (the
// header declares 8 MiB; three bytes of it came), and until then holds a
// small buffer, not what its header declared.
TEST_F(LocalControlServerTest, AFirstFrameNotCompleteWithinTheLimitClosesTheConnection) {
  testing_support::CapturedLog log;
  // Must come before Start, which picks the clock.
  use_manual_clock_ = true;
  Start();
  // The connect below is synchronous and does not turn the loop, so the server has to have bound
  // its socket by then.
  ASSERT_TRUE(RunUntil([&] { return std::filesystem::exists(socket_->Path()); }));
  stream_protocol::socket client(io_);
  client.connect(stream_protocol::endpoint(socket_->Path()));
  const auto header = FrameCodec::Header(FrameType::kHello, 8 * 1024 * 1024);
  const std::string partial = std::string(header.begin(), header.end()) + "{\"c";
  asio::write(client, asio::buffer(partial));
  // Waiting for a clock waiter as well as the connection matters: time advanced before the server
  // has begun its wait would not count towards the limit.
  ASSERT_TRUE(RunUntil([&] { return server_->Connections() == 1 && manual_clock_.WaiterCount() > 0; }));
  // One second short of the limit the connection must still be there. The poll gives a close that
  // came too early the chance to show; the last second then brings the total to exactly the limit.
  manual_clock_.Advance(LocalControlServer::kFrameReadLimit - std::chrono::seconds(1));
  io_.poll();
  EXPECT_EQ(server_->Connections(), 1u);
  manual_clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(RunUntil([&] { return server_->Connections() == 0; }));
  EXPECT_TRUE(log.Contains("Local control connection faulted: no complete frame within 30 s"));
  // The client finds the connection closed.
  std::array<char, 16> buffer{};
  boost::system::error_code ec;
  client.read_some(asio::buffer(buffer), ec);
  // End of file rather than data: on this path no error frame is sent before the close.
  EXPECT_EQ(ec, asio::error::eof);
  // The next client is served as usual.
  EXPECT_EQ(Ask(LocalFrame::Text(FrameType::kHello, "{}")).type, FrameType::kHelloReply);
}

TEST_F(LocalControlServerTest, HelloAnnouncesTheCapabilitiesAndReadsAnythingAsAHello) {
  testing_support::CapturedLog log;
  // Lets lines logged at debug level reach the capture.
  LoggerFactory::Instance().SetMinimumLevel(LogLevel::kDebug);
  Start();
  for (const char* text : {"not json", "", R"({"client_name":"drav","client_version":"9"})"}) {
    const LocalFrame reply = Ask(LocalFrame::Text(FrameType::kHello, text));
    ASSERT_EQ(reply.type, FrameType::kHelloReply) << text;
    auto hello = ReadControlMessage<HelloReplyDto>(reply.text);
    // Two checks: the outer one that the reply could be read, the inner one that it held a
    // message.
    ASSERT_TRUE(hello && *hello) << reply.text;
    EXPECT_EQ((*hello)->protocol_version, 1);
    EXPECT_EQ((*hello)->daemon_name, "box");
    // The server runs inside the test process, so the announced pid is our own.
    EXPECT_EQ((*hello)->pid, ::getpid());
    EXPECT_EQ((*hello)->capabilities->size(), 25u);
    EXPECT_EQ((*hello)->capabilities->back(), "steering-switch/1");
    EXPECT_EQ(reply.text.find("starting"), std::string::npos);
  }
  const auto texts = log.Texts();
  // Three hellos were answered but one line logged: only the third payload names a client.
  ASSERT_EQ(std::count_if(texts.begin(), texts.end(), [](const auto& t) { return t.find("Client hello") != std::string::npos; }), 1);
  EXPECT_TRUE(log.Contains("Client hello: drav 9"));

  // Recording appends its two entries after the 25 base ones, so the last base entry stays at
  // index 24 and the new ones take 25 and 26.
  const auto recording = LocalControlCapabilities::Advertised(true);
  ASSERT_EQ(recording.size(), 27u);
  EXPECT_EQ(recording[24], "steering-switch/1");
  EXPECT_EQ(recording[25], "recording/1");
  EXPECT_EQ(recording[26], "recording-terminal/1");
  EXPECT_EQ(LocalControlCapabilities::Base().front(), "consent/1");
}

TEST_F(LocalControlServerTest, RestartModesAndResults) {
  Start();
  using R = RestartEvaluation;
  struct Case {
    const char* mode;
    bool busy;
    R answer;
    FrameType type;
    std::string text;
    // The three flags follow the mode: force sets the first, turn-boundary the second, when-idle
    // the third, and now sets none.
    std::optional<std::array<bool, 3>> call;  // none: the coordinator is not asked
  };
  // Busy is the server's concern only for now: that case is refused without a call, while force
  // and turn-boundary reach the coordinator on a busy daemon. Modes are matched exactly, so
  // "Force" is refused like "later". The cast 7 is a result the server has no text for.
  const Case cases[] = {
      {"now", true, R::kUnderWay, FrameType::kError, std::string(LocalControlServer::kRestartBusy), std::nullopt},
      {"now", false, R::kUnderWay, FrameType::kRestartAck, "restarting", std::array{false, false, false}},
      {"force", true, R::kUnderWay, FrameType::kRestartAck, "restarting", std::array{true, false, false}},
      {"turn-boundary", true, R::kQueued, FrameType::kRestartAck, "queued", std::array{false, true, false}},
      {"when-idle", false, R::kStartFailed, FrameType::kError, "restart failed to start; the daemon will retry",
       std::array{false, false, true}},
      {"now", false, R::kForegroundOnly, FrameType::kError, "foreground daemon \u2014 exit and restart it manually",
       std::array{false, false, false}},
      // A payload that names no mode is refused before the coordinator is asked.
      {"later", false, R::kUnderWay, FrameType::kError,
       "restart takes force, now, turn-boundary or when-idle, not 'later'", std::nullopt},
      {"", false, R::kUnderWay, FrameType::kError, "restart takes force, now, turn-boundary or when-idle, not ''",
       std::nullopt},
      {"Force", true, R::kUnderWay, FrameType::kError,
       "restart takes force, now, turn-boundary or when-idle, not 'Force'", std::nullopt},
      {"force", false, static_cast<R>(7), FrameType::kError, "unknown restart result", std::array{true, false, false}},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so one recorded call means one call from this case.
    restart_.calls.clear();
    restart_.busy = c.busy;
    restart_.answer = c.answer;
    const LocalFrame reply = Ask(LocalFrame::Text(FrameType::kRestart, c.mode));
    EXPECT_EQ(reply.type, c.type) << c.mode;
    EXPECT_EQ(reply.text, c.text) << c.mode;
    if (c.call) {
      ASSERT_EQ(restart_.calls.size(), 1u) << c.mode;
      EXPECT_EQ(restart_.calls[0], *c.call) << c.mode;
    } else {
      EXPECT_TRUE(restart_.calls.empty()) << c.mode;
    }
  }
  // The table compares the reply with the constant itself and would accept any wording; this pins
  // the text.
  EXPECT_EQ(std::string(LocalControlServer::kRestartBusy),
            "daemon busy \u2014 an eval, a launch in admission or a flow participant mid-round; use --when-idle or "
            "--force");
}

TEST_F(LocalControlServerTest, AgentResumeAnswersOrReportsTheLedger) {
  testing_support::CapturedLog log;
  Start();
  LocalFrame reply = Ask(LocalFrame::Text(FrameType::kAgentResume, "agent-7"));
  EXPECT_EQ(reply, LocalFrame::Text(FrameType::kAgentResumeAck, "resuming"));
  // The whole payload is the agent's id, handed on unchanged.
  EXPECT_EQ(resumer_.asked, std::vector<std::string>{"agent-7"});

  // This error comes from an errno, and the client is told: a fixed prefix, then the message, the
  // quoted path and the system's text for EACCES.
  resumer_.answer = Error::FromErrno(EACCES, "Could not write the resume ledger", "/state/resume.json");
  reply = Ask(LocalFrame::Text(FrameType::kAgentResume, "agent-7"));
  EXPECT_EQ(reply.type, FrameType::kError);
  EXPECT_EQ(reply.text, "the resume ledger could not be written: Could not write the resume ledger "
                        "'/state/resume.json': Permission denied");

  // Any other failure is the dispatcher's to log; the client sees the end.
  resumer_.answer = Error::Make(ErrorReason::kInvalid, "bad state");
  // Send, not Ask, because Ask would fail on a connection that closes without a reply.
  EXPECT_TRUE(Send(LocalFrame::Text(FrameType::kAgentResume, "agent-7")).empty());
  EXPECT_TRUE(log.Contains("Local control connection faulted: bad state"));
}

TEST_F(LocalControlServerTest, TakesTheSocketOverFromTheStartingResponder) {
  // The listener is bound before any server exists, so the responder can answer on the path the
  // server later serves.
  auto listener = socket_->Bind();
  ASSERT_TRUE(listener);
  CancelSource host_stopping;
  StartingLocalControl responder(io_.get_executor(), {"1.2.3", "box", "0123456789abcdef0123456789abcdef"},
                                 Logger("test"));
  ASSERT_TRUE(responder.Start(*listener, host_stopping.Token()));
  // While the daemon starts, a hello is answered at once.
  std::optional<std::vector<LocalFrame>> early;
  // The exception is not looked at: on failure co_spawn hands over an empty list, which the size
  // check below rejects.
  asio::co_spawn(io_, SendBytes(socket_->Path(), Encoded(LocalFrame::Text(FrameType::kHello, "{}"))),
                 [&](std::exception_ptr, std::vector<LocalFrame> replies) { early = std::move(replies); });
  testing_support::WaitUntil(
      io_, [&] { return early.has_value(); }, std::chrono::seconds(10));
  ASSERT_TRUE(early);
  ASSERT_EQ(early->size(), 1u);
  EXPECT_EQ((*early)[0], LocalFrame::Error(std::string(StartingLocalControl::kStartingRefusal)));

  // Passing the responder is what lets the server take over; the same client request to the same
  // path now gets a HelloReply instead of the refusal.
  Start({}, /*recording=*/true, &responder);
  const LocalFrame reply = Ask(LocalFrame::Text(FrameType::kHello, "{}"));
  ASSERT_EQ(reply.type, FrameType::kHelloReply);
  // The closing bracket in the searched text shows that this capability is the last of the list.
  EXPECT_NE(reply.text.find("\"recording-terminal/1\"]"), std::string::npos) << reply.text;
  host_stopping.Cancel();
}

}  // namespace
}  // namespace drav
