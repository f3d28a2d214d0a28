/*
 * Checks how an agent's activity clock turns turns, hook reports, terminal output and subagent
 * events into states such as awaiting input, settled and attested, and into observer callbacks.
 * Time comes from a manual clock that the tests advance, so thresholds are met at exact instants
 * without sleeping. A probe owns both clocks and the list of callbacks received; a test acts on
 * the activity clock, then takes the list, which empties it. State carries over between the
 * actions of a test, so their order is part of what is asserted.
 */
#include "daemon/orchestrator/agent_activity_clock.h"

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/activity_observer_double.h"
#include "tests/support/manual_clock.h"

namespace drav {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Records each callback in order, together with what the clock answers from
// inside it: a callback fired under the clock's lock would deadlock here.
struct ActivityClockProbe : IActivityObserver {
  // The declaration order matters: clock is built from references to time and to this probe, so
  // time and fired must exist before it and outlive it.
  testing_support::ManualClock time;
  std::vector<std::string> fired;
  AgentActivityClock clock{time, *this};

  void OnAwaitingInputChanged(bool awaiting) override {
    // A callback that comes before the clock has stored the new value is recorded with "(stale)"
    // added, which no expected list contains, so the step fails.
    fired.push_back(std::string("awaiting:") + (awaiting ? "true" : "false") +
                    (clock.AwaitingInput() == awaiting ? "" : "(stale)"));
  }
  void OnSettledChanged() override {
    fired.push_back(std::string("settled:") + (clock.NothingInFlight() ? "true" : "false"));
  }
  void OnTurnAttestedChanged() override {
    fired.push_back(std::string("attested:") + (clock.TurnAttested() ? "true" : "false"));
  }
  void OnLaunchStageChanged() override { fired.push_back("stage:" + clock.LaunchStage().value_or("-")); }
  void OnTurnEnded() override { fired.push_back("turn_ended"); }
  // Empties the list while returning it, so a check sees only the callbacks since the previous
  // take.
  std::vector<std::string> Take() { return std::exchange(fired, {}); }
};

struct ClockStep {
  std::string what;
  std::function<void(ActivityClockProbe&)> act;
  std::vector<std::string> fired;
};

// The steps share one probe that is not reset in between, so moving or removing a step changes
// what the later ones start from.
void RunSteps(const std::vector<ClockStep>& steps, ActivityClockProbe& probe) {
  for (const ClockStep& step : steps) {
    step.act(probe);
    EXPECT_EQ(probe.Take(), step.fired) << step.what;
  }
}

// Reporting a state that already holds must be silent, while one change may fire several
// callbacks. The second argument of SetAwaitingInput says whether a hook attests the report: with
// true the attestation moves along with the wait, with false only the wait changes.
TEST(AgentActivityClockTest, TurnsWaitsAndHooksFireTheirCallbacksInOrder) {
  ActivityClockProbe probe;
  RunSteps({{"turn starts", [](auto& p) { p.clock.SetTurnInFlight(true); }, {"attested:true"}},
            {"turn starts again: nothing changes", [](auto& p) { p.clock.SetTurnInFlight(true); }, {}},
            {"turn ends",
             [](auto& p) { p.clock.SetTurnInFlight(false); },
             {"turn_ended", "awaiting:true", "attested:false"}},
            {"a no-turn repeat keeps the wait", [](auto& p) { p.clock.SetTurnInFlight(false); }, {}},
            {"hook attests the end of work while already waiting: nothing changes",
             [](auto& p) { p.clock.SetAwaitingInput(true, true); },
             {}},
            {"hook attests work starting",
             [](auto& p) { p.clock.SetAwaitingInput(false, true); },
             {"awaiting:false", "attested:true"}},
            {"hook attests the end of work", [](auto& p) { p.clock.SetAwaitingInput(true, true); },
             {"awaiting:true", "attested:false"}},
            {"plain runtime wait: no attestation change", [](auto& p) { p.clock.SetAwaitingInput(false, false); },
             {"awaiting:false"}},
            {"launch stage set", [](auto& p) { p.clock.SetLaunchStage("spawned"); }, {"stage:spawned"}},
            {"same stage again", [](auto& p) { p.clock.SetLaunchStage("spawned"); }, {}},
            {"stage cleared: no callback", [](auto& p) { p.clock.ClearLaunchStage(); }, {}},
            {"a stage after clearing is a change", [](auto& p) { p.clock.SetLaunchStage("spawned"); },
             {"stage:spawned"}}},
           probe);
}

TEST(AgentActivityClockTest, ATurnCountsOneAttestationAndOneWait) {
  ActivityClockProbe probe;
  // The start of a turn is reported as absolute UTC ticks, so the wall clock needs a known value.
  // A tick is 100 ns, hence 10'000'000 for the one second.
  probe.time.SetUtcNow(std::chrono::system_clock::time_point{} + seconds(1));
  const int64_t seq = probe.clock.ActivitySeq();
  probe.clock.SetTurnInFlight(true);
  probe.clock.SetTurnInFlight(false);
  EXPECT_TRUE(probe.clock.AwaitingInput());
  EXPECT_EQ(probe.clock.TurnAttestations(), 1);
  EXPECT_EQ(probe.clock.WaitGeneration(), 1);
  EXPECT_EQ(probe.clock.ActivitySeq(), seq + 2);
  // 1970-01-01T00:00:01Z in ticks since year 1.
  EXPECT_EQ(probe.clock.LastTurnStartedUtcTicks(), 621'355'968'000'000'000 + 10'000'000);
  EXPECT_EQ(probe.clock.WorkingFor(), std::nullopt);
  // A hook's input wait counts a wait but no activity.
  const int64_t before_hook = probe.clock.ActivitySeq();
  // The clock is already awaiting, so its state stays the same, yet the generation goes from 1 to
  // 2. ClearAwaitingInputSince needs this to tell a newer wait from an older one.
  probe.clock.SetAwaitingInput(true, false);
  EXPECT_EQ(probe.clock.WaitGeneration(), 2);
  EXPECT_EQ(probe.clock.ActivitySeq(), before_hook);
}

// The rows separate two reasons for output to leave the mark alone: it follows a viewer's
// keystroke closely (500 ms counts as an echo, 1500 ms does not), or it is not significant. Only
// the row with neither reason clears the mark.
TEST(AgentActivityClockTest, QuietMarkIsClearedByOutputUnlessItEchoesAViewer) {
  struct Case {
    milliseconds after_keystroke;
    bool significant;
    bool cleared;
  };
  for (const Case& c : std::vector<Case>{{milliseconds(500), true, false},
                                         {milliseconds(1500), true, true},
                                         {milliseconds(1500), false, false}}) {
    ActivityClockProbe probe;
    probe.time.Advance(seconds(10));
    ASSERT_TRUE(probe.clock.TryMarkQuiet(seconds(5)));
    ASSERT_TRUE(probe.clock.AwaitingInput());
    EXPECT_EQ(probe.Take(), std::vector<std::string>{}) << "the quiet mark's caller pulses itself";
    probe.clock.NoteViewerInput();
    probe.time.Advance(c.after_keystroke);
    const int64_t seq = probe.clock.ActivitySeq();
    probe.clock.AdvanceTerminalOutput(c.significant);
    EXPECT_EQ(probe.clock.ActivitySeq(), seq + 1) << "an echo is still activity";
    EXPECT_EQ(probe.clock.AwaitingInput(), !c.cleared) << c.after_keystroke.count();
    EXPECT_EQ(probe.Take(), c.cleared ? std::vector<std::string>{"awaiting:false"} : std::vector<std::string>{});
  }
}

TEST(AgentActivityClockTest, QuietDueWaitsForBothOutputAndStatusToSettle) {
  ActivityClockProbe probe;
  probe.time.Advance(seconds(3));
  EXPECT_EQ(probe.clock.QuietDue(seconds(5)), (AgentActivityClock::QuietVerdict{true, seconds(2)}));
  EXPECT_FALSE(probe.clock.TryMarkQuiet(seconds(5)));
  probe.time.Advance(seconds(1));
  probe.clock.AdvanceTerminalOutput(false);  // not significant: does not reset quietness
  probe.time.Advance(seconds(1));
  // 3 + 1 + 1 s make up the full 5 s, so nothing remains, although output arrived only 1 s ago.
  EXPECT_EQ(probe.clock.QuietDue(seconds(5)), (AgentActivityClock::QuietVerdict{true, milliseconds(0)}));
  probe.clock.Advance();
  EXPECT_EQ(probe.clock.QuietDue(seconds(5)).remaining, seconds(5));
  probe.clock.SetTurnInFlight(true);
  EXPECT_FALSE(probe.clock.QuietDue(seconds(5)).eligible);
  probe.clock.SetTurnInFlight(false);
  EXPECT_FALSE(probe.clock.QuietDue(seconds(5)).eligible) << "already awaiting";

  // Needs a fresh probe, because the first one is already awaiting and can no longer be marked.
  ActivityClockProbe attested;
  attested.clock.SetAwaitingInput(false, true);  // a hook attests work without a turn
  attested.Take();
  attested.time.Advance(seconds(6));
  EXPECT_TRUE(attested.clock.TryMarkQuiet(seconds(5)));
  EXPECT_EQ(attested.Take(), std::vector<std::string>{"attested:false"});
  EXPECT_FALSE(attested.clock.TryMarkQuiet(seconds(5))) << "marked once";
}

// The generation works like a ticket: input delivered for wait 1 must not end wait 2, which began
// before the clear arrived.
TEST(AgentActivityClockTest, ClearAwaitingInputOnlyForTheWaitItWasDeliveredTo) {
  ActivityClockProbe probe;
  probe.clock.SetTurnInFlight(true);
  probe.clock.SetTurnInFlight(false);
  const int64_t delivered_for = probe.clock.WaitGeneration();
  probe.clock.SetAwaitingInput(true, false);  // a newer wait began meanwhile
  probe.Take();
  probe.clock.ClearAwaitingInputSince(delivered_for);
  EXPECT_TRUE(probe.clock.AwaitingInput());
  EXPECT_EQ(probe.Take(), std::vector<std::string>{});

  // These 4 s lie before the delivery and must not count: the result below is 2000 ms, not 6000.
  probe.time.Advance(seconds(4));
  probe.clock.ClearAwaitingInputSince(probe.clock.WaitGeneration());
  EXPECT_FALSE(probe.clock.AwaitingInput());
  EXPECT_EQ(probe.Take(), std::vector<std::string>{"awaiting:false"});
  probe.time.Advance(seconds(2));
  EXPECT_EQ(probe.clock.WorkingFor(), milliseconds(2000)) << "work began at the delivery";
}

// The answer tells whether an event changed anything, and live is the count afterwards. Event
// times are in milliseconds and each row builds on the ones before: after the stop at 1'000, a
// sighting at 21'000 is only 20 s later and is ignored, while one at 41'000 is 40 s later and
// revives the subagent. In the last row a plain subtraction of the stop time from the int64
// minimum would overflow.
TEST(AgentActivityClockTest, SubagentEventsAcceptLateAndStaleEventsAsThePartSays) {
  struct Case {
    std::string what;
    std::function<bool(AgentActivityClock&)> act;
    bool answer;
    std::optional<int> live;
  };
  ActivityClockProbe probe;
  // No value means that no subagent event has come in yet, unlike 0, which means tracking with
  // none live.
  EXPECT_EQ(probe.clock.LiveSubagents(), std::nullopt);
  const std::vector<Case> cases = {
      {"a lone stop of an unknown subagent", [](auto& c) { return c.SubagentStopped("a", 1'000); }, true, 0},
      {"its seen echo 20 s later is ignored", [](auto& c) { return c.SubagentSeen("a", 21'000); }, false, 0},
      {"seen 40 s after the stop revives it", [](auto& c) { return c.SubagentSeen("a", 41'000); }, true, 1},
      {"seen again while live: no change", [](auto& c) { return c.SubagentSeen("a", 42'000); }, false, 1},
      {"an older stop is stale", [](auto& c) { return c.SubagentStopped("a", 40'000); }, false, 1},
      {"a new unknown stop once tracking", [](auto& c) { return c.SubagentStopped("b", 1); }, false, 1},
      {"a later stop ends it", [](auto& c) { return c.SubagentStopped("a", 43'000); }, true, 0},
      {"stopping twice", [](auto& c) { return c.SubagentStopped("a", 44'000); }, false, 0},
      {"an event time far below zero does not overflow",
       [](auto& c) { return c.SubagentSeen("a", std::numeric_limits<int64_t>::min()); }, false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.act(probe.clock), c.answer) << c.what;
    EXPECT_EQ(probe.clock.LiveSubagents(), c.live) << c.what;
  }
}

// Being live and being settled part ways on expiry: after 600 s without an event a subagent no
// longer counts as live, but the agent stays unsettled until a stop that is not older than the
// last event.
TEST(AgentActivityClockTest, ALiveSubagentThatExpiresKeepsTheAgentUnsettledUntilItsStop) {
  ActivityClockProbe probe;
  probe.clock.SetAwaitingInput(true, false);
  probe.Take();
  ASSERT_TRUE(probe.clock.NothingInFlight());
  EXPECT_TRUE(probe.clock.SubagentSeen("sub", 5'000));
  EXPECT_EQ(probe.Take(), std::vector<std::string>{"settled:false"});
  EXPECT_FALSE(probe.clock.QuietDue(seconds(1)).eligible);

  // The period runs from the arrival of the event, not from its event time of 5'000: after 100 s,
  // 500 s remain.
  probe.time.Advance(seconds(100));
  EXPECT_EQ(probe.clock.TakeSubagentExpiries(), (AgentActivityClock::SubagentExpiries{false, true, seconds(500)}));
  probe.time.Advance(seconds(500));
  EXPECT_EQ(probe.clock.TakeSubagentExpiries(), (AgentActivityClock::SubagentExpiries{true, false, {}}));
  EXPECT_EQ(probe.clock.LiveSubagents(), 0);
  EXPECT_FALSE(probe.clock.NothingInFlight()) << "an expired live subagent is still pending";

  EXPECT_FALSE(probe.clock.SubagentStopped("sub", 4'999));
  EXPECT_FALSE(probe.clock.NothingInFlight()) << "a stop older than its last event does not settle it";
  // Covers the expiry as well as the old stop: the agent stays unsettled through both, so neither
  // fires a callback.
  EXPECT_EQ(probe.Take(), std::vector<std::string>{});
  // A stop at the same time as the last event counts, where 4'999 did not.
  probe.clock.SubagentStopped("sub", 5'000);
  EXPECT_TRUE(probe.clock.NothingInFlight());
  EXPECT_EQ(probe.Take(), std::vector<std::string>{"settled:true"});

  probe.time.Advance(seconds(600));
  EXPECT_EQ(probe.clock.TakeSubagentExpiries(), (AgentActivityClock::SubagentExpiries{}));
  EXPECT_EQ(probe.clock.LiveSubagents(), 0) << "a stopped record is dropped once old";
}

// The third value adds the prior age to the time since construction (10'000 + 2'500, then + 300),
// while the second restarts on Advance, which also moves the sequence from 41 to 42.
TEST(AgentActivityClockTest, SnapshotCarriesThePriorAge) {
  testing_support::ManualClock time;
  AgentActivityClock clock(time, testing_support::UnwatchedActivity(), 41, 10'000);
  time.Advance(milliseconds(2'500));
  EXPECT_EQ(clock.Snapshot(), (AgentActivityClock::SnapshotView{41, 2'500, 12'500, false}));
  clock.Advance();
  time.Advance(milliseconds(300));
  EXPECT_EQ(clock.Snapshot(), (AgentActivityClock::SnapshotView{42, 300, 12'800, false}));
  EXPECT_EQ(clock.IdleForMs(), 300);
}

}  // namespace
}  // namespace drav
