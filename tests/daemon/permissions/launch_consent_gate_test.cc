/*
 * Checks how a launch is allowed or denied, first by evaluating rules alone and then through the
 * gate, which asks the owner via the broker when the verdict is to prompt and writes outcomes to a
 * log. Decisions run as coroutines on an io_context that the tests poll by hand, and time moves
 * only when the manual clock is advanced, so no grace or time-out costs real waiting. A test sets
 * a policy, starts a decision and polls until it is parked on the clock or in the broker. It then
 * advances the clock, answers or cancels, and polls again to collect the outcome.
 */
#include "daemon/permissions/launch_consent_gate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/base/round_trip_time.h"
#include "core/control/control_json.h"
#include "daemon/permissions/launch_consent_store.h"
#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/test_task.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;

// Builds a launch by someone who is not the owner. The fields are filled by position, so a change
// to the order in LaunchConsentRequest must be followed here; the last one is requester_is_owner.
LaunchConsentRequest GateLaunch(std::string requester = "bob", std::string vendor = "claude") {
  return {std::move(requester), "agent", "/", std::move(vendor), "Bob B.", false};
}

using GateSlot = std::shared_ptr<std::optional<Result<LaunchConsentOutcome>>>;

// The outcome of a finished decision; a failed one fails the test.
LaunchConsentOutcome GateOutcome(const GateSlot& slot) {
  // Two layers are checked in order: the optional is empty while the decision is still running,
  // and the Result inside it holds an error when the decision was cancelled. The fallback below
  // lets the caller's own comparison run and fail as well.
  EXPECT_TRUE(slot->has_value() && slot->value());
  return slot->has_value() && slot->value() ? slot->value().value() : LaunchConsentOutcome{};
}

TEST(LaunchConsentEngineTest, OwnerThenFirstMatchingRuleThenDefault) {
  // The expected sources name rules by their index in this list, so inserting a rule shifts every
  // "rule[n]" after it.
  const LaunchConsentPolicy policy{
      LaunchConsentDefault::kPrompt,
      45,
      {{"deny", std::nullopt, std::nullopt, std::nullopt, "Codex"},
       {"allow", "Alice", "review", std::nullopt, std::nullopt},
       {"deny", std::nullopt, std::nullopt, "/nonexistent-consent-root/*", std::nullopt},
       {"allow", std::nullopt, std::nullopt, "/*", "claude"}}};
  struct Case {
    const char* label;
    LaunchConsentRequest request;
    LaunchConsentEvaluation expected;
  };
  // For example, bob's claude launch in "/tmp" passes rule 0 (other vendor), rule 1 (other
  // requester) and rule 2 (its root does not exist), and is allowed by rule 3. With the relative
  // path "tmp", rule 3 does not match either and the default, prompt, is left.
  const Case cases[] = {
      {"owner over a denying rule", {"me", "agent", "/", "codex", "", true}, {"owner", LaunchConsentDefault::kAllow}},
      {"vendor ignoring case", {"bob", "agent", "/", "codex", "", false}, {"rule[0]", LaunchConsentDefault::kDeny}},
      {"requester exactly", {"Alice", "review", "/", "pi", "", false}, {"rule[1]", LaunchConsentDefault::kAllow}},
      {"requester in other case", {"alice", "review", "/", "pi", "", false},
       {"default", LaunchConsentDefault::kPrompt}},
      {"kind exactly", {"Alice", "review-flow", "/", "pi", "", false}, {"default", LaunchConsentDefault::kPrompt}},
      {"unresolvable repo skipped", {"bob", "agent", "/tmp", "claude", "", false},
       {"rule[3]", LaunchConsentDefault::kAllow}},
      {"relative repo never matches", {"bob", "agent", "tmp", "claude", "", false},
       {"default", LaunchConsentDefault::kPrompt}},
  };
  for (const Case& c : cases) EXPECT_EQ(LaunchConsentEngine::Evaluate(policy, c.request), c.expected) << c.label;
  // With no rules at all, the default is both the verdict and the named source.
  EXPECT_EQ(LaunchConsentEngine::Evaluate({LaunchConsentDefault::kDeny, 45, {}}, GateLaunch()),
            (LaunchConsentEvaluation{"default", LaunchConsentDefault::kDeny}));
  EXPECT_EQ(LaunchConsentEngine::KindToken(LaunchKind::kReviewFlow), "review-flow");
  EXPECT_EQ(LaunchConsentEngine::KindToken(LaunchKind::kReview), "review");
  // A number cast to the enum, here 7, has to yield the token "agent" instead of failing.
  EXPECT_EQ(LaunchConsentEngine::KindToken(static_cast<LaunchKind>(7)), "agent");
}

