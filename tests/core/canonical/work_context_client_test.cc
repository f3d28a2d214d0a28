#include "core/canonical/work_context_client.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "core/http/curl_transport.h"
#include "tests/support/http_test_server.h"

namespace drav {
namespace {

using testing::HttpTestServer;
using testing::ReceivedRequest;
using testing::RunOn;
using testing::TestResponse;

TEST(WorkContextIdsTest, RefusesOnlyAbsentEmptyAndDotIds) {
  EXPECT_FALSE(WorkContextIds::Validate(std::nullopt));
  for (std::string_view refused : {"", ".", ".."}) EXPECT_FALSE(WorkContextIds::Validate(refused)) << refused;
  for (std::string_view kept : {"...", " ", "abc"}) EXPECT_EQ(WorkContextIds::Validate(kept), kept);
}

class WorkContextClientTest : public ::testing::Test {
 protected:
  Result<WorkContextOutcome<SessionSummaryDto>> Get(std::string_view id, CancelToken cancel = {}) {
    std::string base = server_.Url("/");
    base.pop_back();
    WorkContextClient client(client_, base);
    return RunOn(io_, client.GetSessionSummaryAsync(id, std::move(cancel)));
  }

  TestResponse answer_{.status = 200, .body = R"({"session_id":"s"})"};
  HttpTestServer server_{[this](const ReceivedRequest&) { return answer_; }};
  boost::asio::io_context io_;
  HttpClient client_{"test", std::make_shared<CurlTransport>(io_, TransportOptions{})};
};

TEST_F(WorkContextClientTest, SendsTheCanonicalIdEscaped) {
  ASSERT_TRUE(Get("{5F0C6A1E-2B3D-4C5E-8F9A-0B1C2D3E4F50}"));
  ASSERT_TRUE(Get("a b/c"));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/sessions/5f0c6a1e2b3d4c5e8f9a0b1c2d3e4f50/summary");
  EXPECT_EQ(requests[1].target, "/api/sessions/a%20b%2Fc/summary");
}

TEST_F(WorkContextClientTest, AnUnusableIdSendsNothing) {
  for (std::string_view id : {"", " ", ".", ".."}) {
    auto outcome = Get(id);
    ASSERT_TRUE(outcome) << id;
    EXPECT_EQ(*outcome, WorkContextOutcome<SessionSummaryDto>{}) << id;
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(WorkContextClientTest, TheOutcomeOfEachAnswer) {
  struct Case {
    std::string name;
    TestResponse response;
    int status;
    bool succeeded;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"a summary", {.status = 200, .body = R"({"session_id":"s","title":"T"})"}, 200, true, std::nullopt},
      {"a null body", {.status = 200, .body = "null"}, 200, false, std::nullopt},
      {"an unreadable body", {.status = 200, .body = "{"}, 200, false, std::nullopt},
      {"a refusal", {.status = 404, .body = R"({"error":"not_found","message":"gone"})"}, 404, false, "not_found"},
      {"a refusal without its code", {.status = 404, .body = R"({"message":"gone"})"}, 404, false, std::nullopt},
      {"a summary without its session_id", {.status = 200, .body = R"({"title":"T"})"}, 200, false, std::nullopt},
      {"an empty success", {.status = 204}, 204, false, std::nullopt},
      {"a refusal with a null body", {.status = 403, .body = "null"}, 403, false, std::nullopt},
      {"a refusal that is not JSON", {.status = 502, .body = "<html>bad gateway</html>"}, 502, false, std::nullopt},
      {"a dropped connection", {.drop_connection = true}, 0, false, std::nullopt},
  };
  for (const auto& c : cases) {
    answer_ = c.response;
    auto outcome = Get("s");
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_EQ(outcome->status_code, c.status) << c.name;
    EXPECT_EQ(outcome->Succeeded(), c.succeeded) << c.name;
    EXPECT_EQ(outcome->error ? std::optional(outcome->error->error) : std::nullopt, c.error) << c.name;
  }
}

TEST_F(WorkContextClientTest, TheCallersCancellationPropagates) {
  CancelSource source;
  source.Cancel();
  auto outcome = Get("s", source.Token());
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().IsCancelled());
}

}  // namespace
}  // namespace drav
