/*
 * Runs the hub transport against a local HttpTestServer, with RunOn driving each asynchronous call
 * to its result on an io_context. One test sends the negotiate POST through a proxy; the other has
 * an upgrade refused, then opens a WebSocket and reads one message over the size limit and one
 * under it. Each test builds its own server, io_context and transport.
 */
#include "core/signalr/hub_transport.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/support/http_test_server.h"

namespace drav::signalr {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::ReceivedRequest;
using testing::RunOn;
using testing::TestResponse;

// Sets the proxy variables curl reads for the life of the test.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy) {
    // An inherited exemption list could send the request past the proxy, so both spellings are
    // cleared. The environment belongs to the whole process and must be set before the request is
    // made.
    for (const char* name : {"no_proxy", "NO_PROXY"}) ::unsetenv(name);
    ::setenv("http_proxy", proxy.c_str(), 1);
  }
  ~ProxyEnvironment() { ::unsetenv("http_proxy"); }
};

// Negotiate goes through the curl client like every other request, so the
// proxy settings apply: the proxy gets the request for a host that does not
// even resolve.
TEST(HubTransportTest, NegotiateHonoursTheProxySettings) {
  // This server forwards nothing: it answers in the proxy's place, so a reply can only come from
  // here.
  HttpTestServer proxy([](const ReceivedRequest&) { return TestResponse{.body = R"({"negotiateVersion":1})"}; });
  ProxyEnvironment environment("http://127.0.0.1:" + std::to_string(proxy.port()));
  boost::asio::io_context io;
  auto transport = MakeBeastHubTransport();
  auto answer = RunOn(io, transport->PostAsync("http://hub.invalid/hubs/x/negotiate?negotiateVersion=1",
                                               {{"Authorization", "Bearer t"}}, 10s));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"negotiateVersion":1})");
  ASSERT_EQ(proxy.requests().size(), 1u);
  auto request = proxy.requests()[0];
  EXPECT_EQ(request.method, "POST");
  // A client sends the absolute URL in the request line only to a proxy; a direct request would
  // carry just the path and query.
  EXPECT_EQ(request.target, "http://hub.invalid/hubs/x/negotiate?negotiateVersion=1");
  EXPECT_EQ(request.Header("Authorization"), "Bearer t");
  // The POST has no body but still states its length.
  EXPECT_EQ(request.Header("Content-Length"), "0");
}

TEST(HubTransportTest, OpensTheWebSocketAndRefusesAnOversizedMessage) {
  HttpTestServer server([](const ReceivedRequest& request) {
    if (request.target.starts_with("/refused")) return TestResponse{.status = 401};
    return TestResponse{.accept_websocket = true};
  });
  boost::asio::io_context io;
  auto transport = MakeBeastHubTransport();
  std::string base = "ws://127.0.0.1:" + std::to_string(server.port());

  auto refused = RunOn(io, transport->OpenWebSocketAsync(base + "/refused", {}, 10s));
  ASSERT_TRUE(refused.has_error());
  // The whole error is compared, so the status must appear both in the text and in http_status.
  Error expected = Error::Make(HubReason::kTransport, "The WebSocket upgrade was refused with status 401.");
  expected.http_status = 401;
  EXPECT_EQ(refused.error(), expected);

  auto opened = RunOn(io, transport->OpenWebSocketAsync(base + "/hub?id=1", {{"X-Hub", "yes"}}, 10s));
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  // The reference points into what opened owns, so opened has to outlive every use of the socket.
  auto& socket = **opened;
  EXPECT_EQ(server.requests().back().Header("X-Hub"), "yes");
  // 20 * 1024 * 1024 is 20,971,520 bytes. The reads below expect the server to send back what was
  // written.
  ASSERT_TRUE(RunOn(io, socket.WriteAsync(std::string(20 * 1024 * 1024, 'x'))).has_value());
  // Dropped, with its head kept; the socket stays in step.
  auto big = RunOn(io, socket.ReadAsync());
  ASSERT_TRUE(big.has_value()) << big.error().message;
  EXPECT_TRUE(big->dropped);
  // An oversized message is a successful read with dropped set, and its text is cut to exactly the
  // first kDroppedMessageHeadBytes bytes.
  EXPECT_EQ(big->text, std::string(kDroppedMessageHeadBytes, 'x'));
  ASSERT_TRUE(RunOn(io, socket.WriteAsync("{}\x1e")).has_value());
  auto small = RunOn(io, socket.ReadAsync());
  ASSERT_TRUE(small.has_value()) << small.error().message;
  EXPECT_FALSE(small->dropped);
  EXPECT_EQ(small->text, "{}\x1e");
  RunOn(io, socket.CloseAsync(5s));
}

}  // namespace
}  // namespace drav::signalr
