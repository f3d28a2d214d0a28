/*
 * Checks how the read client builds its URLs and what it makes of each way a request can end. An
 * HTTP reply is a value whatever its status, and a transport failure is a value too, with status 0
 * and a description as its body. Errors are kept for cancellation and for a URL that cannot be
 * used. The tests run each request to its end on a local io_context, against the hub test server
 * or a small server whose handler misbehaves on purpose.
 */
#include "eval/evidence_read_client.h"

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "core/http/curl_transport.h"
#include "tests/support/http_test_server.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using testing::HttpTestServer;
using testing::ReceivedRequest;
using testing::RunOn;
using testing::TestResponse;

// The transport works on the io_context passed in, which must be the one the test hands to RunOn
// and must outlive the returned client.
HttpClient EvidenceReadHttp(boost::asio::io_context& io, TransportOptions options = {}) {
  return HttpClient("evidence", std::make_shared<CurlTransport>(io, options));
}

TEST(EvidenceReadClientTest, BuildsUrlsWithEscapedSessionAndValues) {
  boost::asio::io_context io;
  const HttpClient http = EvidenceReadHttp(io);
  // The expected escapes are Python's urllib.parse.quote(value, safe='-._~').
  const struct {
    std::string value;
    std::string escaped;
  } values[] = {
      {"a b", "a%20b"},
      {"x&y=z", "x%26y%3Dz"},
      {"AgentSession-x@7", "AgentSession-x%407"},
      {"#frag", "%23frag"},
      {"-._~", "-._~"},
      {"\xC3\xBC" "ber/\xC3\x9F", "%C3%BCber%2F%C3%9F"},
      {"100%", "100%25"},
      {"a+b", "a%2Bb"},
  };
  for (const auto& v : values) {
    // The base URL ends in a slash and the session id holds a space, so each round also checks
    // that the slash is not doubled and that the id is escaped in the path.
    EvidenceReadClient client(http, "https://team.example/", "s 1");
    EXPECT_EQ(client.Url("evidence-events", {{"ref", v.value}}),
              "https://team.example/api/sessions/s%201/evidence-events?ref=" + v.escaped)
        << v.value;
  }
  // All trailing slashes of the base are dropped. The slash in the session id is escaped, since it
  // is data, while the one in the route separates path segments and stays. An empty parameter list
  // still leaves the "?".
  EvidenceReadClient slashes(http, "https://team.example//", "a/b");
  EXPECT_EQ(slashes.Url("evidence-calls/summary", {}), "https://team.example/api/sessions/a%2Fb/evidence-calls/summary?");
  // Parameters keep the caller's order, and a repeated name is sent twice, not merged.
  EXPECT_EQ(slashes.Url("evidence-body", {{"token", "t"}, {"ordinal", "2"}, {"token", "u"}}),
            "https://team.example/api/sessions/a%2Fb/evidence-body?token=t&ordinal=2&token=u");
}

TEST(EvidenceReadClientTest, ReadsTheServersRoutesWithAnyStatus) {
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  server.evidence().Script("GET", "evidence-calls/summary", {{200, R"({"calls":[]})"}});
  server.evidence().Script("GET", "evidence-events", {{404, R"({"code":"not_found","detail":"no such ref"})"}});
  boost::asio::io_context io;
  const HttpClient http = EvidenceReadHttp(io);
  EvidenceReadClient client(http, server.base_url() + "/", "sess/1");

  EXPECT_EQ(RunOn(io, client.GetAsync("evidence-calls/summary", {{"token", "tok"}, {"budget_bytes", "100"}}, {}))
                .value(),
            (EvidenceHttpResult{200, R"({"calls":[]})"}));
  // A 404 comes back as a value with its body intact, so the caller can read the server's code and
  // detail.
  const EvidenceHttpResult missing =
      RunOn(io, client.GetAsync("evidence-events", {{"token", "tok"}, {"ref", "AgentSession-x@1-9"}}, {})).value();
  EXPECT_EQ(missing, (EvidenceHttpResult{404, R"({"code":"not_found","detail":"no such ref"})"}));
  EXPECT_FALSE(missing.IsSuccess());

  const std::vector<test_server::EvidenceRequest> requests = server.evidence().Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The session's slash is still escaped in the target the server received, so the id stays one
  // path segment.
  EXPECT_EQ(requests[0].target, "/api/sessions/sess%2F1/evidence-calls/summary?token=tok&budget_bytes=100");
  EXPECT_EQ(requests[0].route, "evidence-calls/summary");
  EXPECT_EQ(requests[1].query, "token=tok&ref=AgentSession-x%401-9");
}

