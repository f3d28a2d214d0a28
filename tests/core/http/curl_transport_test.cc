/*
 * Exercises the curl transport over real loopback sockets, from a plain exchange to the ways a
 * request can fail. Each test builds its own server, io_context and transport, then drives one
 * coroutine at a time to completion through the helpers below. Failures come back as error codes
 * in the Result, and the tests tell apart an oversized body, a failed request and a cancelled one.
 * The last test needs an address that never answers, which a listener with a full queue provides.
 */
#include "core/http/curl_transport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/post.hpp>

#include "core/async/clock.h"
#include "tests/support/http_test_server.h"

namespace drav {
namespace {

using testing::HttpTestServer;
using testing::ReceivedRequest;
using testing::RunOn;
using testing::TestResponse;

// Blocks until the request has finished. The handler must have been built on the same io_context,
// since that is the one being run here.
Result<HttpResponse> Send(boost::asio::io_context& io, HttpHandler& handler, HttpRequest request,
                          CancelToken cancel = {}) {
  return RunOn(io, handler.SendAsync(std::move(request), std::move(cancel)));
}

HttpRequest Get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

TEST(CurlTransportTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  HttpTestServer server([](const ReceivedRequest& r) {
    return TestResponse{.status = 201, .headers = {{"X-Echo", r.method + " " + r.target}}, .body = r.body};
  });
  boost::asio::io_context io;
  CurlTransport transport(io, {});
  HttpRequest request = Get(server.Url("/things?a=1"));
  request.method = "PUT";
  request.body = "payload";
  request.headers.Add("X-Test", "yes");
  Result<HttpResponse> result = Send(io, transport, request);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->status, 201);
  // The lookup uses a different case from the header the server sent, so names have to match
  // without regard to case.
  EXPECT_EQ(result->headers.Get("x-echo"), "PUT /things?a=1");
  EXPECT_EQ(result->body, "payload");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].Header("X-Test"), "yes");
  // libcurl can add "Expect: 100-continue" by itself to requests with a body, which delays the
  // upload while it waits for the server's go-ahead.
  EXPECT_FALSE(server.requests()[0].Header("Expect").has_value());
}

TEST(CurlTransportTest, DecompressesAGzipBody) {
  std::string text(10000, 'z');
  HttpTestServer server([&](const ReceivedRequest&) { return TestResponse{.body = text, .gzip = true}; });
  boost::asio::io_context io;
  CurlTransport transport(io, {});
  Result<HttpResponse> result = Send(io, transport, Get(server.Url()));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->body, text);
  // The server must have been offered gzip; without that offer a compressed answer would not be
  // proper.
  EXPECT_NE(server.requests()[0].Header("Accept-Encoding").value_or("").find("gzip"), std::string::npos);
}

// The limit applies to the decompressed body: 100 KB of 'z' gzips to a few
// hundred bytes on the wire.
TEST(CurlTransportTest, ABodyOverTheLimitFailsWithAClearError) {
  std::string text(100'000, 'z');
  // The same text is sent plain and compressed, and both must fail with the same message: 100000
  // bytes exceed the limit of 50000 however few travel.
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip);
    HttpTestServer server([&](const ReceivedRequest&) { return TestResponse{.body = text, .gzip = gzip}; });
    boost::asio::io_context io;
    CurlTransport transport(io, {.max_body_bytes = 50'000});
    Result<HttpResponse> result = Send(io, transport, Get(server.Url()));
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(result.error().code, ErrorReason::kTooLarge);
    EXPECT_EQ(result.error().message, "The response body exceeds 50000 bytes.");

    // A limit equal to the body's size still lets it through, so only a larger body is refused.
    CurlTransport roomy(io, {.max_body_bytes = text.size()});
    Result<HttpResponse> fits = Send(io, roomy, Get(server.Url()));
    ASSERT_TRUE(fits.has_value()) << fits.error().message;
    EXPECT_EQ(fits->body, text);
  }
}

TEST(CurlTransportTest, OneConnectionServesSequentialRequests) {
  HttpTestServer server;
  boost::asio::io_context io;
  CurlTransport transport(io, {});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Send(io, transport, Get(server.Url())).has_value());
  // Counted on both sides: the server accepted one connection and the transport opened one, so
  // requests two to five reused it.
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(transport.connections_opened(), 1);
}

TEST(CurlTransportTest, ADroppedConnectionIsARequestFailure) {
  HttpTestServer server([](const ReceivedRequest&) { return TestResponse{.drop_connection = true}; });
  boost::asio::io_context io;
  CurlTransport transport(io, {});
  Result<HttpResponse> result = Send(io, transport, Get(server.Url()));
  ASSERT_TRUE(result.has_error());
  EXPECT_EQ(result.error().code, HttpReason::kRequestFailed);
}

TEST(CurlTransportTest, CancellationEndsAPendingRequest) {
  // The delay is far longer than the test should take, so the request can only end early through
  // the cancellation.
  HttpTestServer server([](const ReceivedRequest&) { return TestResponse{.delay = std::chrono::seconds(30)}; });
  boost::asio::io_context io;
  CurlTransport transport(io, {});
  CancelSource cancel;
  // Kept as a named local so that its captures outlive the suspended coroutine.
  auto send = [&]() -> boost::asio::awaitable<Result<HttpResponse>> {
    co_return co_await transport.SendAsync(Get(server.Url()), cancel.Token());
  };
  std::thread canceller([&] {
    // Waiting for the request to arrive makes sure that a transfer already under way is cancelled,
    // not one that has yet to start.
    server.WaitForRequests(1);
    // Posted so that the cancellation runs on the thread driving the io_context, not alongside the
    // transfer's own handlers.
    boost::asio::post(io, [&] { cancel.Cancel(); });
  });
  Result<HttpResponse> result = RunOn(io, send());
  // Joined before the assertions, because a failing ASSERT returns from the test and destroying a
  // joinable std::thread terminates the process.
  canceller.join();
  ASSERT_TRUE(result.has_error());
  EXPECT_EQ(result.error().code, ErrorReason::kCancelled);
}

// A loopback listener whose accept queue is full: further connection
// attempts get no answer (their SYNs are dropped).
class SilentListener {
 public:
  SilentListener() {
    // The address starts with port 0, so the kernel picks a free one. getsockname then writes the
    // chosen port back into the same struct, which the connects below reuse.
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener_, 0);
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Non-blocking, because a connect that gets no answer would otherwise hang the constructor.
    // The sockets are kept open so that they go on occupying the queue until the destructor closes
    // them.
    for (int i = 0; i < 4; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
      fillers_.push_back(fd);
    }
  }
  ~SilentListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST(CurlTransportTest, FailFastConnectGivesUpOnAnUnansweringAddress) {
  SilentListener silent;
  boost::asio::io_context io;
  auto transport = FailFastConnectHandler(io);
  // The wait for the connection is a real one inside the transport, so it is measured with the
  // system's steady clock and not a fake one.
  auto started = SystemClock().SteadyNow();
  Result<HttpResponse> result = Send(io, *transport, Get("http://127.0.0.1:" + std::to_string(silent.port()) + "/"));
  ASSERT_TRUE(result.has_error());
  EXPECT_EQ(result.error().code, HttpReason::kRequestFailed);
  EXPECT_LT(SystemClock().SteadyNow() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace drav
