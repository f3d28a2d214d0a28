/*
 * Drives agent registration against a fake hub and checks what follows from its answer: the run
 * starts at once, waits for a later registration, or never starts. Each agent carries a
 * registration state that is pending, accepted or refused, and both the run start and other
 * waiting work hang on it. The fixture keeps one io_context, clock and set of recording fakes for
 * a whole test. Background work moves only when the test polls the context, so each step is
 * followed by a poll before its effects are checked.
 */
#include "daemon/orchestrator/reports/agent_registration.h"

#include <gtest/gtest.h>

#include <memory>

#include "daemon/orchestrator/agent_instance.h"
#include "tests/core/async/await_in_test.h"
#include "tests/daemon/orchestrator/orchestrator_test_support.h"
#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_task.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Gives every registration the same preset answer and keeps what it was sent. Terminal sizes are
// noted as text, such as a1 120x40.
class RegistrationTestHub : public IAgentRegistrationHub {
 public:
  asio::awaitable<Result<AgentRegisteredResponse>> AgentRegisteredAsync(AgentRegistered registration) override {
    registrations.push_back(std::move(registration));
    // Runs after the request has arrived and before the answer goes out, which lets a test change
    // the agent while its registration is in flight.
    if (before_answer) before_answer();
    co_return answer;
  }
  asio::awaitable<Result<void>> SendTerminalDimensionsAsync(std::string agent_id, int32_t cols, int32_t rows,
                                                            CancelToken) override {
    dims.push_back(agent_id + " " + std::to_string(cols) + "x" + std::to_string(rows));
    co_return Result<void>();
  }

  AgentRegisteredResponse answer = AgentRegisteredResponse::Accepted();
  std::function<void()> before_answer;
  std::vector<AgentRegistered> registrations;
  std::vector<std::string> dims;
};

class AgentRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }

  void Make() {
    registration_ = std::make_unique<AgentRegistration>(
        io_.get_executor(),
        AgentRegistrationOptions{
            .hub = hub_, .run_starts = run_starts_, .repositories = run_repositories_, .clock = clock_},
        Logger("registration"));
  }

  // The fixed 120 by 40 size is what the hub should be told once the agent is registered.
  std::shared_ptr<AgentInstance> Agent(std::string id) {
    auto agent = std::make_shared<AgentInstance>(
        io_.get_executor(),
        AgentInstance::Launch{.id = std::move(id), .prompt = "p", .repo_path = "/repo", .vendor = "claude"},
        MakeShared<orchestrator_testing::ExitedRuntime>());
    agent->current_cols = 120;
    agent->current_rows = 40;
    return agent;
  }

  // Waits for the answer and then polls once more, because registering leaves work behind in the
  // background. The context must be restarted first: once it has stopped, poll would return
  // without running anything.
  Result<AgentRegisteredResponse> Register(const std::shared_ptr<AgentInstance>& agent) {
    std::optional<Result<AgentRegisteredResponse>> answer =
        testing_support::AwaitInTest(io_, registration_->RegisterAgentAsync(agent));
    EXPECT_TRUE(answer);
    io_.restart();
    io_.poll();
    // A missing answer has already failed the expectation above; the error value lets the test go
    // on without reading an empty optional.
    return answer ? *answer : Result<AgentRegisteredResponse>(Error::Make(ErrorReason::kIo, "no answer"));
  }

  asio::io_context io_;
  testing_support::ManualClock clock_;
  testing_support::CapturedLog log_;
  RegistrationTestHub hub_;
  std::unique_ptr<AgentRegistration> registration_;
  orchestrator_testing::RecordingRunStarts run_starts_;
  orchestrator_testing::RecordingRunRepositories run_repositories_;
};

