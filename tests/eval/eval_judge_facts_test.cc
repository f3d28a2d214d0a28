/*
 * Posts a judge's retained fact to a loopback HTTP server and checks how the answer is classified
 * and reported. The fixture holds the server, an io_context, a fake time source and a curl client,
 * and the table test sends one POST per row through them. The returned value and the observer's
 * lines are both compared, so a fact dropped without a report fails as well. The rule that
 * separates a moved scope from other errors is also called directly, with no server in between.
 */
#include "eval/eval_judge_facts.h"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/http/curl_transport.h"
#include "tests/support/eval_observer_double.h"
#include "tests/support/http_test_server.h"
#include "tests/support/manual_clock.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using testing::RunOn;
using testing_support::FakeTime;
using testing_support::RecordingEvalObserver;

// The session id stays percent-encoded here and in Post, so the lookup works when the id goes into
// the URL as given; encoding it again would give s%252F1.
constexpr std::string_view kFactsPath = "/api/sessions/s%2F1/judge-facts";

class EvalJudgeFactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    time_.park_at_least = std::chrono::seconds(10);
  }

  Result<JudgeFactPost> Post(const JudgeFactPayload& fact, RecordingEvalObserver& observer) {
    return RunOn(io_,
                 EvalJudgeFacts::PostJudgeFactAsync(http_, server_.base_url(), "s%2F1", fact, observer, time_, {}));
  }

  test_server::TestHubServer server_;
  boost::asio::io_context io_;
  FakeTime time_;
  // Declared after io_, because the transport is built from it and members are initialised in
  // declaration order.
  HttpClient http_{"eval", std::make_shared<CurlTransport>(io_, TransportOptions{})};
};

TEST_F(EvalJudgeFactsTest, PostsTheFactAndDropsWhatTheServerRefuses) {
  // The spaces around the fact are trimmed on extraction, which the request bodies at the end
  // confirm.
  const std::optional<JudgeFactPayload> fact =
      ExtractRetainFact(R"({"score":4,"retain_fact":"  Uses Testcontainers  "})", "quality", "run-1");
  ASSERT_TRUE(fact);
  JudgeFactPayload scoped = *fact;
  scoped.evidence_scope_token = "tok";
  const struct {
    const char* name;
    const JudgeFactPayload* fact;
    int status;
    std::string body;
    JudgeFactPost result;
    std::vector<std::string> lines;
  } cases[] = {
      {"accepted", &*fact, 200, "{}", JudgeFactPost::kRetained, {}},
      {"refused",
       &*fact,
       500,
       "",
       JudgeFactPost::kDropped,
       {"info: failed to retain fact for category quality: HTTP 500"}},
      {"scope refusal without a token",
       &*fact,
       409,
       R"({"code":"scope_moved"})",
       JudgeFactPost::kDropped,
       {"info: failed to retain fact for category quality: HTTP 409"}},
      {"scope refusal with a token",
       &scoped,
       409,
       R"({"code":"scope_moved"})",
       JudgeFactPost::kScopeMoved,
       {"info: fact for category quality not retained: evidence scope moved"}},
      {"404 with a token",
       &scoped,
       404,
       "",
       JudgeFactPost::kScopeMoved,
       {"info: fact for category quality not retained: evidence scope moved"}},
  };
  for (const auto& c : cases) {
    // Scripted anew per row with a single answer, so each POST meets its own status and body.
    server_.eval_routes().Script("POST", std::string(kFactsPath), {{c.status, c.body}});
    RecordingEvalObserver observer;
    const Result<JudgeFactPost> posted = Post(*c.fact, observer);
    ASSERT_TRUE(posted) << c.name;
    EXPECT_EQ(*posted, c.result) << c.name;
    EXPECT_EQ(observer.lines(), c.lines) << c.name;
  }
  // The first row has no token and the last one has, so front and back show that the token member
  // is left out when unset.
  const std::vector<test_server::EvalRouteRequest> sent = server_.eval_routes().Requests("POST", kFactsPath);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().body, R"({"category":"quality","fact":"Uses Testcontainers","source_eval_run_id":"run-1"})");
  EXPECT_EQ(
      sent.back().body,
      R"({"category":"quality","fact":"Uses Testcontainers","source_eval_run_id":"run-1","evidence_scope_token":"tok"})");
}

TEST(EvalJudgeFactsScopeTest, OnlyA404OrAScopeMoved409IsARefusal) {
  // A 409 needs a JSON object whose code is scope_moved: other codes, plain text and an array
  // holding the word are no refusal, nor is that code under a 500.
  const std::tuple<int, std::string, bool> cases[] = {
      {404, "", true},          {409, R"({"code":"scope_moved"})", true}, {409, R"({"code":"other"})", false},
      {409, "not json", false}, {409, R"(["scope_moved"])", false},       {500, R"({"code":"scope_moved"})", false},
      {200, "", false},
  };
  for (const auto& [status, body, refusal] : cases) {
    EXPECT_EQ(EvalJudgeFacts::IsScopeRefusal(status, body), refusal) << status << " " << body;
  }
}

}  // namespace
}  // namespace drav
