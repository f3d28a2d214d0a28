#pragma once

// A ChatGPT account's usage limits as Codex reports them: in rollout files
// ("rate_limits" of a token_count event, snake_case names), in the
// app-server's account/rateLimits/updated notification and in the answer to
// account/rateLimits/read (camelCase names, possibly one entry per limit
// id). Everything turns into one ReadingObservation; content of the wrong
// kind counts as absent and an empty reading is none, so nothing is
// recorded from it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/contracts/accounts_snapshot.h"
#include "core/json/values.h"

namespace drav {

// A limit reported as reached.
struct LimitSignal {
  std::optional<std::string> limit_id;
  std::optional<int32_t> window_minutes;
  bool unbounded = false;
  bool operator==(const LimitSignal&) const = default;
};

// One usage reading of an account, before the account store merges it.
struct ReadingObservation {
  json::DateTimeOffset produced_at;
  bool fresh = true;
  std::vector<UsageWindowDto> windows;
  std::optional<std::string> plan;
  std::optional<CreditsDto> credits;
  std::vector<LimitSignal> limits;
  bool limit_reached_reported = false;
  bool limit_state_known = false;
  bool operator==(const ReadingObservation&) const = default;
};

struct CodexRateLimits {
  struct Names {
    std::string_view limit_id;
    std::string_view used_percent;
    std::string_view window_minutes;
    std::string_view resets_at;
    std::string_view plan_type;
    std::string_view has_credits;
    std::string_view reached_type;
    std::string_view spend_control;
  };
  static constexpr Names kRolloutNames{"limit_id",  "used_percent", "window_minutes",          "resets_at",
                                       "plan_type", "has_credits",  "rate_limit_reached_type", "spend_control_reached"};
  static constexpr Names kRpcNames{"limitId",  "usedPercent", "windowDurationMins",   "resetsAt",
                                   "planType", "hasCredits",  "rateLimitReachedType", "spendControlReached"};

  struct Snapshot {
    std::vector<UsageWindowDto> windows;
    std::optional<std::string> plan;
    std::optional<CreditsDto> credits;
    std::vector<LimitSignal> limits;
    bool reached = false;
    bool IsEmpty() const { return windows.empty() && !plan && !credits && limits.empty() && !reached; }
    bool operator==(const Snapshot&) const = default;
  };

  // One limit object; none when it is no object. The limit id is its own,
  // else `default_limit_id`, else "codex".
  static std::optional<Snapshot> Read(const json::JsonElement& element, const Names& names,
                                      const std::optional<std::string>& default_limit_id);
  // A window needs 1 to 2,147,483,647 minutes and a numeric, finite
  // percentage; a reset time out of range is dropped, the window kept.
  static std::optional<UsageWindowDto> Window(const json::JsonElement& element, const Names& names,
                                              const std::string& limit_id);
  static std::optional<CreditsDto> Credits(const json::JsonElement& element, const Names& names);
  static std::optional<ReadingObservation> Observe(const std::optional<Snapshot>& snapshot,
                                                   json::DateTimeOffset produced_at, bool limit_state_known);
  // The answer to account/rateLimits/read.
  static std::optional<ReadingObservation> FromRateLimitsRead(const json::JsonElement& result,
                                                              json::DateTimeOffset observed_at);
};

}  // namespace drav