TEST_F(AgentRegistrationTest, TheAnswerDecidesWhetherTheRunStartsNowLaterOrNever) {
  struct Case {
    std::string name;
    AgentRegisteredResponse answer;
    bool refused;
    std::optional<std::string> refusal;
    bool started_now;
    // True and false are settled outcomes.
    std::optional<bool> registration;  // none: still pending
  };
  // An unanswered registration is treated like an accepted one. Refusals that concern only the
  // connection leave the agent waiting, since a new connection may still register it. Every other
  // reason is final, and the match is exact: the capitalised near miss is a real refusal.
  const Case cases[] = {
      {"registered", AgentRegisteredResponse::Accepted(), false, std::nullopt, true, true},
      {"unanswered registration", AgentRegisteredResponse::Unanswered(), false, std::nullopt, true, true},
      {"refused for the connection",
       {.registered = false, .refused_reason = "connection_vanished"},
       false,
       std::nullopt,
       false,
       std::nullopt},
      {"not a daemon connection",
       {.registered = false, .refused_reason = "not_a_daemon"},
       false,
       std::nullopt,
       false,
       std::nullopt},
      {"refused with a reason", {.registered = false, .refused_reason = "quota"}, true, "quota", false, false},
      {"refused without a reason", {.registered = false}, true, "", false, false},
      {"near miss of a connection reason",
       {.registered = false, .refused_reason = "Connection_Vanished"},
       true,
       "Connection_Vanished",
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fakes outlive a case, so leftovers would be counted against the next one.
    run_starts_.starts.clear();
    run_repositories_.paths.clear();
    hub_.dims.clear();
    hub_.answer = c.answer;
    auto agent = Agent("a1");
    Result<AgentRegisteredResponse> answer = Register(agent);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, c.answer);
    // For a connection refusal both fields must stay unset, even though the hub's answer said not
    // registered.
    EXPECT_EQ(agent->registration_refused, c.refused);
    EXPECT_EQ(agent->registration_refusal, c.refusal);
    EXPECT_EQ(run_starts_.starts.size(), c.started_now ? 1u : 0u);
    // A started run's repository is remembered, in the background.
    io_.restart();
    io_.poll();
    EXPECT_EQ(run_repositories_.paths, c.started_now ? std::vector<std::string>{"/repo"} : std::vector<std::string>{});
    EXPECT_EQ(hub_.dims, c.started_now ? std::vector<std::string>{"a1 120x40"} : std::vector<std::string>{});
    if (c.registration) {
      ASSERT_TRUE(agent->registration.IsDone());
      EXPECT_EQ(agent->registration.Peek()->value(), *c.registration);
    } else {
      EXPECT_FALSE(agent->registration.IsDone());
      // A later registration on a new connection starts the run once.
      agent->registration.TrySet(true);
      io_.restart();
      io_.poll();
      EXPECT_EQ(run_starts_.starts.size(), 1u);
      EXPECT_EQ(hub_.dims, std::vector<std::string>{"a1 120x40"});
    }
    // Ends the agent and lets anything tied to its exit finish before the next case uses the same
    // id and fakes.
    agent->exited_cts.Cancel();
    io_.restart();
    io_.poll();
  }
  EXPECT_TRUE(log_.Contains("Server refused the registration of agent a1 (quota)"));
}

TEST_F(AgentRegistrationTest, PrivateAgentsAreNeverRegisteredAndEndedOrStoppedAgentsStartNoRun) {
  auto hidden = Agent("private");
  hidden->is_private = true;
  ASSERT_TRUE(Register(hidden));
  EXPECT_TRUE(hub_.registrations.empty());
  // The registration stays pending for good, so code that waited on it for a private agent would
  // hang.
  EXPECT_FALSE(hidden->registration.IsDone()) << "nothing waits for a private agent's registration";

  auto ended = Agent("ended");
  // The agent exits while the hub is still answering. The acceptance then comes too late, and
  // neither a size nor a run may follow.
  hub_.before_answer = [ended] { ended->exited_cts.Cancel(); };
  ASSERT_TRUE(Register(ended));
  EXPECT_TRUE(hub_.dims.empty());
  EXPECT_TRUE(run_starts_.starts.empty());

  auto stopping = Agent("stopping");
  // Replaces the previous hook. A stop request is weaker than an exit: the agent is still there,
  // so its size goes out, but no run is started.
  hub_.before_answer = [stopping] { stopping->stop_requested = true; };
  ASSERT_TRUE(Register(stopping));
  EXPECT_EQ(hub_.dims, std::vector<std::string>{"stopping 120x40"}) << "the size is still sent";
  EXPECT_TRUE(run_starts_.starts.empty());
}

