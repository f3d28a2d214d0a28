// The test server's agent-run events endpoint over real HTTP: scripted
// statuses are answered in order (then 200), every post is recorded with its
// headers and body, other paths are not taken for posts, and the printed
// description carries neither the bearer nor whatever a client put in the
// path.

#include "tools/test_server/test_run_events.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/http/curl_transport.h"
#include "core/http/http_handler.h"
#include "tests/core/async/await_in_test.h"
#include "tools/test_server/test_hub_server.h"

namespace drav::test_server {
namespace {

struct RunEventsEndpointCall {
  std::string method;
  std::string path;
  std::string body;
  int expected_status;
};

TEST(RunEventsEndpointTest, AnswersScriptedStatusesAndRecordsEveryPost) {
  std::vector<std::string> described;  // outlives the server's thread
  TestHubServer server;
  ASSERT_TRUE(server.Start());
  server.run_events().ScriptStatuses({503, 401});
  server.run_events().SetObserver(
      [&described](const RunEventPost& post) { described.push_back(TestRunEvents::Describe(post)); });

  boost::asio::io_context io;
  HttpClient client("events", std::make_shared<CurlTransport>(io, TransportOptions{}));
  const std::string started = R"({"event_type":"AgentRunStarted","data":{"vendor":"claude"}})";
  const std::vector<RunEventsEndpointCall> calls = {
      {"POST", "/api/agent-runs/a1/events", started, 503},
      {"POST", "/api/agent-runs/a1/events", started, 401},
      {"POST", "/api/agent-runs/a1/events", started, 200},
      {"POST", "/api/agent-runs/a2/events", R"({"event_type":"AgentRunStopped","data":{}})", 200},
      {"POST", "/api/agent-runs/a2/events", "not json", 200},
      {"GET", "/api/agent-runs/a2/events", "", 405},
      // Not an agent's events path: no post is taken.
      {"POST", "/api/agent-runs//events", started, 404},
      {"POST", "/api/agent-runs/a1/b/events", started, 404},
      {"POST", "/api/agent-runs/a1/events/more", started, 404},
  };
  for (const RunEventsEndpointCall& call : calls) {
    HttpRequest request;
    request.method = call.method;
    request.url = server.base_url() + call.path;
    request.headers.Set("Authorization", "Bearer secret-token");
    request.headers.Set("Content-Type", "application/json; charset=utf-8");
    if (call.method == "POST") request.body = call.body;
    std::optional<Result<HttpResponse>> answer = testing_support::AwaitInTest(io, client.SendAsync(request, {}));
    ASSERT_TRUE(answer.has_value() && answer->has_value()) << call.path;
    EXPECT_EQ((*answer)->status, call.expected_status) << call.method << " " << call.path;
  }

  const std::vector<RunEventPost> posts = server.run_events().Posts();
  ASSERT_EQ(posts.size(), 6u);
  EXPECT_EQ(posts[0].agent_id, "a1");
  EXPECT_EQ(posts[0].Header("authorization"), "Bearer secret-token");
  EXPECT_EQ(posts[0].Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(posts[0].body, started);
  EXPECT_EQ(posts[4].event_type, "");
  EXPECT_EQ(server.run_events().PostsOf("AgentRunStarted", "a1").size(), 3u);
  EXPECT_EQ(server.run_events().PostsOf("AgentRunStopped").size(), 1u);
  EXPECT_EQ(described, (std::vector<std::string>{
                           "POST /api/agent-runs/a1/events AgentRunStarted -> 503",
                           "POST /api/agent-runs/a1/events AgentRunStarted -> 401",
                           "POST /api/agent-runs/a1/events AgentRunStarted -> 200",
                           "POST /api/agent-runs/a2/events AgentRunStopped -> 200",
                           "POST /api/agent-runs/a2/events - -> 200",
                           "GET /api/agent-runs/a2/events - -> 405",
                       }));

  // What a client put in the path or the event type is not repeated.
  RunEventPost odd{.method = "POST", .agent_id = "a b\x1b[2J", .event_type = "Run\nEvent", .status = 200};
  EXPECT_EQ(TestRunEvents::Describe(odd), "POST /api/agent-runs/<id>/events <event> -> 200");
}

}  // namespace
}  // namespace drav::test_server
