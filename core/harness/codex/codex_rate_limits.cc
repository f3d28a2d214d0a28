/*
 * Turns the usage limits in Codex's JSON into one ReadingObservation. Read builds a Snapshot from
 * a single limit object with the help of Window and Credits, taking the key spellings from a Names
 * table so that both formats share the code. FromRateLimitsRead runs Read over the listed limits,
 * merges the snapshots and passes the result to Observe, which gives nothing for an empty one. No
 * state is kept between calls.
 */
#include "core/harness/codex/codex_rate_limits.h"

#include <cmath>
#include <limits>
#include <utility>

#include "core/json/element_access.h"

namespace drav {

namespace {

constexpr int64_t kMinUnixSeconds = -62'135'596'800;
constexpr int64_t kMaxUnixSeconds = 253'402'300'799;

using Kind = json::JsonElement::Kind;

std::optional<json::JsonElement> MemberOfKind(const json::JsonElement& element, std::string_view name, Kind kind) {
  std::optional<json::JsonElement> member = json::MemberOf(element, name);
  if (!member || member->kind() != kind) return std::nullopt;
  return member;
}

bool IsRateLimitFlagTrue(const json::JsonElement& element, std::string_view name) {
  // The optional is compared with true, so an empty one gives false just as a false value does.
  return json::BoolOf(json::MemberOf(element, name).value_or(json::JsonElement())) == true;
}

std::optional<int64_t> Int64Member(const json::JsonElement& element, std::string_view name) {
  std::optional<json::JsonElement> member = MemberOfKind(element, name, Kind::kNumber);
  return member ? json::Int64Of(*member) : std::nullopt;
}

}  // namespace

std::optional<CodexRateLimits::Snapshot> CodexRateLimits::Read(const json::JsonElement& element, const Names& names,
                                                                const std::optional<std::string>& default_limit_id) {
  if (element.kind() != Kind::kObject) return std::nullopt;
  const std::string limit_id =
      json::StringMemberOf(element, names.limit_id).value_or(default_limit_id.value_or("codex"));
  Snapshot snapshot;
  for (std::string_view side : {"primary", "secondary"}) {
    // The two sides are independent: a missing or refused "primary" window does not keep
    // "secondary" out.
    if (std::optional<json::JsonElement> window = MemberOfKind(element, side, Kind::kObject)) {
      if (std::optional<UsageWindowDto> read = Window(*window, names, limit_id)) snapshot.windows.push_back(*read);
    }
  }
  const std::optional<std::string> reached_type = json::StringMemberOf(element, names.reached_type);
  // Any reached type other than "rate_limit_reached" makes the signal unbounded. The signal names
  // the limit but no window length.
  if (reached_type) snapshot.limits.push_back(LimitSignal{limit_id, std::nullopt, *reached_type != "rate_limit_reached"});
  // This can add a second signal for the same limit. It leaves `reached` alone, which depends on
  // the reached type only.
  if (IsRateLimitFlagTrue(element, names.spend_control))
    snapshot.limits.push_back(LimitSignal{limit_id, std::nullopt, true});
  snapshot.plan = json::StringMemberOf(element, names.plan_type);
  snapshot.credits = Credits(element, names);
  snapshot.reached = reached_type.has_value();
  return snapshot;
}

std::optional<UsageWindowDto> CodexRateLimits::Window(const json::JsonElement& element, const Names& names,
                                                      const std::string& limit_id) {
  const std::optional<int64_t> minutes = Int64Member(element, names.window_minutes);
  // The upper bound must be checked before the cast to int32_t below, which would otherwise change
  // the value silently.
  if (!minutes || *minutes < 1 || *minutes > std::numeric_limits<int32_t>::max()) return std::nullopt;
  const std::optional<json::JsonElement> used = MemberOfKind(element, names.used_percent, Kind::kNumber);
  if (!used) return std::nullopt;
  // A share too large for a double could never be written out again.
  const std::optional<double> percent = json::DoubleOf(*used);
  if (!percent || !std::isfinite(*percent)) return std::nullopt;
  UsageWindowDto window;
  window.limit_id = limit_id;
  window.window_minutes = static_cast<int32_t>(*minutes);
  window.used_percent = *percent;
  // The range test comes before the multiplication into ticks, which a huge number of seconds
  // would overflow. A value of 0 gives exactly kUnixEpochTicks.
  if (std::optional<int64_t> resets = Int64Member(element, names.resets_at);
      resets && *resets >= kMinUnixSeconds && *resets <= kMaxUnixSeconds) {
    json::DateTimeOffset at;
    at.utc_ticks = json::DateTimeOffset::kUnixEpochTicks + *resets * json::DateTimeOffset::kTicksPerSecond;
    window.resets_at = at;
  }
  return window;
}

std::optional<CreditsDto> CodexRateLimits::Credits(const json::JsonElement& element, const Names& names) {
  const std::optional<json::JsonElement> credits = MemberOfKind(element, "credits", Kind::kObject);
  if (!credits) return std::nullopt;
  return CreditsDto{IsRateLimitFlagTrue(*credits, names.has_credits), IsRateLimitFlagTrue(*credits, "unlimited"),
                    json::StringMemberOf(*credits, "balance")};
}

std::optional<ReadingObservation> CodexRateLimits::Observe(const std::optional<Snapshot>& snapshot,
                                                           json::DateTimeOffset produced_at, bool limit_state_known) {
  // A snapshot counts as empty only without windows, plan, credits, limits and the reached flag; a
  // plan alone is enough for an observation.
  if (!snapshot || snapshot->IsEmpty()) return std::nullopt;
  ReadingObservation observation;
  observation.produced_at = produced_at;
  observation.fresh = true;
  observation.windows = snapshot->windows;
  observation.plan = snapshot->plan;
  observation.credits = snapshot->credits;
  observation.limits = snapshot->limits;
  observation.limit_reached_reported = snapshot->reached;
  observation.limit_state_known = limit_state_known;
  return observation;
}

std::optional<ReadingObservation> CodexRateLimits::FromRateLimitsRead(const json::JsonElement& result,
                                                                      json::DateTimeOffset observed_at) {
  if (result.kind() != Kind::kObject) return std::nullopt;
  std::vector<Snapshot> snapshots;
  std::optional<json::JsonObject> by_id;
  if (std::optional<json::JsonElement> listed = MemberOfKind(result, "rateLimitsByLimitId", Kind::kObject)) {
    by_id = json::ObjectOf(*listed);
  }
  // An absent or empty map falls back to the single "rateLimits" object. A map with entries does
  // not, even when Read refuses each of them.
  if (by_id && !by_id->empty()) {
    for (const auto& [limit_id, value] : *by_id) {
      // The map key is only the default id; an id inside the entry takes precedence over it.
      if (std::optional<Snapshot> read = Read(value, kRpcNames, limit_id)) snapshots.push_back(std::move(*read));
    }
  } else if (std::optional<json::JsonElement> single = json::MemberOf(result, "rateLimits")) {
    if (std::optional<Snapshot> read = Read(*single, kRpcNames, std::nullopt)) snapshots.push_back(std::move(*read));
  }
  Snapshot merged;
  // Windows and limits of all entries are joined in listing order, while plan and credits come
  // from the first snapshot that has them. One entry that reports its limit as reached marks the
  // whole result.
  for (const Snapshot& snapshot : snapshots) {
    merged.windows.insert(merged.windows.end(), snapshot.windows.begin(), snapshot.windows.end());
    if (!merged.plan) merged.plan = snapshot.plan;
    if (!merged.credits) merged.credits = snapshot.credits;
    merged.limits.insert(merged.limits.end(), snapshot.limits.begin(), snapshot.limits.end());
    merged.reached = merged.reached || snapshot.reached;
  }
  const std::optional<bool> ordinary =
      json::BoolOf(json::MemberOf(result, "ordinaryUsageAllowed").value_or(json::JsonElement()));
  // The answer can refuse ordinary usage although no entry gave a reached type. One signal without
  // limit id or window then stands for it; if an entry did report one, no further signal is added.
  if (ordinary == false && !merged.reached) {
    merged.limits.push_back(LimitSignal{std::nullopt, std::nullopt, false});
    merged.reached = true;
  }
  // The limit state counts as known only when ordinary usage is expressly allowed; a false or
  // absent member leaves it unknown.
  return Observe(merged, observed_at, ordinary == true);
}

}  // namespace drav
