#include "core/http/websocket_opener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>

#include "tests/support/http_test_server.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_task.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::ReceivedRequest;
using testing::RunOn;
using testing::TestResponse;
using testing_support::ManualClock;
using testing_support::WaitUntil;

const auto kOpenerNow = std::chrono::system_clock::from_time_t(1'700'000'000);

struct Opened {
  Result<std::unique_ptr<WebSocketConnection>> connection;
  std::vector<std::string> reports;
};

Opened Open(boost::asio::io_context& io, const Clock& clock, const std::string& url, std::optional<std::string> token,
            WebSocketOpenOptions options = {}) {
  Opened opened{Error::Cancelled(), {}};
  options.token_provider = [token]() -> boost::asio::awaitable<std::optional<std::string>> { co_return token; };
  opened.connection = RunOn(
      io,
      ConnectWebSocketAsync(url, options, clock, [&](const std::string& line) { opened.reports.push_back(line); }, {}));
  return opened;
}

std::string UrlOf(const HttpTestServer& server, const std::string& path = "/hub") {
  return "ws://127.0.0.1:" + std::to_string(server.port()) + path;
}

// A WebSocket open to a test server that echoes its messages.
struct EchoConnection {
  HttpTestServer server{[](const ReceivedRequest&) { return TestResponse{.accept_websocket = true}; }};
  ManualClock clock{kOpenerNow};
  boost::asio::io_context io;
  Opened opened = Open(io, clock, UrlOf(server), std::nullopt);
};

TEST(WebSocketOpenerTest, OpensWithTheUpgradeHeadersAndEchoes) {
  HttpTestServer server([](const ReceivedRequest&) { return TestResponse{.accept_websocket = true}; });
  ManualClock clock(kOpenerNow);
  boost::asio::io_context io;
  WebSocketOpenOptions options;
  options.extra_headers.Add("X-First", "1");
  Opened opened = Open(io, clock, UrlOf(server, "/hub?v=2"), "token-1", options);
  ASSERT_TRUE(opened.connection.has_value()) << opened.connection.error().message;
  auto& socket = **opened.connection;
  ASSERT_TRUE(RunOn(io, socket.WriteTextAsync("hello", {})).has_value());
  auto echoed = RunOn(io, socket.ReadAsync({}));
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->text, "hello");
  RunOn(io, socket.CloseAsync(5s));
  auto request = server.requests().at(0);
  EXPECT_EQ(request.target, "/hub?v=2");
  EXPECT_EQ(request.Header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(request.Header("X-First"), "1");
  EXPECT_EQ(request.Header("X-Requested-With"), "XMLHttpRequest");
  EXPECT_EQ(request.Header("Authorization"), "Bearer token-1");
}

TEST(WebSocketOpenerTest, ReportsARefusedBearerButNotOtherRefusals) {
  for (int status : {401, 403}) {
    HttpTestServer server([&](const ReceivedRequest&) {
      return TestResponse{.status = status, .headers = {{"WWW-Authenticate", R"(Bearer error="invalid_token")"}}};
    });
    ManualClock clock(kOpenerNow);
    boost::asio::io_context io;
    Opened opened = Open(io, clock, UrlOf(server), "opaque");
    ASSERT_TRUE(opened.connection.has_error());
    EXPECT_EQ(opened.connection.error().code, HttpReason::kRequestFailed);
    EXPECT_EQ(opened.connection.error().http_status, status);
    if (status == 401) {
      ASSERT_EQ(opened.reports.size(), 1u);
      EXPECT_EQ(opened.reports[0],
                "401 from GET /hub: server error=invalid_token; bearer is not a readable JWT; "
                "local_now=2023-11-14T22:13:20.0000000+00:00");
    } else {
      EXPECT_TRUE(opened.reports.empty());
    }
  }
}

TEST(WebSocketOpenerTest, AnUnansweredOpenFailsWithTheTimeOutMessage) {
  HttpTestServer server([](const ReceivedRequest&) { return TestResponse{.delay = 60s}; });
  ManualClock clock(kOpenerNow);
  boost::asio::io_context io;
  std::thread advance([&] {
    // The open limit is armed before the first step; 30 s then pass at once.
    if (WaitUntil([&] { return clock.WaiterCount() > 0; })) clock.Advance(30s);
  });
  Opened opened = Open(io, clock, UrlOf(server), std::nullopt);
  advance.join();
  ASSERT_TRUE(opened.connection.has_error());
  EXPECT_EQ(opened.connection.error().code, ErrorReason::kTimeout);
  EXPECT_EQ(opened.connection.error().message, "No answer from 127.0.0.1 within 30s while opening the WebSocket.");
}

// A message over the limit costs no more than the limit, and the stream
// stays in step: the next message arrives whole.
TEST(WebSocketOpenerTest, AMessageOverTheLimitIsDroppedAndTheConnectionSurvives) {
  HttpTestServer server([](const ReceivedRequest&) { return TestResponse{.accept_websocket = true}; });
  ManualClock clock(kOpenerNow);
  boost::asio::io_context io;
  WebSocketOpenOptions options;
  options.max_message_bytes = 1000;
  Opened opened = Open(io, clock, UrlOf(server), std::nullopt, options);
  ASSERT_TRUE(opened.connection.has_value()) << opened.connection.error().message;
  auto& socket = **opened.connection;
  struct Case {
    size_t size;
    bool fits;
  };
  for (Case c : {Case{1000, true}, Case{1001, false}, Case{200'000, false}, Case{5, true}}) {
    SCOPED_TRACE(c.size);
    std::string text(c.size, 'm');
    ASSERT_TRUE(RunOn(io, socket.WriteTextAsync(text, {})).has_value());
    auto echoed = RunOn(io, socket.ReadAsync({}));
    ASSERT_TRUE(echoed.has_value()) << echoed.error().message;
    EXPECT_EQ(echoed->dropped, !c.fits);
    // A dropped message keeps its head, for its reader to tell what it was.
    EXPECT_EQ(echoed->text, text.substr(0, c.fits ? text.size() : kDroppedMessageHeadBytes));
  }
  RunOn(io, socket.CloseAsync(5s));
}

// A message the kernel takes whole is written in the call, before anything
// already waiting in the loop's queue runs; one larger than the socket
// buffers hold waits for the rest, and arrives whole and in order with the
// message after it.
TEST(WebSocketOpenerTest, AWriteTheKernelTakesWholeEndsInItsCallAndALargerOneWaits) {
  EchoConnection echo;
  ASSERT_TRUE(echo.opened.connection.has_value()) << echo.opened.connection.error().message;
  auto& io = echo.io;
  auto& socket = **echo.opened.connection;
  struct Case {
    size_t size;
    bool in_its_call;
  };
  for (Case c : {Case{5, true}, Case{8 * 1024 * 1024, false}}) {
    SCOPED_TRACE(c.size);
    const std::string text(c.size, 'w');
    std::vector<std::string> echoes;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          for (int i = 0; i < 2; ++i) {
            auto echoed = co_await socket.ReadAsync({});
            if (!echoed) co_return;
            echoes.push_back(std::move(echoed->text));
          }
        },
        testing_support::FailTestOnException{"test reader"});
    bool queued_ran = false;
    bool ran_before_the_write_ended = false;
    ASSERT_TRUE(RunOn(io,
                      [&]() -> boost::asio::awaitable<Result<void>> {
                        boost::asio::post(io, [&] { queued_ran = true; });
                        auto written = co_await socket.WriteTextAsync(text, {});
                        ran_before_the_write_ended = queued_ran;
                        if (!written) co_return written;
                        co_return co_await socket.WriteTextAsync("after", {});
                      }())
                    .has_value());
    if (c.in_its_call) EXPECT_FALSE(ran_before_the_write_ended);
    // The loop ran until nothing was left: the reader has its echoes.
    ASSERT_EQ(echoes.size(), 2u);
    EXPECT_TRUE(echoes[0] == text);  // not EXPECT_EQ: no megabytes in the failure
    EXPECT_EQ(echoes[1], "after");
  }
  RunOn(io, socket.CloseAsync(5s));
}

// A server Close meeting a local stop used to run two close handshakes on
// one socket, which Beast does not allow.
TEST(WebSocketOpenerTest, ConcurrentClosesRunOneHandshake) {
  EchoConnection echo;
  ASSERT_TRUE(echo.opened.connection.has_value()) << echo.opened.connection.error().message;
  auto& io = echo.io;
  auto& socket = **echo.opened.connection;
  int closed = 0;
  for (int i = 0; i < 3; ++i) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          co_await socket.CloseAsync(5s);
          ++closed;
        },
        testing_support::FailTestOnException{"test coroutine"});
  }
  io.restart();
  io.run();
  EXPECT_EQ(closed, 3);
  RunOn(io, socket.CloseAsync(5s));  // once more after the end: returns at once
  auto read = RunOn(io, socket.ReadAsync({}));
  EXPECT_TRUE(read.has_error());
}

