// The policy judge gateway and client over real HTTP against the loopback
// test server's judge route: what the request carries (in wire order, with
// the action's secrets redacted), how every kind of answer and failure is
// classified, and that one budget on the clock covers getting the client
// and the exchange.

#include "core/policy/policy_judge.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/http/curl_transport.h"
#include "core/policy/policy_wire.h"
#include "recording/redaction/secret_line_redactor.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_task.h"
#include "tests/support/transport_http_clients.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Signed in (or a server without sign-in) after `delay` on the clock.
class DelayedCredentials final : public ICredentialSource {
 public:
  DelayedCredentials(const Clock& clock, std::chrono::milliseconds delay, AuthStatus status)
      : clock_(clock), delay_(delay), status_(status) {}
  asio::awaitable<Result<CredentialState>> ResolveAsync(CancelToken) override {
    if (delay_ > 0ms) co_await clock_.Wait(delay_);
    co_return CredentialState{.bearer = std::nullopt, .status = status_};
  }
  asio::awaitable<Result<CredentialState>> RotateAsync(std::optional<std::string>, CancelToken) override {
    co_return CredentialState{.bearer = std::nullopt, .status = status_};
  }

 private:
  const Clock& clock_;
  std::chrono::milliseconds delay_;
  AuthStatus status_;
};

PolicyJudgeRequestV1 RequestFor(const CanonicalAction& action, int32_t budget_ms) {
  return {.session_id = "session-1",
          .agent_id = "agent-1",
          .vendor = "claude",
          .seam = "hosted_claude_permission",
          .snapshot_id = std::string(64, 'a'),
          .engine_version = "1",
          .action = PolicyWire::ToWire(action, SecretLineRedactor()),
          .turns = std::nullopt,
          .refusals = {.complete = true, .source = "transcript", .entries = {}},
          .snapshot = std::nullopt,
          .budget_ms = budget_ms};
}

class PolicyJudgeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  Shared<PolicyJudgeGateway> Gateway(std::optional<std::string> base_url, std::chrono::milliseconds client_delay = 0ms,
                                     AuthStatus status = AuthStatus::kNoAuthRequired) {
    auto transport = std::make_shared<CurlTransport>(io_, transport_options_);
    auto server = std::make_shared<BrindavalServer>(base_url.value_or("https://unused.invalid"), "/nonexistent");
    auto http = MakeShared<BrindavalHttpClient>(MakeShared<testing_support::TransportHttpClients>(transport),
                                                MakeShared<DelayedCredentials>(clock_, client_delay, status), server);
    return PolicyJudgeGateway::ForHook(http, std::move(base_url), clock_);
  }

  // Starts a consultation; `Finish` runs the loop until it answered.
  void Start(Shared<PolicyJudgeGateway> gateway, std::chrono::milliseconds budget, CancelToken cancel = {}) {
    asio::co_spawn(
        io_,
        [this, gateway, budget, cancel]() -> asio::awaitable<void> {
          result_ = co_await gateway->ConsultAsync(
              [this](int32_t budget_ms) {
                asked_budget_ms_ = budget_ms;
                return RequestFor(action_, budget_ms);
              },
              budget, cancel);
        },
        testing_support::FailTestOnException{"consult"});
  }
  template <class Done>
  void RunUntil(Done done) {
    // The wait restarts a loop that ran out of work (a cancelled exchange
    // leaves no timer or socket behind) before each look.
    ASSERT_TRUE(testing_support::WaitUntil(io_, done, 60s));
  }
  Result<PolicyJudgeResult> Consult(std::optional<std::string> base_url, std::chrono::milliseconds budget = 5s) {
    result_.reset();
    Start(Gateway(std::move(base_url)), budget);
    RunUntil([&] { return result_.has_value(); });
    return *result_;
  }

  test_server::TestHubServer server_;
  // Before the loop: coroutines the loop still holds at its end leave the
  // clock's waiter list as they are destroyed.
  testing_support::ManualClock clock_;
  asio::io_context io_;
  CanonicalAction action_{.kind = ActionKind::kShell,
                          .vendor = "claude",
                          .command = R"(curl -H "Authorization: Bearer x" https://example.com)",
                          .analyzed = false,
                          .raw_tool_name = "Bash",
                          .raw_payload_json =
                              R"({"command":"curl -H \"Authorization: Bearer x\" https://example.com"})"};
  std::optional<Result<PolicyJudgeResult>> result_;
  std::optional<int32_t> asked_budget_ms_;
  TransportOptions transport_options_;
};

