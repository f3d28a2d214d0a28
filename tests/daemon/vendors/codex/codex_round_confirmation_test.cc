/*
 * Runs CodexRoundConfirmation::ConfirmAsync on a fake clock, with lambdas standing in for the
 * rollout's length, the turn counter, the resubmission and the check for newer input. A table
 * scripts these as functions of the elapsed seconds and of the resubmissions so far, so that an
 * answer can change in the middle of a run. Each row checks the verdict, the flag beside it, the
 * number of resubmissions and an upper bound on the time used. Cancellation has a test of its own,
 * and the last test checks the mapping from observer outcomes to verdicts without running a
 * confirmation.
 */
#include "daemon/vendors/codex/codex_round_confirmation.h"

#include <gtest/gtest.h>

#include "tests/support/manual_clock.h"
#include "tests/support/run_awaitable.h"

namespace drav {
namespace {

using std::chrono::seconds;
using Verdict = CodexRoundConfirmation::Verdict;
using testing_support::FakeTime;
using testing_support::RunAwaitable;

// The times in the table rest on this value: growth at 10 s, the counter at 4 s and the newer
// input at 6 s fall inside the first window, while the change at 30 s falls exactly on its end.
constexpr seconds kWindow{30};
constexpr seconds kPoll{2};

// What the probes see over time: the rollout's length and the turn count
// as functions of the seconds since the start and of the resubmissions.
struct Scenario {
  const char* name;
  // The confirmation is given 100 as the length before the round, so a row shows growth by
  // returning more than 100.
  std::function<int64_t(int64_t elapsed, int resubmits)> size;
  std::function<int64_t(int64_t elapsed)> turns = [](int64_t) { return 0; };
  // Turning false at 30 s must still give kSuperseded with no resubmission, so the check has to
  // come between the end of the first window and the resubmission.
  std::function<bool(int64_t elapsed)> current = [](int64_t) { return true; };
  // This answer becomes the second field of the result. It does not decide the verdict: the row
  // that sets it to false still expects kStartedAfterResubmit once the length reaches 130.
  bool resubmit_answer = true;
  CodexRoundConfirmation::Result expected;
  int expected_resubmits = 0;
};

TEST(CodexRoundConfirmationTest, VerdictsFollowWhatTheProbesSee) {
  const Scenario scenarios[] = {
      {.name = "the rollout grows in the first window",
       .size = [](int64_t t, int) { return t >= 10 ? 120 : 100; },
       .expected = {Verdict::kStarted, false}},
      {.name = "the turn counter moves without growth",
       .size = [](int64_t, int) { return 100; },
       .turns = [](int64_t t) { return t >= 4 ? 1 : 0; },
       .expected = {Verdict::kStarted, false}},
      {.name = "growth after the resubmission",
       .size = [](int64_t, int resubmits) { return resubmits > 0 ? 130 : 100; },
       .expected = {Verdict::kStartedAfterResubmit, true},
       .expected_resubmits = 1},
      {.name = "a resubmission that reports failure",
       .size = [](int64_t, int resubmits) { return resubmits > 0 ? 130 : 100; },
       .resubmit_answer = false,
       .expected = {Verdict::kStartedAfterResubmit, false},
       .expected_resubmits = 1},
      {.name = "nothing in either window",
       .size = [](int64_t, int) { return 100; },
       .expected = {Verdict::kNotStarted, true},
       .expected_resubmits = 1},
      {.name = "a negative length at the end of the window",
       .size = [](int64_t, int) { return -1; },
       .expected = {Verdict::kUnavailable, false}},
      {.name = "a newer input during the first window",
       .size = [](int64_t, int) { return 100; },
       .current = [](int64_t t) { return t < 6; },
       .expected = {Verdict::kSuperseded, false}},
      {.name = "a newer input as the first window ends",
       .size = [](int64_t, int) { return 100; },
       .current = [](int64_t t) { return t < 30; },
       .expected = {Verdict::kSuperseded, false}},
  };
  for (const Scenario& s : scenarios) {
    FakeTime clock;
    const Clock::SteadyTime start = clock.SteadyNow();
    const auto elapsed = [&] {
      return std::chrono::duration_cast<seconds>(clock.SteadyNow() - start).count();
    };
    int resubmits = 0;
    CodexRoundConfirmation::Result result = RunAwaitable(CodexRoundConfirmation::ConfirmAsync(
        [&] { return s.size(elapsed(), resubmits); }, 100, [&] { return s.turns(elapsed()); }, 0,
        [&]() -> boost::asio::awaitable<bool> {
          // The size probe reads this counter by reference, so probes made after the resubmission
          // see the grown length.
          ++resubmits;
          co_return s.resubmit_answer;
        },
        kWindow, kPoll, clock, CancelToken(), [&] { return s.current(elapsed()); }));
    EXPECT_EQ(result, s.expected) << s.name;
    EXPECT_EQ(resubmits, s.expected_resubmits) << s.name;
    // At most two windows and a poll interval.
    EXPECT_LE(clock.SteadyNow() - start, 2 * kWindow + kPoll) << s.name;
  }
}

TEST(CodexRoundConfirmationTest, ACancelledRoundIsCancelledWithoutResubmission) {
  FakeTime clock;
  CancelSource cancel;
  int resubmits = 0;
  int polls = 0;
  CodexRoundConfirmation::Result result = RunAwaitable(CodexRoundConfirmation::ConfirmAsync(
      [&] {
        // The probe cancels and still returns the starting length, so the run can end only through
        // the token and not through growth.
        if (++polls == 3) cancel.Cancel();
        return int64_t{100};
      },
      100, [] { return int64_t{0}; }, 0,
      [&]() -> boost::asio::awaitable<bool> {
        ++resubmits;
        co_return true;
      },
      kWindow, kPoll, clock, cancel.Token(), std::nullopt));
  EXPECT_EQ(result, (CodexRoundConfirmation::Result{Verdict::kCancelled, false}));
  EXPECT_EQ(resubmits, 0);
}

TEST(CodexRoundConfirmationTest, MapNamesEveryOutcome) {
  using Outcome = CodexTurnObserver::Outcome;
  EXPECT_EQ(CodexRoundConfirmation::Map(Outcome::kTurnObserved, false), Verdict::kStarted);
  EXPECT_EQ(CodexRoundConfirmation::Map(Outcome::kTurnObserved, true), Verdict::kStartedAfterResubmit);
  EXPECT_EQ(CodexRoundConfirmation::Map(Outcome::kNotObserved, true), Verdict::kNotStarted);
  EXPECT_EQ(CodexRoundConfirmation::Map(Outcome::kUnavailable, false), Verdict::kUnavailable);
  EXPECT_EQ(CodexRoundConfirmation::Map(Outcome::kSuperseded, false), Verdict::kSuperseded);
  EXPECT_EQ(CodexRoundConfirmation::Map(Outcome::kCancelled, false), Verdict::kCancelled);
}

}  // namespace
}  // namespace drav
