#include "core/http/websocket_opener.h"

#include <gtest/gtest.h>

#include "tests/core/http/fake_time.h"
#include "tests/support/http_test_server.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::ReceivedRequest;
using testing::RunOn;
using testing::TestResponse;

struct Opened {
  HttpResultOf<std::unique_ptr<WebSocketConnection>> connection;
  std::vector<std::string> reports;
};

Opened Open(boost::asio::io_context& io, testing::FakeTime& time, const std::string& url,
            std::optional<std::string> token) {
  Opened opened{HttpFailure::Cancelled(), {}};
  WebSocketOpenOptions options;
  options.token_provider = [token]() -> boost::asio::awaitable<std::optional<std::string>> { co_return token; };
  opened.connection = RunOn(io, ConnectWebSocketAsync(url, options, time.Provider(),
                                                      [&](const std::string& line) { opened.reports.push_back(line); },
                                                      {}));
  return opened;
}

TEST(WebSocketOpenerTest, OpensWithTheUpgradeHeadersAndEchoes) {
  HttpTestServer server([](const ReceivedRequest&) { return TestResponse{.accept_websocket = true}; });
  testing::FakeTime time;
  time.park_at_least = 1s;
  boost::asio::io_context io;
  std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/hub?v=2";
  Opened opened = Open(io, time, url, "token-1");
  ASSERT_TRUE(opened.connection.has_value()) << opened.connection.error().message;
  auto& socket = **opened.connection;
  ASSERT_TRUE(RunOn(io, socket.WriteTextAsync("hello", {})).has_value());
  auto echoed = RunOn(io, socket.ReadAsync({}));
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(*echoed, "hello");
  RunOn(io, socket.CloseAsync());
  auto request = server.requests().at(0);
  EXPECT_EQ(request.target, "/hub?v=2");
  EXPECT_EQ(request.Header("X-Requested-With"), "XMLHttpRequest");
  EXPECT_EQ(request.Header("Authorization"), "Bearer token-1");
}

TEST(WebSocketOpenerTest, ReportsARefusedBearerButNotOtherRefusals) {
  for (int status : {401, 403}) {
    HttpTestServer server([&](const ReceivedRequest&) {
      return TestResponse{.status = status, .headers = {{"WWW-Authenticate", R"(Bearer error="invalid_token")"}}};
    });
    testing::FakeTime time;
    time.park_at_least = 1s;
    boost::asio::io_context io;
    Opened opened = Open(io, time, "ws://127.0.0.1:" + std::to_string(server.port()) + "/hub", "opaque");
    ASSERT_TRUE(opened.connection.has_error());
    EXPECT_EQ(opened.connection.error().kind, HttpFailureKind::kRequestFailed);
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
  testing::FakeTime time;  // the 30 s open limit passes at once
  boost::asio::io_context io;
  Opened opened = Open(io, time, "ws://127.0.0.1:" + std::to_string(server.port()) + "/hub", std::nullopt);
  ASSERT_TRUE(opened.connection.has_error());
  EXPECT_EQ(opened.connection.error().kind, HttpFailureKind::kTimedOut);
  EXPECT_EQ(opened.connection.error().message, "No answer from 127.0.0.1 within 30s while opening the WebSocket.");
}

}  // namespace
}  // namespace drav