TEST_F(PolicyJudgeTest, PostsTheRequestInWireOrderWithTheActionRedacted) {
  server_.policy_judge().Script({200, R"({"outcome":"deny","rationale":"not here","consultation_id":"c1"})", 0ms});
  const Result<PolicyJudgeResult> result = Consult(server_.base_url() + "//");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, (PolicyJudgeResult{PolicyOutcome::kDeny,
                                        PolicyJudgeConsultationV1{.consultation_id = "c1", .outcome = "deny"},
                                        std::nullopt, "not here"}));
  ASSERT_EQ(server_.policy_judge().Requests().size(), 1u);
  const test_server::PolicyJudgeRequest request = server_.policy_judge().Requests().front();
  EXPECT_EQ(request.content_type, "application/json; charset=utf-8");
  ASSERT_TRUE(asked_budget_ms_.has_value());
  EXPECT_LE(*asked_budget_ms_, 4750);
  EXPECT_GE(*asked_budget_ms_, 4700);
  const std::string& body = request.body;
  EXPECT_EQ(body.rfind(R"({"session_id":"session-1","agent_id":"agent-1","vendor":"claude",)"
                       R"("seam":"hosted_claude_permission","snapshot_id":")",
                       0),
            0u);
  EXPECT_NE(body.find(R"(,"turns":null,"refusals":{"complete":true,"source":"transcript","entries":[]},)"
                      R"("snapshot":null,"budget_ms":)" +
                      std::to_string(*asked_budget_ms_) + "}"),
            std::string::npos);
  // The bearer token is gone from the command and from the raw payload.
  EXPECT_EQ(body.find("Bearer x"), std::string::npos) << body;
  EXPECT_NE(body.find("REDACTED"), std::string::npos) << body;
}

TEST_F(PolicyJudgeTest, EveryAnswerAndFailureIsAResult) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    PolicyJudgeResult expected;
  };
  const PolicyJudgeConsultationV1 capital{.outcome = "Allow"};
  const Case cases[] = {
      {"allow", 200, R"({"outcome":"allow","rationale":"fine"})",
       {PolicyOutcome::kAllow, PolicyJudgeConsultationV1{.outcome = "allow"}, std::nullopt, "fine"}},
      {"ask", 201, R"({"outcome":"ask"})", {PolicyOutcome::kAsk, PolicyJudgeConsultationV1{.outcome = "ask"}, {}, {}}},
      {"uncertain keeps the consultation, not the rationale", 200, R"({"outcome":"uncertain","rationale":"hm"})",
       PolicyJudgeResult::PassThrough("judge_uncertain", PolicyJudgeConsultationV1{.outcome = "uncertain"})},
      {"a capital letter is malformed", 200, R"({"outcome":"Allow"})",
       PolicyJudgeResult::PassThrough("judge_malformed_response", capital)},
      {"no outcome is malformed", 200, R"({"cache":"hit"})",
       PolicyJudgeResult::PassThrough("judge_malformed_response", PolicyJudgeConsultationV1{.cache = "hit"})},
      {"null", 200, "null", PolicyJudgeResult::PassThrough("judge_malformed_response")},
      {"not JSON", 200, "<html>", PolicyJudgeResult::PassThrough("judge_malformed_response")},
      {"a number for the outcome", 200, R"({"outcome":1})", PolicyJudgeResult::PassThrough("judge_malformed_response")},
      {"503", 503, R"({"outcome":"allow"})", PolicyJudgeResult::PassThrough("judge_http_error")},
  };
  for (const Case& c : cases) {
    server_.policy_judge().Script({c.status, c.body, 0ms});
    const Result<PolicyJudgeResult> result = Consult(server_.base_url());
    ASSERT_TRUE(result.has_value()) << c.name;
    EXPECT_EQ(*result, c.expected) << c.name;
  }
  const size_t posted = server_.policy_judge().Requests().size();

  // Answered before any client or request exists.
  struct Early {
    std::optional<std::string> base_url;
    std::chrono::milliseconds budget;
    std::string failure;
  };
  const Early early[] = {
      {std::nullopt, 5s, "judge_client_unavailable"},
      {"  ", 5s, "judge_client_unavailable"},
      {"127.0.0.1:1/api", 5s, "judge_client_unavailable"},
      {"ftp://127.0.0.1/", 5s, "judge_client_unavailable"},
      {server_.base_url(), 0ms, "judge_timeout"},
      {server_.base_url(), -5ms, "judge_timeout"},
  };
  for (const Early& e : early) {
    const Result<PolicyJudgeResult> result = Consult(e.base_url, e.budget);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, PolicyJudgeResult::PassThrough(e.failure)) << e.base_url.value_or("none");
  }
  EXPECT_EQ(server_.policy_judge().Requests().size(), posted);

  // Nothing listens (port 1 of the loopback refuses): a transport error.
  EXPECT_EQ(Consult("http://127.0.0.1:1").value(), PolicyJudgeResult::PassThrough("judge_transport_error"));

  // A client that is not usable.
  result_.reset();
  Start(Gateway(server_.base_url(), 0ms, AuthStatus::kNotAuthenticated), 5s);
  RunUntil([&] { return result_.has_value(); });
  EXPECT_EQ(result_->value(), PolicyJudgeResult::PassThrough("judge_client_unavailable"));
}

