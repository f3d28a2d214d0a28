#include "core/http/retry.h"

#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>

#include "core/http/curl_transport.h"
#include "tests/support/manual_clock.h"
#include "tests/support/http_test_server.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing_support::FakeTime;
using testing::RunOn;

// One scripted outcome per attempt; a missing answer means "hang until the
// attempt is cancelled".
struct Step {
  std::optional<Result<HttpResponse>> answer;
};

HttpResponse AnswerWith(int status, HttpHeaders headers = {}) { return HttpResponse{status, std::move(headers), "", ""}; }

struct Script {
  std::deque<Step> steps;
  int attempts = 0;

  SendFunction Send() {
    return [this](CancelToken token) -> boost::asio::awaitable<Result<HttpResponse>> {
      ++attempts;
      Step step = steps.size() > 1 ? steps.front() : steps.back();
      if (steps.size() > 1) steps.pop_front();
      if (step.answer) co_return *step.answer;
      boost::asio::steady_timer hang(co_await boost::asio::this_coro::executor,
                                     boost::asio::steady_timer::time_point::max());
      auto registration = token.OnCancel([&] { hang.cancel(); });
      boost::system::error_code ec;
      co_await hang.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      co_return Error::Cancelled();
    };
  }
};

Result<HttpResponse> RunRetry(Script& script, RetryOptions options, FakeTime& time, CancelToken cancel = {}) {
  boost::asio::io_context io;
  return RunOn(io, SendWithRetryAsync(script.Send(), std::move(options), time, std::move(cancel)));
}

TEST(RetryTest, AZeroBudgetMakesNoAttemptAndReportsNoAnswer) {
  Script script{{Step{AnswerWith(200)}}};
  FakeTime time;
  Result<HttpResponse> result = RunRetry(script, RetryOptions{.budget = 0ms}, time);
  ASSERT_TRUE(result.has_error());
  EXPECT_EQ(result.error().message, "Request got no answer within the 0s retry budget.");
  EXPECT_EQ(script.attempts, 0);
}

TEST(RetryTest, BacksOffExponentiallyUpToTheLongestDelayAndTheRemainingBudget) {
  Script script{{Step{Error::Make(HttpReason::kRequestFailed, "Connection refused")}}};
  FakeTime time;
  Result<HttpResponse> result = RunRetry(script, RetryOptions{.budget = 10'000ms}, time);
  EXPECT_EQ(time.waits, (std::vector<milliseconds>{250ms, 500ms, 1000ms, 2000ms, 4000ms, 2250ms}));
  ASSERT_TRUE(result.has_error());
  EXPECT_EQ(result.error().code, HttpReason::kRequestFailed);
  EXPECT_EQ(result.error().message, "Request failed, and the 10s retry budget ran out.");
}

TEST(RetryTest, ARefusedDestinationIsRetriedAsARequestFailure) {
  Script script{{Step{Error::Make(HttpReason::kRefusedDestination, "That installation was removed.")}}};
  FakeTime time;
  Result<HttpResponse> result = RunRetry(script, RetryOptions{.budget = 1000ms}, time);
  ASSERT_TRUE(result.has_error());
  EXPECT_EQ(result.error().code, HttpReason::kRequestFailed);
  EXPECT_EQ(result.error().message, "Request failed, and the 1s retry budget ran out.");
  EXPECT_GT(script.attempts, 1);
}

TEST(RetryTest, HonoursRetryAfterAndReturnsTheLastRetriableAnswer) {
  HttpHeaders retry_after;
  retry_after.Add("Retry-After", "10");
  Script script{{Step{AnswerWith(503, retry_after)}}};
  FakeTime time;
  Result<HttpResponse> result = RunRetry(script, RetryOptions{}, time);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, 503);
  EXPECT_EQ(time.waits, (std::vector<milliseconds>{10s, 10s, 10s}));
}

TEST(RetryTest, ReturnsNonRetriableAnswersAtOnce) {
  struct Case {
    int status;
    bool retry_on_status;
  };
  for (Case c : {Case{404, true}, Case{200, true}, Case{500, false}, Case{429, false}}) {
    Script script{{Step{AnswerWith(c.status)}, Step{AnswerWith(200)}}};
    FakeTime time;
    Result<HttpResponse> result = RunRetry(script, RetryOptions{.retry_on_status = c.retry_on_status}, time);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(script.attempts, 1) << c.status;
  }
}

TEST(RetryTest, RetriesRetriableStatusesUntilAnAnswerComes) {
  Script script{{Step{AnswerWith(408)}, Step{AnswerWith(429)}, Step{AnswerWith(502)}, Step{AnswerWith(201)}}};
  FakeTime time;
  Result<HttpResponse> result = RunRetry(script, RetryOptions{}, time);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, 201);
  EXPECT_EQ(script.attempts, 4);
}

