/*
 * Rate-limit answers written as JSON text are read into observations and compared field by field
 * with expected windows, reached limits, plan and credits. Parse supplies the element,
 * CodexRateLimits::FromRateLimitsRead or Read interprets it, and Window builds the expected value
 * in the type the reader returns. The observation time passed in is the fixed kAt, so no result
 * depends on the clock.
 */
#include "core/harness/codex/codex_rate_limits.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/json.h"

namespace drav {
namespace {

using Signal = LimitSignal;

// Takes the parsed value without looking for an error, so each text passed in must be well-formed
// JSON even when its shape is wrong. The number 1e400 gets through here too; it is turned down
// only when the window is read.
json::JsonElement Parse(std::string_view text) { return json::ParseElement(text).value(); }

json::DateTimeOffset UnixSeconds(int64_t seconds) {
  json::DateTimeOffset at;
  at.utc_ticks = json::DateTimeOffset::kUnixEpochTicks + seconds * json::DateTimeOffset::kTicksPerSecond;
  return at;
}

UsageWindowDto Window(std::string limit_id, int32_t minutes, double used, std::optional<int64_t> resets) {
  UsageWindowDto window;
  window.limit_id = std::move(limit_id);
  window.window_minutes = minutes;
  window.used_percent = used;
  // Tests for presence, not for zero: a reset at 0 seconds is the epoch itself and is kept, while
  // nullopt leaves the field as the DTO starts out.
  if (resets) window.resets_at = UnixSeconds(*resets);
  return window;
}

const json::DateTimeOffset kAt = UnixSeconds(1'700'000'000);

// What one answer should yield. Credits are not among the fields, so the table says nothing about
// them; a separate test covers them.
struct Expected {
  std::vector<UsageWindowDto> windows;
  std::vector<Signal> limits;
  std::optional<std::string> plan;
  bool reached = false;
  bool state_known = false;
};

TEST(CodexRateLimitsTest, ReadsTheAnswerToRateLimitsRead) {
  struct Case {
    std::string name;
    std::string result;
    std::optional<Expected> expected;
  };
  // The per-id list wins over the single snapshot, which is why the 99 percent window never shows
  // up; an empty or null list gives way to it. A window of 0 minutes or with a text percentage is
  // dropped, yet the plan beside it still makes an observation. The longest window is 2147483647
  // minutes; one more and there is no observation. A refusal of ordinary usage adds a signal
  // without an id only when no reached type was reported, and the allowed flag alone yields
  // nothing.
  const std::vector<Case> cases = {
      {"one entry per limit id, in document order",
       R"({"rateLimitsByLimitId":{"codex":{"primary":{"usedPercent":10,"windowDurationMins":300}},
           "codex_other":{"primary":{"usedPercent":20.5,"windowDurationMins":10080},"planType":"pro"}},
           "rateLimits":{"primary":{"usedPercent":99,"windowDurationMins":1}}})",
       Expected{{Window("codex", 300, 10, std::nullopt), Window("codex_other", 10080, 20.5, std::nullopt)},
                {},
                "pro",
                false,
                false}},
      {"an empty list falls back to the single snapshot",
       R"({"rateLimitsByLimitId":{},"rateLimits":{"limitId":"x","secondary":{"usedPercent":5,"windowDurationMins":60,
           "resetsAt":0}}})",
       Expected{{Window("x", 60, 5, 0)}, {}, std::nullopt, false, false}},
      {"invalid windows dropped, an out-of-range reset time only loses the time",
       R"({"rateLimits":{"primary":{"usedPercent":1,"windowDurationMins":0},
           "secondary":{"usedPercent":"5","windowDurationMins":60},"planType":"plus"},
           "rateLimitsByLimitId":null})",
       Expected{{}, {}, "plus", false, false}},
      {"far reset time", R"({"rateLimits":{"primary":{"usedPercent":1,"windowDurationMins":2147483647,
           "resetsAt":1000000000000000}}})",
       Expected{{Window("codex", 2147483647, 1, std::nullopt)}, {}, std::nullopt, false, false}},
      {"a share beyond any double", R"({"rateLimits":{"primary":{"usedPercent":1e400,"windowDurationMins":60}}})",
       std::nullopt},
      {"too long a window", R"({"rateLimits":{"primary":{"usedPercent":1,"windowDurationMins":2147483648}}})",
       std::nullopt},
      {"reached types and spend control",
       R"({"rateLimits":{"limitId":"L","rateLimitReachedType":"rate_limit_reached","spendControlReached":true},
           "ordinaryUsageAllowed":false})",
       Expected{{}, {Signal{"L", std::nullopt, false}, Signal{"L", std::nullopt, true}}, std::nullopt, true, false}},
      {"another reached type is unbounded", R"({"rateLimits":{"rateLimitReachedType":"workspace_limit"}})",
       Expected{{}, {Signal{"codex", std::nullopt, true}}, std::nullopt, true, false}},
      {"ordinary usage refused without a reached type",
       R"({"rateLimits":{"planType":"free"},"ordinaryUsageAllowed":false})",
       Expected{{}, {Signal{std::nullopt, std::nullopt, false}}, "free", true, false}},
      {"ordinary usage allowed makes the state known",
       R"({"rateLimits":{"planType":"pro"},"ordinaryUsageAllowed":true})",
       Expected{{}, {}, "pro", false, true}},
      {"only the flag", R"({"ordinaryUsageAllowed":true})", std::nullopt},
      {"no object", R"([1])", std::nullopt},
      {"rateLimits no object", R"({"rateLimits":"x"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ReadingObservation> observed = CodexRateLimits::FromRateLimitsRead(Parse(c.result), kAt);
    ASSERT_EQ(observed.has_value(), c.expected.has_value());
    // The assertion above has shown both sides empty at this point, so there is nothing left to
    // dereference for this case.
    if (!observed) continue;
    EXPECT_EQ(observed->produced_at, kAt);
    EXPECT_TRUE(observed->fresh);
    EXPECT_EQ(observed->windows, c.expected->windows);
    EXPECT_EQ(observed->limits, c.expected->limits);
    EXPECT_EQ(observed->plan, c.expected->plan);
    EXPECT_EQ(observed->limit_reached_reported, c.expected->reached);
    EXPECT_EQ(observed->limit_state_known, c.expected->state_known);
  }
}