// Wires a real store, decision log, broker and gate to one manual clock and one hand-polled loop.
// The decisions of a test share them, so prompts, subscribers and log lines carry over from one
// step to the next.
class LaunchConsentGateTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    store_ = std::make_unique<LaunchConsentStore>(root_.string(), Logger("drav.Permissions.ConsentStore"),
                                                  SystemAtomicWriteCalls(), clock_);
    log_ = std::make_unique<LaunchConsentDecisionLog>(root_.string(), Logger("drav.Permissions.ConsentLog"));
    // The gate takes the store and the log by reference, so both must be built before it. The
    // broker goes in as a pointer because a gate may also run without one.
    gate_ = std::make_unique<LaunchConsentGate>(*store_, *log_, &broker_, clock_, Logger("drav.Permissions.Gate"));
  }

  // A failed ASSERT returns from this helper only; the test that called it goes on with the policy
  // that was there before.
  void UsePolicy(LaunchConsentDefault verdict, int32_t timeout = 45, std::vector<LaunchConsentRule> rules = {}) {
    ASSERT_TRUE(store_->TryReplace({verdict, timeout, std::move(rules)}));
  }

  // Starts a decision; its outcome lands in the returned slot.
  GateSlot Decide(std::string agent_id, LaunchConsentRequest request, CancelToken token = {}) {
    return DecideWith(*gate_, std::move(agent_id), std::move(request), std::move(token));
  }
  // Only queues the decision: nothing of it runs until RunUntil polls the loop. The gate is held
  // by reference and must outlive the coroutine.
  GateSlot DecideWith(LaunchConsentGate& gate, std::string agent_id, LaunchConsentRequest request,
                      CancelToken token = {}) {
    auto slot = std::make_shared<std::optional<Result<LaunchConsentOutcome>>>();
    // The lambda captures nothing and takes all it needs as parameters, because parameters are
    // kept in the coroutine frame, whereas captures would die with the temporary lambda object at
    // the first suspension.
    asio::co_spawn(
        io_,
        [](LaunchConsentGate& gate, std::string id, LaunchConsentRequest launch, CancelToken cancel,
           std::shared_ptr<std::optional<Result<LaunchConsentOutcome>>> into) -> asio::awaitable<void> {
          *into = co_await gate.DecideAsync(std::move(id), std::move(launch), std::move(cancel));
        }(gate, std::move(agent_id), std::move(request), std::move(token), slot),
        testing_support::FailTestOnException{"consent decision"});
    // The slot is shared with the coroutine, so it stays valid for whichever of the two lasts
    // longer.
    return slot;
  }

  // Runs everything that is ready, so that what waits only for the manual
  // clock or for the test is all that is left; then asks `done`.
  template <typename Condition>
  bool RunUntil(Condition done) {
    // A context that has run out of work is stopped and would poll nothing, so it is restarted on
    // each call. The loop goes on until a poll runs no handler, since one handler may queue the
    // next. The condition is then asked once, without waiting; passing one that returns true
    // merely drains the loop.
    io_.restart();
    while (io_.poll() > 0) {
    }
    return done();
  }

  // Reads one JSON record per line. A log that was never created gives an empty list, because the
  // first getline fails.
  std::vector<ConsentDecisionRecord> LoggedDecisions() const {
    std::vector<ConsentDecisionRecord> records;
    std::ifstream in(log_->Path());
    for (std::string line; std::getline(in, line);) {
      auto record = ReadControlMessage<ConsentDecisionRecord>(line);
      // The outer check is for a line that could not be read, the inner one for a read that gave
      // no record.
      EXPECT_TRUE(record && *record) << line;
      if (record && *record) records.push_back(**record);
    }
    return records;
  }

  // Before the loop: waits still queued on the loop refer to it.
  testing_support::ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))};
  asio::io_context io_;
  // Declared after io_, because its initializer takes that loop's executor.
  LaunchConsentBroker broker_{io_.get_executor(), Logger("drav.Permissions.LaunchConsentBroker")};
  std::unique_ptr<LaunchConsentStore> store_;
  std::unique_ptr<LaunchConsentDecisionLog> log_;
  // Last, so that it is destroyed before the store, the log and the broker it refers to.
  std::unique_ptr<LaunchConsentGate> gate_;
};