TEST_F(PolicyJudgeTest, TheBudgetOnTheClockCoversClientAndExchange) {
  // A 6 s answer to a 5 s budget.
  server_.policy_judge().Script({200, R"({"outcome":"allow"})", 6s});
  Start(Gateway(server_.base_url()), 5s);
  RunUntil([&] { return server_.policy_judge().Requests().size() == 1 && clock_.WaiterCount() > 0; });
  clock_.Advance(5s);
  RunUntil([&] { return result_.has_value(); });
  EXPECT_EQ(result_->value(), PolicyJudgeResult::PassThrough("judge_timeout"));

  // Client creation that outlasts the budget.
  result_.reset();
  Start(Gateway(server_.base_url(), 7s), 5s);
  RunUntil([&] { return clock_.WaiterCount() == 2; });
  clock_.Advance(5s);
  RunUntil([&] { return result_.has_value(); });
  EXPECT_EQ(result_->value(), PolicyJudgeResult::PassThrough("judge_timeout"));
  EXPECT_EQ(server_.policy_judge().Requests().size(), 1u);

  // Client creation took 4.9 s: the exchange gets the rest, the server is
  // told nothing is left to spend.
  result_.reset();
  asked_budget_ms_.reset();
  server_.policy_judge().Script({200, R"({"outcome":"allow"})", 0ms});
  // The late attempt above still waits.
  const size_t waiting = clock_.WaiterCount();
  Start(Gateway(server_.base_url(), 4900ms), 5s);
  RunUntil([&] { return clock_.WaiterCount() == waiting + 2; });
  clock_.Advance(4900ms);
  RunUntil([&] { return result_.has_value(); });
  EXPECT_EQ(result_->value().outcome, PolicyOutcome::kAllow);
  EXPECT_EQ(asked_budget_ms_, 0);

  // The caller's cancellation alone is the caller's.
  result_.reset();
  server_.policy_judge().Script({200, R"({"outcome":"allow"})", 6s});
  CancelSource caller;
  Start(Gateway(server_.base_url()), 5s, caller.Token());
  RunUntil([&] { return server_.policy_judge().Requests().size() == 3; });
  caller.Cancel();
  RunUntil([&] { return result_.has_value(); });
  ASSERT_FALSE(result_->has_value());
  EXPECT_TRUE(result_->error().IsCancelled());
}

// The caller's cancellation and the budget running out together: the
// budget wins, the caller gets a result.
TEST_F(PolicyJudgeTest, TheBudgetWinsOverTheCallersCancellation) {
  server_.policy_judge().Script({200, R"({"outcome":"allow"})", 6s});
  CancelSource caller;
  Start(Gateway(server_.base_url()), 5s, caller.Token());
  RunUntil([&] { return server_.policy_judge().Requests().size() == 1 && clock_.WaiterCount() > 0; });
  caller.Cancel();
  clock_.Advance(5s);
  RunUntil([&] { return result_.has_value(); });
  ASSERT_TRUE(result_->has_value()) << result_->error().message;
  EXPECT_EQ(result_->value(), PolicyJudgeResult::PassThrough("judge_timeout"));
}

// A 2xx body is read through the HTTP client's cap: one over it is not an
// answer that can be read.
TEST_F(PolicyJudgeTest, AnAnswerOverTheBodyCapIsMalformed) {
  transport_options_.max_body_bytes = 1024;
  server_.policy_judge().Script({200, R"({"outcome":"allow","rationale":")" + std::string(4096, 'r') + R"("})", 0ms});
  EXPECT_EQ(Consult(server_.base_url()).value(), PolicyJudgeResult::PassThrough("judge_malformed_response"));
  // Within the cap the same client reads it.
  server_.policy_judge().Script({200, R"({"outcome":"allow","rationale":"short"})", 0ms});
  EXPECT_EQ(Consult(server_.base_url()).value().outcome, PolicyOutcome::kAllow);
}

// Only a 2xx answer's body is read: an error status is an HTTP error
// whatever its body holds, even one over the client's cap.
TEST_F(PolicyJudgeTest, AnErrorStatusIsAnHttpErrorWithoutItsBodyRead) {
  transport_options_.max_body_bytes = 1024;
  for (const int status : {500, 413, 429}) {
    SCOPED_TRACE(status);
    server_.policy_judge().Script({status, std::string(64 * 1024, 'e'), 0ms});
    EXPECT_EQ(Consult(server_.base_url()).value(), PolicyJudgeResult::PassThrough("judge_http_error"));
  }
}

}  // namespace
}  // namespace drav
