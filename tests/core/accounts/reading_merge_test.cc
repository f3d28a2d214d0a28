/*
 * Checks how one observation is folded into an account's stored reading. Apply returns the merged
 * reading and leaves its input as it was, so several outcomes can be tried from one starting
 * point. Windows, the blocked marker and the plan with credits follow separate rules, and each
 * test takes one of them. Times are small minute counts, which keeps the order of events readable
 * in the test data.
 */
#include "core/accounts/reading_merge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drav {
namespace {

// Minutes count from the Unix epoch, so MergeAt(20) is twenty past midnight UTC on 1 January 1970.
// The offset does not shift the instant.
json::DateTimeOffset MergeAt(int minute, int16_t offset = 0) {
  return json::DateTimeOffset{json::DateTimeOffset::kUnixEpochTicks + minute * json::DateTimeOffset::kTicksPerMinute,
                              offset};
}

// Leaving out resets or confirmed leaves that member unset, which the merge treats differently
// from an early time.
UsageWindowDto MergeWindowOf(std::string id, int32_t minutes, double used, std::optional<int> resets,
                             std::optional<int> confirmed = std::nullopt) {
  UsageWindowDto window{.limit_id = std::move(id), .window_minutes = minutes, .used_percent = used};
  if (resets) window.resets_at = MergeAt(*resets);
  if (confirmed) window.confirmed_at = MergeAt(*confirmed);
  return window;
}

ReadingObservation MergeObservation(int produced, bool fresh, std::vector<UsageWindowDto> windows) {
  ReadingObservation observation;
  observation.produced_at = MergeAt(produced);
  observation.fresh = fresh;
  observation.windows = std::move(windows);
  // Marks the observation as one that can tell whether limits are reached. The hand-built notice
  // further down leaves this at its default.
  observation.limit_state_known = true;
  return observation;
}

TEST(ReadingMergeTest, WindowsFollowTheLaterResetAndTheLargerShare) {
  // The windows are stored as b, a, c while the expected lists run a, b, c, so the merge is also
  // seen to sort its result.
  AccountReadingDto stored = ReadingMerge::Empty(1);
  stored.windows = {MergeWindowOf("b", 60, 50, 100, 5), MergeWindowOf("a", 300, 40, 200, 5),
                    MergeWindowOf("c", 10, 10, std::nullopt)};
  struct Case {
    const char* name;
    ReadingObservation observation;
    std::vector<UsageWindowDto> windows;
  };
  // Traced against the stored windows: b with the same reset 100 keeps 50 over 30, and its
  // confirmation moves from 5 to 20. With reset 160 it falls to 1 and loses the confirmation, as
  // that observation is not fresh. Window a ignores 99 because reset 150 lies before 200, and even
  // its confirmation stays at 5. Window c had no reset, so any reset wins and the share may drop
  // from 10 to 5.
  const Case cases[] = {
      {"same reset: the larger share, the later confirmation", MergeObservation(20, true, {MergeWindowOf("b", 60, 30, 100)}),
       {MergeWindowOf("a", 300, 40, 200, 5), MergeWindowOf("b", 60, 50, 100, 20), MergeWindowOf("c", 10, 10, std::nullopt)}},
      {"a later reset replaces the window, not fresh", MergeObservation(20, false, {MergeWindowOf("b", 60, 1, 160)}),
       {MergeWindowOf("a", 300, 40, 200, 5), MergeWindowOf("b", 60, 1, 160), MergeWindowOf("c", 10, 10, std::nullopt)}},
      {"an earlier reset is dropped", MergeObservation(20, true, {MergeWindowOf("a", 300, 99, 150)}),
       {MergeWindowOf("a", 300, 40, 200, 5), MergeWindowOf("b", 60, 50, 100, 5), MergeWindowOf("c", 10, 10, std::nullopt)}},
      {"a reset replaces none", MergeObservation(20, true, {MergeWindowOf("c", 10, 5, 30)}),
       {MergeWindowOf("a", 300, 40, 200, 5), MergeWindowOf("b", 60, 50, 100, 5), MergeWindowOf("c", 10, 5, 30, 20)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadingMerge::Apply(stored, c.observation).windows, c.windows);
  }
}

TEST(ReadingMergeTest, SignalsBlockAndAFreshCompleteObservationClears) {
  AccountReadingDto reading = ReadingMerge::Empty(0);
  // Both windows stand at 100 percent, one until minute 70 and the other until minute 400. These
  // two resets decide what a later observation must show.
  reading = ReadingMerge::Apply(reading, MergeObservation(10, true, {MergeWindowOf("codex", 300, 100, 400),
                                                                     MergeWindowOf("codex", 60, 100, 70)}));
  // A screen notice: no limit named, two windows reached.
  ReadingObservation notice;
  notice.produced_at = MergeAt(20);
  notice.fresh = false;
  // A signal that names no limit is taken to mean the windows already at their limit, hence the
  // two constraints. They come out ordered by window length.
  notice.limits = {LimitSignal{}};
  reading = ReadingMerge::Apply(reading, notice);
  ASSERT_TRUE(reading.blocked);
  EXPECT_EQ(reading.blocked->blocked_at, MergeAt(20));
  ASSERT_EQ(reading.blocked->constraints.size(), 2u);
  EXPECT_EQ(reading.blocked->constraints[0].window_minutes, 60);
  EXPECT_EQ(reading.blocked->constraints[1].window_minutes, 300);
  // The same signal again adds nothing.
  EXPECT_TRUE(ReadingMerge::Equivalent(ReadingMerge::Apply(reading, notice), reading));
  // Missing the 300-minute window still in its period: no clear.
  const AccountReadingDto partial =
      ReadingMerge::Apply(reading, MergeObservation(80, true, {MergeWindowOf("codex", 60, 5, 140)}));
  // At minute 80 the 60-minute window has passed its reset at 70, but the 300-minute one runs
  // until 400 and was not observed, so it may still be blocking.
  EXPECT_FALSE(partial.blocked->cleared_at);
  // Every window below the limit: cleared, constraints dropped.
  const AccountReadingDto cleared = ReadingMerge::Apply(
      reading, MergeObservation(80, true, {MergeWindowOf("codex", 60, 5, 140), MergeWindowOf("codex", 300, 5, 400)}));
  // Clearing keeps the marker and stamps it with the observation's time. Callers must look at
  // cleared_at, not just at whether blocked is set.
  ASSERT_TRUE(cleared.blocked);
  EXPECT_EQ(cleared.blocked->cleared_at, MergeAt(80));
  EXPECT_TRUE(cleared.blocked->constraints.empty());
  // A signal at the clear's instant changes nothing.
  notice.produced_at = MergeAt(80);
  EXPECT_TRUE(ReadingMerge::Equivalent(ReadingMerge::Apply(cleared, notice), cleared));
}

TEST(ReadingMergeTest, PlanAndCreditsFollowTheNewestObservationCarryingThem) {
  AccountReadingDto reading = ReadingMerge::Empty(0);
  ReadingObservation plan = MergeObservation(10, true, {});
  plan.plan = "pro";
  reading = ReadingMerge::Apply(reading, plan);
  // Minute 5 is older than the stored 10, so its plan loses, yet its window is still merged. Age
  // is judged separately for each part.
  ReadingObservation older = MergeObservation(5, true, {MergeWindowOf("codex", 60, 1, 70)});
  older.plan = "free";
  reading = ReadingMerge::Apply(reading, older);
  EXPECT_EQ(reading.plan, "pro");
  EXPECT_EQ(reading.windows.size(), 1u);
  // The same minute as the stored metadata is new enough to add credits. It carries no plan, and a
  // missing plan does not erase "pro".
  ReadingObservation credits = MergeObservation(10, true, {});
  credits.credits = CreditsDto{.has_credits = true};
  reading = ReadingMerge::Apply(reading, credits);
  EXPECT_EQ(reading.plan, "pro");
  EXPECT_TRUE(reading.credits && reading.credits->has_credits);
  EXPECT_EQ(reading.metadata_at, MergeAt(10));
  // Instants, not offsets.
  AccountReadingDto shifted = reading;
  // Same ticks with an offset of 120 minutes: Equivalent ignores the offset, while the plain
  // comparison below does not.
  shifted.metadata_at = json::DateTimeOffset{MergeAt(10).utc_ticks, 120};
  EXPECT_TRUE(ReadingMerge::Equivalent(reading, shifted));
  EXPECT_NE(reading, shifted);
}

}  // namespace
}  // namespace drav
