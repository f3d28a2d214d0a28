/*
 * Turns the rate-limit events of a Codex rollout into usage readings and hands them to the account
 * store. For binds an observer to one account; after that each batch goes through Observe, which
 * parses line by line, drops readings from before the account's cut-off and records the rest in
 * one call. Parse needs no account and holds no state, so a line can be judged on its own.
 */
#include "recording/codex/codex_rollout_readings.h"

#include "core/json/element_access.h"
#include "core/json/json.h"

namespace drav {

namespace {

using Kind = json::JsonElement::Kind;

// A time of day without a zone designator is UTC here, not local time.
std::optional<json::DateTimeOffset> TimestampOf(std::string_view text) {
  // The search for a zone starts at the 'T', so the dashes of the date are not taken for an
  // offset. "2025-01-02T03:04:05" has no designator after the 'T' and is parsed as
  // "2025-01-02T03:04:05Z", while "2025-01-02T03:04:05+02:00" is parsed unchanged.
  const size_t time_at = text.find('T');
  const bool zoned = time_at != std::string_view::npos &&
                     text.find_first_of("Zz+-", time_at) != std::string_view::npos;
  if (time_at != std::string_view::npos && !zoned) return json::DateTimeOffset::Parse(std::string(text) + "Z");
  return json::DateTimeOffset::Parse(text);
}

}  // namespace

std::optional<CodexRolloutReadings> CodexRolloutReadings::For(ICodexReadingAccounts& accounts,
                                                              const std::string& rollout_path,
                                                              const std::string& home) {
  std::optional<CodexReadingAccount> account = accounts.ForRollout(rollout_path, home);
  if (!account) return std::nullopt;
  return CodexRolloutReadings(accounts, std::move(*account));
}

std::optional<ReadingObservation> CodexRolloutReadings::Parse(std::string_view line) {
  // A cheap text search spares most lines the JSON parse. It also matches the words inside other
  // content, so the type checks below still decide.
  if (line.find("token_count") == std::string_view::npos) return std::nullopt;
  Result<json::JsonElement> root = json::ParseElement(line, json::VendorInputOptions());
  if (!root || root->kind() != Kind::kObject) return std::nullopt;
  if (json::StringMemberOf(*root, "type") != "event_msg") return std::nullopt;
  const std::optional<json::JsonElement> payload = json::MemberOf(*root, "payload");
  if (!payload || payload->kind() != Kind::kObject) return std::nullopt;
  if (json::StringMemberOf(*payload, "type") != "token_count") return std::nullopt;
  const std::optional<json::JsonElement> limits = json::MemberOf(*payload, "rate_limits");
  if (!limits || limits->kind() != Kind::kObject) return std::nullopt;
  const std::optional<std::string> stamp = json::StringMemberOf(*root, "timestamp");
  if (!stamp) return std::nullopt;
  const std::optional<json::DateTimeOffset> produced_at = TimestampOf(*stamp);
  if (!produced_at) return std::nullopt;
  std::optional<ReadingObservation> observed = CodexRateLimits::Observe(
      CodexRateLimits::Read(*limits, CodexRateLimits::kRolloutNames, std::nullopt), *produced_at, true);
  if (observed) observed->fresh = true;
  return observed;
}

void CodexRolloutReadings::Observe(const std::vector<std::string_view>& lines) const {
  std::vector<ReadingObservation> kept;
  for (std::string_view line : lines) {
    std::optional<ReadingObservation> observed = Parse(line);
    if (!observed) continue;
    // Only strictly earlier readings are dropped; one produced exactly at the cut-off is kept, and
    // without a cut-off all are.
    if (account_.observations_from &&
        observed->produced_at.ToUnixNanos() < account_.observations_from->ToUnixNanos()) {
      continue;
    }
    // Line order is kept because TryRecord folds the readings in the order given.
    kept.push_back(std::move(*observed));
  }
  // Whether the store took them is not looked at: a later batch carries the
  // current limits again.
  if (!kept.empty()) (void)accounts_->TryRecord(account_.id, kept);
}

}  // namespace drav