TEST(EvidenceReadClientTest, NoAnswerIsStatusZeroWithTheFailuresText) {
  // The path picks how the request ends: an empty 204, a reply held back for 30 seconds, or a
  // dropped connection.
  HttpTestServer server([](const ReceivedRequest& request) {
    if (request.target.find("evidence-body") != std::string::npos) return TestResponse{.status = 204};
    if (request.target.find("evidence-turns") != std::string::npos) {
      return TestResponse{.delay = std::chrono::seconds(30)};
    }
    return TestResponse{.drop_connection = true};
  });
  boost::asio::io_context io;
  // One second is well below the 30-second delay, so the stalled route ends in a timeout.
  const HttpClient http = EvidenceReadHttp(io, TransportOptions{.request_timeout = std::chrono::milliseconds(1000)});
  EvidenceReadClient client(http, server.Url("/"), "s1");

  // An empty body is no sign of failure: the status tells a 204 from a request without an answer.
  EXPECT_EQ(RunOn(io, client.GetAsync("evidence-body", {{"token", "tok"}}, {})).value(), (EvidenceHttpResult{204, ""}));
  const EvidenceHttpResult dropped = RunOn(io, client.GetAsync("evidence-events", {{"token", "secret-tok"}}, {})).value();
  EXPECT_EQ(dropped.status, 0);
  EXPECT_FALSE(dropped.body.empty());
  // The token travels in the query, so a failure text that quoted the URL would leak it into
  // whatever records the text.
  EXPECT_EQ(dropped.body.find("secret-tok"), std::string::npos) << dropped.body;
  EXPECT_EQ(RunOn(io, client.GetAsync("evidence-turns", {{"token", "tok"}}, {})).value(),
            (EvidenceHttpResult{0, "the request timed out"}));
}

TEST(EvidenceReadClientTest, RefusedConnectionsAndCancellation) {
  boost::asio::io_context io;
  const HttpClient http = EvidenceReadHttp(io);
  // A port nothing listens on: the server of a test that already ended.
  std::string closed_url;
  {
    // Leaving this block destroys the server, and the saved URL then points at a port that was
    // listening a moment ago.
    HttpTestServer gone;
    closed_url = gone.Url("/");
  }
  EvidenceReadClient refused(http, closed_url, "s1");
  const EvidenceHttpResult result = RunOn(io, refused.GetAsync("evidence-events", {{"token", "t"}}, {})).value();
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(result.body.empty());

  // Declared before the server whose handler refers to it, so it is destroyed after that server.
  CancelSource cancel;
  HttpTestServer slow([&](const ReceivedRequest&) {
    // Cancelling from within the handler ensures that the request has already arrived. The call is
    // posted so that it runs as a handler of io, alongside the request it cancels, not in the
    // server's own handler.
    boost::asio::post(io, [&cancel] { cancel.Cancel(); });
    return TestResponse{.delay = std::chrono::seconds(30)};
  });
  EvidenceReadClient client(http, slow.Url("/"), "s1");
  Result<EvidenceHttpResult> cancelled = RunOn(io, client.GetAsync("evidence-events", {}, cancel.Token()));
  ASSERT_TRUE(cancelled.has_error());
  // Cancellation is an error, not a status 0, so a caller cannot mistake its own stop for a server
  // that failed to answer.
  EXPECT_TRUE(cancelled.error().IsCancelled());

  // The base has no scheme, so this ends as an argument error and not as a failed connection with
  // status 0.
  EvidenceReadClient relative(http, "team.example", "s1");
  Result<EvidenceHttpResult> unbuilt = RunOn(io, relative.GetAsync("evidence-events", {}, {}));
  ASSERT_TRUE(unbuilt.has_error());
  EXPECT_EQ(unbuilt.error().code, ErrorReason::kArgument);
}

}  // namespace
}  // namespace drav