TEST(RetryTest, AnAttemptCutShortByTheBudgetReportsTheEarlierFailure) {
  Script script{{Step{Error::Make(HttpReason::kRequestFailed, "Connection refused")}, Step{std::nullopt}}};
  FakeTime time;
  Result<HttpResponse> result = RunRetry(script, RetryOptions{.budget = 1000ms}, time);
  ASSERT_TRUE(result.has_error());
  EXPECT_EQ(result.error().message, "Request failed, and the 1s retry budget ran out.");
}

TEST(RetryTest, OnlyTimeOutsGiveTheNoAnswerSentenceWithTheAttemptLimit) {
  Script script{{Step{std::nullopt}}};
  FakeTime time;
  Result<HttpResponse> result = RunRetry(script, RetryOptions{.budget = 30s, .attempt_limit = 10s}, time);
  ASSERT_TRUE(result.has_error());
  EXPECT_EQ(result.error().message,
            "Request got no answer within the 30s retry budget. Each attempt is limited to 10s.");
  EXPECT_EQ(result.error().code, HttpReason::kRequestFailed);
}

TEST(RetryTest, AWithdrawingGuardSendsNothing) {
  Script script{{Step{AnswerWith(200)}}};
  FakeTime time;
  Result<HttpResponse> result = RunRetry(script, RetryOptions{.guard = [] { return false; }}, time);
  ASSERT_TRUE(result.has_error());
  EXPECT_EQ(result.error().code, ErrorReason::kCancelled);
  EXPECT_EQ(result.error().message, kWithdrawnMessage);
  EXPECT_EQ(script.attempts, 0);
}

TEST(RetryTest, OtherFailuresAndTheCallersCancellationAreNotRetried) {
  Script script{{Step{Error::Make(HttpReason::kJson, "bad body")}}};
  FakeTime time;
  EXPECT_EQ(RunRetry(script, RetryOptions{}, time).error().code, HttpReason::kJson);
  EXPECT_EQ(script.attempts, 1);

  Script failing{{Step{Error::Make(HttpReason::kRequestFailed, "refused")}}};
  CancelSource cancel;
  cancel.Cancel();
  Result<HttpResponse> result = RunRetry(failing, RetryOptions{}, time, cancel.Token());
  EXPECT_EQ(result.error().code, ErrorReason::kCancelled);
}

TEST(RetryTest, RetriesAgainstARealServer) {
  int calls = 0;
  testing::HttpTestServer server([&](const testing::ReceivedRequest&) {
    return testing::TestResponse{.status = ++calls < 3 ? 503 : 200, .body = "done"};
  });
  boost::asio::io_context io;
  HttpClient client("test", std::make_shared<CurlTransport>(io, TransportOptions{}));
  FakeTime time;
  time.park_at_least = 10s;
  Result<HttpResponse> result = RunOn(io, PostWithRetryAsync(client, server.Url("/hook"), "{}", time, {}, {}));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->body, "done");
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.requests()[2].body, "{}");
  EXPECT_EQ(time.waits, (std::vector<milliseconds>{250ms, 500ms}));
}

TEST(RetryTest, RetryAfterAsADateCountsFromTheResponseDate) {
  FakeTime time;
  HttpResponse response;
  response.headers.Add("Retry-After", "Wed, 21 Oct 2015 07:28:30 GMT");
  response.headers.Add("Date", "Wed, 21 Oct 2015 07:28:00 GMT");
  EXPECT_EQ(RetryAfterOf(response, time), milliseconds(30s));
  response.headers.Set("Date", "Wed, 21 Oct 2015 07:29:00 GMT");
  EXPECT_EQ(RetryAfterOf(response, time), 0ms);
  EXPECT_EQ(RetryAfterOf(HttpResponse{}, time), std::nullopt);
}

TEST(RetryTest, TextHelpers) {
  EXPECT_EQ(StripControlCharacters(std::nullopt), "");
  EXPECT_EQ(StripControlCharacters("a\tb\nc\x7f" "d\xc2\x85" "e\xc3\xa9"), "abcde\xc3\xa9");
  struct UrlCase {
    const char* text;
    bool acceptable;
  };
  for (UrlCase c : {UrlCase{"https://example.com", true}, UrlCase{"HTTP://example.com:8080/x", true},
                    UrlCase{"/relative/path", false}, UrlCase{"ftp://example.com", false},
                    UrlCase{"example.com", false}, UrlCase{"localhost:8080", false}}) {
    EXPECT_EQ(IsAcceptableUrl(c.text), c.acceptable) << c.text;
  }
  EXPECT_EQ(RetryBudgetMessage(30s, 60s, true), "Request failed, and the 30s retry budget ran out.");
}

}  // namespace
}  // namespace drav