TEST_F(AgentRegistrationTest, WorkWaitingForTheRegistrationRunsTheMatchingContinuationOnce) {
  for (bool accepted : {true, false}) {
    SCOPED_TRACE(accepted);
    auto agent = Agent("a2");
    int registered = 0;
    int refused = 0;
    asio::co_spawn(io_,
                   registration_->OnceRegisteredAsync(
                       agent,
                       [&]() -> asio::awaitable<void> {
                         ++registered;
                         co_return;
                       },
                       [&]() -> asio::awaitable<void> {
                         ++refused;
                         co_return;
                       }),
                   testing_support::FailTestOnException{"once registered"});
    io_.restart();
    io_.poll();
    // While the registration is pending neither continuation may run; the work is parked, not
    // dropped.
    EXPECT_EQ(registered + refused, 0);
    if (accepted) {
      agent->registration.TrySet(true);
    } else {
      // Settles the registration as refused, which must release the waiting work into the second
      // continuation.
      agent->RefuseRegistration("quota");
    }
    io_.restart();
    io_.poll();
    EXPECT_EQ(registered, accepted ? 1 : 0);
    EXPECT_EQ(refused, accepted ? 0 : 1);
  }
  // An agent that ends first runs neither.
  auto gone = Agent("gone");
  bool ran = false;
  asio::co_spawn(io_,
                 registration_->OnceRegisteredAsync(gone,
                                                    [&]() -> asio::awaitable<void> {
                                                      ran = true;
                                                      co_return;
                                                    }),
                 testing_support::FailTestOnException{"once registered"});
  gone->exited_cts.Cancel();
  io_.restart();
  io_.poll();
  EXPECT_FALSE(ran);
}

TEST_F(AgentRegistrationTest, AResumedAgentRefusedForItsConnectionWaitsTheReadinessTimeForARegistration) {
  const AgentRegisteredResponse vanished{.registered = false, .refused_reason = "connection_vanished"};
  // The outer optional tells whether the call has finished, the inner one holds the refusal. A
  // finished call with no refusal means the agent may go on.
  std::optional<std::optional<std::string>> answer;
  // Starts the question and polls without moving the clock, so an empty answer afterwards means
  // the call is waiting. The coroutine gets its inputs as parameters, which live in its frame,
  // rather than as captures of a temporary lambda.
  auto ask = [&](std::shared_ptr<AgentInstance> agent, AgentRegisteredResponse response) {
    answer.reset();
    asio::co_spawn(
        io_,
        [](AgentRegistration* registration, std::shared_ptr<AgentInstance> agent, AgentRegisteredResponse response,
           std::optional<std::optional<std::string>>* out) -> asio::awaitable<void> {
          out->emplace(co_await registration->ResumeRefusalAsync(agent, response));
        }(registration_.get(), agent, response, &answer),
        testing_support::FailTestOnException{"resume refusal"});
    io_.restart();
    io_.poll();
  };

  auto registered_in_time = Agent("r1");
  ask(registered_in_time, vanished);
  EXPECT_FALSE(answer);
  // One second short of the ten-second limit, so a registration arriving now still counts.
  clock_.Advance(9s);
  io_.poll();
  registered_in_time->registration.TrySet(true);
  io_.restart();
  io_.poll();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::nullopt);

  auto timed_out = Agent("r2");
  ask(timed_out, vanished);
  // Reaches the limit with nothing registered. The original reason then becomes the answer, and
  // the agent is marked refused so other waiting work can be settled as well.
  clock_.Advance(10s);
  io_.restart();
  io_.poll();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "connection_vanished");
  EXPECT_TRUE(timed_out->registration_refused);

  // A refusal that is not about the connection is final, so it is answered without any movement of
  // the clock.
  ask(Agent("r3"), AgentRegisteredResponse{.registered = false});
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "") << "a plain refusal without a reason";
  ask(Agent("r4"), AgentRegisteredResponse::Accepted());
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::nullopt);
}

}  // namespace
}  // namespace drav