TEST_F(LaunchConsentGateTest, PolicyDecisionsAreRecordedOnceEach) {
  // One policy serves all three sources: the owner passes before any rule, "PI" matches the "pi"
  // rule whatever its case, and bob's claude launch falls through to deny.
  UsePolicy(LaunchConsentDefault::kDeny, 45, {{"allow", std::nullopt, std::nullopt, std::nullopt, "pi"}});
  LaunchConsentRequest owner = GateLaunch("me");
  // The flag makes this the owner's launch, not the name "me".
  owner.requester_is_owner = true;
  const auto by_owner = Decide("a1", owner);
  const auto by_rule = Decide("a2", GateLaunch("bob", "PI"));
  const auto by_default = Decide("a3", GateLaunch());
  // Each slot dereferences to its optional, which is true once an outcome is stored. The clock is
  // not advanced, as decisions made by policy wait for nothing.
  ASSERT_TRUE(RunUntil([&] { return *by_owner && *by_rule && *by_default; }));
  EXPECT_EQ(GateOutcome(by_owner), (LaunchConsentOutcome{true, "owner", "allowed by daemon owner policy"}));
  EXPECT_EQ(GateOutcome(by_rule), (LaunchConsentOutcome{true, "rule[0]", "allowed by daemon owner policy"}));
  EXPECT_EQ(GateOutcome(by_default), (LaunchConsentOutcome{false, "default", "denied by daemon owner policy"}));
  const std::vector<ConsentDecisionRecord> lines = LoggedDecisions();
  ASSERT_EQ(lines.size(), 3u);
  // The clock has not moved, so the record carries its starting point: 1,800,000,000 seconds after
  // the epoch is 08:00 UTC on 15 January 2027.
  EXPECT_EQ(lines[0], (ConsentDecisionRecord{"2027-01-15T08:00:00.0000000+00:00", "a1", "me", true, "agent", "/",
                                             "claude", "allowed", "owner", "Bob B."}));
  EXPECT_EQ(lines[1].source, "rule[0]");
  EXPECT_EQ(lines[2].outcome, "denied");
  EXPECT_EQ(broker_.PendingCount(), 0u);
}

TEST_F(LaunchConsentGateTest, PromptWithoutAnInterfaceInTimeIsDenied) {
  // An interface that subscribes just as a 5-second grace ends gets the
  // prompt with no time left.
  UsePolicy(LaunchConsentDefault::kPrompt, 5);
  const auto no_time_left = Decide("a1", GateLaunch());
  // One waiter on the clock shows that the decision has reached its grace wait. Advancing earlier
  // would move time before the wait had begun.
  ASSERT_TRUE(RunUntil([&] { return clock_.WaiterCount() == 1; }));
  clock_.Advance(seconds(5));
  // Subscribing before the loop is polled again makes the end of the grace and the new subscriber
  // visible to the decision together. The time left is 5 - 5 = 0 seconds, so the outcome is a
  // time-out and not "prompt_no_ui".
  const LaunchConsentSubscriber subscriber = broker_.Subscribe(io_.get_executor());
  ASSERT_TRUE(RunUntil([&] { return no_time_left->has_value(); }));
  EXPECT_EQ(GateOutcome(no_time_left),
            (LaunchConsentOutcome{false, "prompt_timeout", "owner did not respond within 5s"}));
  // The prompt was delivered all the same, although it could no longer be answered.
  EXPECT_EQ(subscriber.prompts->Count(), 1u);
  broker_.Unsubscribe(subscriber.id);

  // With a time-out of 45 seconds the grace is still 5: nothing is decided after 4 seconds, and
  // one more ends it.
  UsePolicy(LaunchConsentDefault::kPrompt, 45);
  const auto grace = Decide("a2", GateLaunch());
  ASSERT_TRUE(RunUntil([&] { return clock_.WaiterCount() == 1; }));
  clock_.Advance(seconds(4));
  // Drains the loop so that an outcome stored too early would show in the next check.
  RunUntil([] { return true; });
  EXPECT_FALSE(grace->has_value());
  clock_.Advance(seconds(1));
  ASSERT_TRUE(RunUntil([&] { return grace->has_value(); }));
  EXPECT_EQ(GateOutcome(grace).detail, "owner approval required and no approval UI attached within 5.0s grace");

  // A null broker means there is nobody who could ever attach, so the decision is denied without
  // any grace and the clock stays where it is.
  LaunchConsentGate without(*store_, *log_, nullptr, clock_, Logger("drav.Permissions.Gate"));
  const auto no_prompter = DecideWith(without, "a3", GateLaunch());
  ASSERT_TRUE(RunUntil([&] { return no_prompter->has_value(); }));
  EXPECT_EQ(GateOutcome(no_prompter),
            (LaunchConsentOutcome{false, "prompt_no_ui",
                                  "owner approval required and no approval UI is attached to this daemon"}));
  // Denials for want of an answer are recorded like any other outcome, one line per decision.
  EXPECT_EQ(LoggedDecisions().size(), 3u);
  EXPECT_EQ(broker_.PendingCount(), 0u);
}

