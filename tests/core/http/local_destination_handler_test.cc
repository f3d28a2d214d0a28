/*
 * Sends requests through a LocalDestinationHandler placed in front of a real CurlTransport and
 * checks which redirects are followed, and with what method, body and headers. Loopback servers
 * play the redirecting and the target side, and their recorded requests show what was really sent.
 * A refused destination ends in an error, whereas a redirect that is not followed comes back as an
 * ordinary response. The last test calls the handler's static functions without any network.
 */
#include "core/http/local_destination_handler.h"

#include <gtest/gtest.h>

#include "core/http/curl_transport.h"
#include "core/http/retry.h"
#include "tests/support/http_test_server.h"

namespace drav {
namespace {

using testing::HttpTestServer;
using testing::ReceivedRequest;
using testing::RunOn;
using testing::TestResponse;

TestResponse Redirect(int status, std::string location) {
  return TestResponse{.status = status, .headers = {{"Location", std::move(location)}}};
}

// Member order matters: the transport in chain is built from io, so io must be declared first, and
// chain is then destroyed before it.
struct DestinationFixture {
  explicit DestinationFixture(HttpTestServer::Handler handler, DestinationRules refusal = {})
      : server(std::move(handler)),
        chain(BuildChain({std::make_shared<LocalDestinationHandler>(std::move(refusal), true)},
                         std::make_shared<CurlTransport>(io, TransportOptions{}))) {}

  Result<HttpResponse> Send(HttpRequest request) { return RunOn(io, chain->SendAsync(std::move(request), {})); }

  HttpTestServer server;
  boost::asio::io_context io;
  std::shared_ptr<HttpHandler> chain;
};

// Every request carries a bearer header, so each test can see whether a redirect kept or dropped
// it.
HttpRequest Request(std::string method, std::string url, std::optional<std::string> body = std::nullopt) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(body);
  request.headers.Add("Authorization", "Bearer secret-token");
  return request;
}

TEST(LocalDestinationHandlerTest, FollowsRedirectsWithTheRightMethodAndBody) {
  struct Case {
    int status;
    const char* method;
    const char* expected_method;
    bool keeps_body;
  };
  // 307 and 308 repeat method and body. 302 turns a POST into a GET without its body, and 303 does
  // the same to a PUT but leaves HEAD as it is.
  const Case cases[] = {{302, "POST", "GET", false}, {307, "POST", "POST", true}, {308, "PUT", "PUT", true},
                        {303, "HEAD", "HEAD", false}, {303, "PUT", "GET", false}, {301, "GET", "GET", false}};
  for (const Case& c : cases) {
    DestinationFixture f([&](const ReceivedRequest& r) {
      // The Location is relative, so it has to be resolved against the URL just requested.
      return r.target == "/start" ? Redirect(c.status, "/next") : TestResponse{.body = "final"};
    });
    std::optional<std::string> body;
    // GET and HEAD start without a body, so for them the empty body expected below is simply what
    // was sent.
    if (std::string_view(c.method) != "HEAD" && std::string_view(c.method) != "GET") body = "payload";
    Result<HttpResponse> result = f.Send(Request(c.method, f.server.Url("/start"), body));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->status, 200);
    auto received = f.server.requests();
    // Request 0 is the original and request 1 the followed redirect; the checks below index the
    // second.
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].method, c.expected_method) << c.status << " " << c.method;
    EXPECT_EQ(received[1].body, c.keeps_body ? "payload" : "") << c.status << " " << c.method;
    EXPECT_EQ(received[1].Header("Authorization"), "Bearer secret-token") << "same origin keeps the bearer";
  }
}

TEST(LocalDestinationHandlerTest, ARedirectToAnotherHostDropsAuthorization) {
  HttpTestServer other;
  // Both servers are up at once on ports of their own, so the target is another origin even though
  // it is the same machine.
  DestinationFixture f([&](const ReceivedRequest&) { return Redirect(302, "http://localhost:" + std::to_string(other.port()) + "/x"); });
  Result<HttpResponse> result = f.Send(Request("GET", f.server.Url("/start")));
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].Header("Authorization").has_value());
}

TEST(LocalDestinationHandlerTest, StopsAfterFiftyHops) {
  DestinationFixture f([](const ReceivedRequest&) { return Redirect(302, "/again"); });
  Result<HttpResponse> result = f.Send(Request("GET", f.server.Url("/start")));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, 302);
  // The original request plus 50 followed redirects. The 51st answer is still a 302 and is
  // returned as it stands, not as an error.
  EXPECT_EQ(f.server.requests().size(), 51u);
  // All 51 requests share one connection, so each redirect answer must leave it fit for reuse.
  EXPECT_EQ(f.server.connections(), 1);
}

TEST(LocalDestinationHandlerTest, AWithdrawingGuardGetsTheFirstRedirectBack) {
  DestinationFixture f([](const ReceivedRequest&) { return Redirect(302, "/again"); });
  // The guard's false does not hold back the first request; it stops the handler from following
  // the redirect, so the 302 is returned.
  Result<HttpResponse> result = f.Send(Guarded(Request("GET", f.server.Url("/start")), [] { return false; }));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, 302);
  EXPECT_EQ(f.server.requests().size(), 1u);
}

TEST(LocalDestinationHandlerTest, RefusedDestinationsAreNeverContacted) {
  HttpTestServer removed;
  std::string removed_url = removed.Url("/");
  const DestinationRules refusal{std::nullopt, removed_url, "That installation was removed."};
  DestinationFixture f([&](const ReceivedRequest&) { return Redirect(307, removed_url + "x"); }, refusal);
  // Tries both ways in: the refused URL asked for directly, and the same place reached through a
  // 307 from an allowed server. The second shows that the rules are applied to redirect targets
  // too.
  for (const std::string& url : {removed_url, f.server.Url("/start")}) {
    Result<HttpResponse> result = f.Send(Request("GET", url));
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(result.error().code, HttpReason::kRefusedDestination);
    EXPECT_TRUE(IsRequestFailure(result.error()));
    EXPECT_EQ(result.error().message, "That installation was removed.");
  }
  // The error alone would not prove this: the refusal has to come before any request is sent.
  EXPECT_TRUE(removed.requests().empty());
}

TEST(LocalDestinationHandlerTest, NextRefusesDowngradesAndOtherSchemes) {
  HttpRequest request;
  request.url = "https://a.example/x";
  // Builds a bare 302 by hand, as Next needs just the request and the response.
  auto redirect = [](std::string location) {
    HttpResponse response{302, {}, "", ""};
    response.headers.Add("Location", std::move(location));
    return response;
  };
  // From https a redirect may not fall back to http, even on the same host. nullopt means "do not
  // follow", the same answer as for a 200, which is no redirect.
  EXPECT_EQ(LocalDestinationHandler::Next(request, redirect("http://a.example/y")), std::nullopt);
  EXPECT_EQ(LocalDestinationHandler::Next(request, redirect("ftp://a.example/y")), std::nullopt);
  EXPECT_EQ(LocalDestinationHandler::Next(request, redirect("/y?z=1")), "https://a.example/y?z=1");
  EXPECT_EQ(LocalDestinationHandler::Next(request, HttpResponse{200, {}, "", ""}), std::nullopt);
  // Hosts compare without regard to case, and a port left out equals the scheme's default, 443 for
  // https. Port 8443 is therefore another origin.
  EXPECT_TRUE(LocalDestinationHandler::SameOrigin("https://A.example/x", "https://a.example:443/y"));
  EXPECT_FALSE(LocalDestinationHandler::SameOrigin("https://a.example", "https://a.example:8443"));
}

}  // namespace
}  // namespace drav