// Plan and credits are picked independently: entry a has credits but no plan, so the credits come
// from a and the plan from b. The credits of b and the plan of c are ignored because an earlier
// entry already supplied each.
TEST(CodexRateLimitsTest, PlanAndCreditsOfTheFirstSnapshotThatHasThem) {
  const auto observed = CodexRateLimits::FromRateLimitsRead(
      Parse(R"({"rateLimitsByLimitId":{"a":{"credits":{"hasCredits":true,"unlimited":false,"balance":"12.50"}},
          "b":{"planType":"pro","credits":{"hasCredits":false,"unlimited":true,"balance":3}},
          "c":{"planType":"team"}}})"),
      kAt);
  ASSERT_TRUE(observed);
  EXPECT_EQ(observed->plan, "pro");
  // The balance stays text, so "12.50" keeps its trailing zero.
  EXPECT_EQ(observed->credits, (CreditsDto{true, false, "12.50"}));
}

// Both texts hold the same values and differ only in key spelling, so equal snapshots show that
// the name table is the only difference between the two sources. Neither text carries a limit id,
// and the window comes out under "codex".
TEST(CodexRateLimitsTest, RolloutAndRpcNamesReadTheSameWindow) {
  const auto rollout = CodexRateLimits::Read(
      Parse(R"({"primary":{"used_percent":12.5,"window_minutes":300,"resets_at":1700000300},"plan_type":"plus",
          "credits":{"has_credits":true,"unlimited":false}})"),
      CodexRateLimits::kRolloutNames, std::nullopt);
  const auto rpc = CodexRateLimits::Read(
      Parse(R"({"primary":{"usedPercent":12.5,"windowDurationMins":300,"resetsAt":1700000300},"planType":"plus",
          "credits":{"hasCredits":true,"unlimited":false}})"),
      CodexRateLimits::kRpcNames, std::nullopt);
  ASSERT_TRUE(rollout && rpc);
  EXPECT_EQ(*rollout, *rpc);
  EXPECT_EQ(rollout->windows, (std::vector<UsageWindowDto>{Window("codex", 300, 12.5, 1'700'000'300)}));
  EXPECT_EQ(rollout->credits, (CreditsDto{true, false, std::nullopt}));
  // A snapshot with nothing in it gives no observation, so an empty answer cannot pass for a fresh
  // reading.
  EXPECT_EQ(CodexRateLimits::Observe(CodexRateLimits::Snapshot{}, kAt, true), std::nullopt);
}

}  // namespace
}  // namespace drav
