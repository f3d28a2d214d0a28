#include "daemon/orchestrator/launch/flow_services.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/http/curl_transport.h"
#include "tests/support/http_test_server.h"

namespace drav {
namespace {

// Submissions are relayed whatever the server answers; the URL gets one
// slash between the server and the path.
TEST(FlowServicesTest, SubmissionsAreRelayedAsTheServerAnswered) {
  testing::HttpTestServer server([](const testing::ReceivedRequest& request) {
    if (request.target == "/api/flows/reviewer/result") return testing::TestResponse{.status = 409, .body = "not json"};
    return testing::TestResponse{.status = 200, .body = ""};
  });
  boost::asio::io_context io;
  const HttpClient client("background", std::make_shared<CurlTransport>(io, TransportOptions{}));
  const std::string base = server.Url("/") + "//";
  Result<FlowSubmissionAnswer> conflict = testing::RunOn(
      io, ForwardFlowSubmissionAsync(client, base, "/api/flows/reviewer/result", R"({"verdict":"ok"})", {}));
  ASSERT_TRUE(conflict) << conflict.error().message;
  EXPECT_EQ(*conflict, (FlowSubmissionAnswer{.body = "not json", .status = 409}));
  Result<FlowSubmissionAnswer> empty = testing::RunOn(
      io, ForwardFlowSubmissionAsync(client, base, "/api/flows/participant/message", "{}", {}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (FlowSubmissionAnswer{.body = "", .status = 200}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/flows/reviewer/result");
  EXPECT_EQ(requests[0].body, R"({"verdict":"ok"})");
  EXPECT_NE(requests[0].Header("Content-Type").value_or("").find("application/json"), std::string::npos);

  // Only a transport failure fails.
  Result<FlowSubmissionAnswer> refused =
      testing::RunOn(io, ForwardFlowSubmissionAsync(client, "http://127.0.0.1:1", "/x", "{}", {}));
  EXPECT_FALSE(refused);
}

TEST(FlowServicesTest, ReviewerModelDispositions) {
  const ReviewerModelResolveRequestV1 request{
      .request_id = "m1", .vendor = "codex", .requested_model = "opus", .expected_policy_version = "v"};
  const ReviewerModelResolveFn mismatch = [](std::string_view, std::string_view) {
    return std::optional<ReviewerModelDecision>(
        ReviewerModelDecision{.disposition = "vendor_mismatch", .recognized_vendor = "claude"});
  };
  const ReviewerModelResolveResponseV1 answer = HandleResolveReviewerModel(request, mismatch);
  EXPECT_EQ(answer.disposition, "unavailable");
  EXPECT_EQ(answer.recognized_vendor, "claude");
  EXPECT_EQ(answer.policy_version, "reviewer_model_resolve_v1");
  EXPECT_EQ(HandleResolveReviewerModel(request, {}).disposition, "unavailable");
}

TEST(FlowServicesTest, SameFileSystemPath) {
  struct Case {
    std::optional<std::string> a;
    std::optional<std::string> b;
    bool same;
  };
  const Case cases[] = {
      {"/r/x", "/r/x/", true},
      {"/r/./x", "/r/y/../x", true},
      {"/r/A", "/r/a", false},
      {std::nullopt, "/r/x", false},
      {std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameFileSystemPath(c.a, c.b), c.same) << c.a.value_or("-") << " " << c.b.value_or("-");
  }
}

}  // namespace
}  // namespace drav