// An interface that subscribes 3 s into the grace gets the prompt at once;
// the prompt then waits only what is left of the time-out.
TEST_F(LaunchConsentGateTest, LateSubscriberGetsThePromptWithinTheRemainingTime) {
  UsePolicy(LaunchConsentDefault::kPrompt, 45);
  testing_support::CapturedLog log;
  // Both rounds use the agent id "a1", which works only because an answered prompt no longer
  // counts as pending.
  for (bool answer : {false, true}) {
    // Taken before the decision starts: the prompt must carry the time of the request, not the
    // time three seconds later when the interface subscribes.
    const std::string started = FormatRoundTripUtc(clock_.UtcNow());
    const auto decision = Decide("a1", GateLaunch());
    ASSERT_TRUE(RunUntil([&] { return clock_.WaiterCount() == 1; }));
    clock_.Advance(seconds(3));
    const LaunchConsentSubscriber subscriber = broker_.Subscribe(io_.get_executor());
    ASSERT_TRUE(RunUntil([&] { return subscriber.prompts->Count() == 1; }));
    const LaunchConsentPromptRequest prompt = *subscriber.prompts->TryRead();
    EXPECT_EQ(prompt.request_id, "a1");
    EXPECT_EQ(prompt.requested_at, started);
    // The prompt names the whole time-out of the policy, although only 42 seconds of it remain.
    EXPECT_EQ(prompt.timeout_seconds, 45);
    EXPECT_EQ(prompt.prompt_id.size(), 32u);
    EXPECT_EQ(prompt.prompt_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The grace wait has given way to the wait for an answer, so there is again exactly one
    // waiter.
    ASSERT_TRUE(RunUntil([&] { return clock_.WaiterCount() == 1; }));
    // 3 + 41 = 44 seconds have now passed, one short of the time-out, so the decision must still
    // be open.
    clock_.Advance(seconds(41));
    RunUntil([] { return true; });
    ASSERT_FALSE(decision->has_value());
    // An answer naming an earlier prompt leaves this one pending.
    EXPECT_FALSE(broker_.TryResolve("a1", true, std::string(32, '0')));
    // The first valid answer wins. The opposite answer right after it is refused although the loop
    // has not run in between, so the prompt is settled within TryResolve itself.
    EXPECT_TRUE(broker_.TryResolve("a1", answer, prompt.prompt_id));
    EXPECT_FALSE(broker_.TryResolve("a1", !answer, std::nullopt));
    ASSERT_TRUE(RunUntil([&] { return decision->has_value(); }));
    EXPECT_EQ(GateOutcome(decision), (LaunchConsentOutcome{answer, "prompt_user",
                                                       answer ? "approved by daemon owner" : "declined by daemon owner"}));
    broker_.Unsubscribe(subscriber.id);
    // Unsubscribing also completes the subscriber's queue, which tells its reader that no more
    // prompts will come.
    EXPECT_TRUE(subscriber.prompts->IsCompleted());
  }
  EXPECT_TRUE(log.Contains("Launch a1 awaiting owner consent (timeout 45s)"));

  // Past the time-out nobody answers: 3 s of grace used, 42 s left.
  const LaunchConsentSubscriber subscriber = broker_.Subscribe(io_.get_executor());
  // The subscriber is already there when this decision starts, so the prompt goes out without a
  // grace and a single advance of 45 seconds ends it.
  const auto unanswered = Decide("a2", GateLaunch());
  ASSERT_TRUE(RunUntil([&] { return clock_.WaiterCount() == 1; }));
  clock_.Advance(seconds(45));
  ASSERT_TRUE(RunUntil([&] { return unanswered->has_value(); }));
  EXPECT_EQ(GateOutcome(unanswered),
            (LaunchConsentOutcome{false, "prompt_timeout", "owner did not respond within 45s"}));
  // The time-out has removed the prompt, so a late answer finds nothing to settle and cannot turn
  // the denial around.
  EXPECT_FALSE(broker_.TryResolve("a2", true, std::nullopt));
  EXPECT_EQ(broker_.PendingCount(), 0u);
  broker_.Unsubscribe(subscriber.id);
}

TEST_F(LaunchConsentGateTest, BrokerKeepsOnePromptPerAgentAndWaitsAgainWhenTheLastSubscriberLeaves) {
  UsePolicy(LaunchConsentDefault::kPrompt, 45);
  const LaunchConsentSubscriber first = broker_.Subscribe(io_.get_executor());
  const auto decision = Decide("a1", GateLaunch());
  // The first prompt has to be pending before the second decision starts, or there would be no
  // duplicate to refuse.
  ASSERT_TRUE(RunUntil([&] { return broker_.PendingCount() == 1; }));
  // A second prompt for the same agent is not sent and times out at once;
  // the log says that nobody was asked about it.
  testing_support::CapturedLog log;
  const auto duplicate = Decide("a1", GateLaunch());
  ASSERT_TRUE(RunUntil([&] { return duplicate->has_value(); }));
  EXPECT_EQ(GateOutcome(duplicate).source, "prompt_timeout");
  EXPECT_TRUE(log.Contains("Consent prompt for a1 not sent: a prompt for that agent is still pending"));
  // Still one prompt in the queue: the duplicate did not reach the subscriber.
  EXPECT_EQ(first.prompts->Count(), 1u);
  // A subscriber that joins while the prompt is pending gets it too.
  const LaunchConsentSubscriber second = broker_.Subscribe(io_.get_executor());
  // Counted without polling the loop, so Subscribe itself has to hand over the prompts that are
  // pending.
  EXPECT_EQ(second.prompts->Count(), 1u);
  // Without a prompt id the answer goes to whatever prompt is pending for the agent.
  EXPECT_TRUE(broker_.TryResolve("a1", true, std::nullopt));
  ASSERT_TRUE(RunUntil([&] { return decision->has_value(); }));
  EXPECT_TRUE(GateOutcome(decision).allowed);

  broker_.Unsubscribe(first.id);
  broker_.Unsubscribe(second.id);
  broker_.Unsubscribe(second.id);  // unknown by now: ignored
  const auto alone = Decide("a2", GateLaunch());
  ASSERT_TRUE(RunUntil([&] { return clock_.WaiterCount() == 1; }));
  // With both subscribers gone the gate behaves as if none had ever come: it waits out the
  // 5-second grace and then denies.
  clock_.Advance(seconds(5));
  ASSERT_TRUE(RunUntil([&] { return alone->has_value(); }));
  EXPECT_EQ(GateOutcome(alone).source, "prompt_no_ui");
}

TEST_F(LaunchConsentGateTest, CancelledDecisionRecordsNothing) {
  UsePolicy(LaunchConsentDefault::kPrompt, 45);
  const LaunchConsentSubscriber subscriber = broker_.Subscribe(io_.get_executor());
  CancelSource during_prompt;
  // The token is the only thing that ends this decision; nobody answers and the clock does not
  // move.
  const auto prompted = Decide("a1", GateLaunch(), during_prompt.Token());
  ASSERT_TRUE(RunUntil([&] { return broker_.PendingCount() == 1; }));
  during_prompt.Cancel();
  ASSERT_TRUE(RunUntil([&] { return prompted->has_value(); }));
  // A cancelled decision ends in an error rather than a denial, so a caller can tell it from the
  // owner's refusal.
  ASSERT_FALSE(prompted->value());
  EXPECT_TRUE(prompted->value().error().IsCancelled());
  EXPECT_EQ(broker_.PendingCount(), 0u);
  // Leaves the broker without a subscriber, so the second decision is cancelled in the grace wait
  // instead of in the prompt.
  broker_.Unsubscribe(subscriber.id);

  CancelSource during_grace;
  const auto waiting = Decide("a2", GateLaunch(), during_grace.Token());
  ASSERT_TRUE(RunUntil([&] { return clock_.WaiterCount() == 1; }));
  during_grace.Cancel();
  ASSERT_TRUE(RunUntil([&] { return waiting->has_value(); }));
  EXPECT_TRUE(!waiting->value() && waiting->value().error().IsCancelled());
  // Covers both cancellations, the one during the prompt and the one during the grace.
  EXPECT_TRUE(LoggedDecisions().empty());
}

}  // namespace
}  // namespace drav
