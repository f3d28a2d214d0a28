/*
 * Folds a stream of JSON event lines into running totals and the latest texts. Accept takes one
 * line at a time and dispatches on its type; the order of lines matters, because later messages
 * replace earlier ones and a failed turn blocks later stream errors. Usage derives its figures
 * from the sums on request, and ClassifyFailure sorts an error text without touching the state.
 */
#include "core/harness/codex/codex_exec_events.h"

#include <algorithm>

#include "core/base/ascii_text.h"
#include "core/json/element_access.h"

namespace drav {

using json::JsonElement;

namespace {

// A count that is absent, not a whole number or out of range adds nothing.
int64_t CountIn(const JsonElement& usage, std::string_view name) {
  std::optional<JsonElement> member = json::MemberOf(usage, name);
  if (!member) return 0;
  return json::Int64Of(*member).value_or(0);
}

// The limit is tested before adding because signed overflow is undefined. With sum at INT64_MAX -
// 5 and count 10, sum exceeds INT64_MAX - 10 and the result is INT64_MAX.
int64_t SaturatingAdd(int64_t sum, int64_t count) {
  if (count > 0 && sum > INT64_MAX - count) return INT64_MAX;
  if (count < 0 && sum < INT64_MIN - count) return INT64_MIN;
  return sum + count;
}

}  // namespace

void CodexExecEvents::Accept(std::string_view line) {
  if (TrimAscii(line).empty()) return;
  Result<JsonElement> root = json::ParseElement(line, json::VendorInputOptions());
  if (!root || root->kind() != JsonElement::Kind::kObject) return;
  const std::optional<std::string> type = json::StringMemberOf(*root, "type");
  if (!type) return;
  if (*type == "turn.completed") {
    // Counted before the usage is looked at, so a turn without usage still makes Usage return a
    // value, with zeros if nothing was summed.
    ++completed_turns_;
    std::optional<JsonElement> usage = json::MemberOf(*root, "usage");
    if (!usage || usage->kind() != JsonElement::Kind::kObject) return;
    input_tokens_ = SaturatingAdd(input_tokens_, CountIn(*usage, "input_tokens"));
    cached_input_tokens_ = SaturatingAdd(cached_input_tokens_, CountIn(*usage, "cached_input_tokens"));
    cache_write_input_tokens_ = SaturatingAdd(cache_write_input_tokens_, CountIn(*usage, "cache_write_input_tokens"));
    output_tokens_ = SaturatingAdd(output_tokens_, CountIn(*usage, "output_tokens"));
  } else if (*type == "turn.failed") {
    // Set even when no message follows; an earlier stream error's text then stays in error_.
    turn_failed_ = true;
    if (std::optional<JsonElement> error = json::MemberOf(*root, "error")) {
      if (std::optional<std::string> message = json::StringMemberOf(*error, "message")) error_ = std::move(message);
    }
  } else if (*type == "error") {
    // A stream error never replaces the message of a failed turn.
    if (turn_failed_) return;
    if (std::optional<std::string> message = json::StringMemberOf(*root, "message")) error_ = std::move(message);
  } else if (*type == "item.completed") {
    std::optional<JsonElement> item = json::MemberOf(*root, "item");
    if (!item || json::StringMemberOf(*item, "type") != "agent_message") return;
    // A message without a string text clears the previous one.
    last_message_ = json::StringMemberOf(*item, "text");
  }
}

std::optional<ClaudeCliUsage> CodexExecEvents::Usage() const {
  if (completed_turns_ == 0) return std::nullopt;
  ClaudeCliUsage usage;
  // Codex counts cached tokens inside its input count.
  int64_t uncached = 0;
  // Normally 1000 input with 800 cached gives 200, and 100 with 300 gives -200, raised to 0 below.
  // On overflow the sign of the cached count tells which end was passed.
  if (__builtin_sub_overflow(input_tokens_, cached_input_tokens_, &uncached)) {
    uncached = cached_input_tokens_ < 0 ? INT64_MAX : 0;
  }
  usage.input_tokens = std::max<int64_t>(0, uncached);
  usage.output_tokens = output_tokens_;
  usage.cache_read_tokens = cached_input_tokens_;
  usage.cache_write_tokens = cache_write_input_tokens_;
  return usage;
}

ClaudeCliFailure CodexExecEvents::ClassifyFailure(const std::optional<std::string>& text) {
  if (!text) return ClaudeCliFailure::kProcessFailure;
  const auto has = [&](std::string_view word) { return text->find(word) != std::string::npos; };
  if (has("401 Unauthorized") || has("refresh_token_failed") || has("gateway_login_required")) {
    return ClaudeCliFailure::kNotSignedIn;
  }
  // The codes match case-sensitively; only the phrase "usage limit" is sought in any ASCII case.
  if (has("usage_limit_reached") || has("quota_exceeded") || has("insufficient_quota") || has("usage_not_included") ||
      ToLowerAscii(*text).find("usage limit") != std::string::npos) {
    return ClaudeCliFailure::kSpendBudget;
  }
  return ClaudeCliFailure::kProcessFailure;
}

}  // namespace drav