// The close frame queues behind a write the peer never reads; the deadline
// shuts the socket instead of waiting on the write for ever.
TEST(WebSocketOpenerTest, CloseKeepsItsDeadlineWhenAWriteIsStuck) {
  HttpTestServer server(
      [](const ReceivedRequest&) { return TestResponse{.accept_websocket = true, .websocket_stops_reading = true}; });
  ManualClock clock(kOpenerNow);
  boost::asio::io_context io;
  Opened opened = Open(io, clock, UrlOf(server), std::nullopt);
  ASSERT_TRUE(opened.connection.has_value()) << opened.connection.error().message;
  auto& socket = **opened.connection;
  std::optional<Result<void>> written;
  std::atomic<bool> closed = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // Far more than the socket buffers of both ends hold.
        written = co_await socket.WriteTextAsync(std::string(64 * 1024 * 1024, 'w'), {});
      },
      testing_support::FailTestOnException{"test coroutine"});
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await socket.CloseAsync(5s);
        closed = true;
      },
      testing_support::FailTestOnException{"test coroutine"});
  io.restart();
  std::thread loop([&] { io.run(); });
  ASSERT_TRUE(WaitUntil([&] { return clock.WaiterCount() > 0; }));
  clock.Advance(5s);
  bool ended = WaitUntil([&] { return closed.load(); });
  if (!ended) io.stop();  // lets the test fail cleanly
  loop.join();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(written->has_error());
}

}  // namespace
}  // namespace drav
