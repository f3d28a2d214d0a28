/*
 * Keeps one flag for the latest turn of a rollout and, apart from that, reads the stop grace from
 * a text. Lines must be fed in file order, because the last relevant one decides the flag.
 */
#include "core/harness/codex/codex_subagent_turn_tracker.h"

#include <charconv>

#include "core/base/unicode_space.h"
#include "core/json/element_access.h"

namespace drav {
namespace {

std::optional<std::string> StringMember(const json::JsonObject& object, std::string_view name) {
  const json::JsonElement* value = object.Find(name);
  return value != nullptr ? json::StringOf(*value) : std::nullopt;
}

}  // namespace

void CodexSubagentTurnTracker::Observe(std::string_view line) {
  const Result<json::JsonObject> object = json::ParseObject(line);
  if (!object) return;
  const std::optional<std::string> type = StringMember(*object, "type");
  if (!type) return;
  // Any new item after "task_complete" reopens the turn, so a subagent that resumes work is not
  // taken for finished.
  if (*type == "response_item") {
    turn_complete_ = false;
    return;
  }
  if (*type != "event_msg") return;
  const json::JsonElement* payload_value = object->Find("payload");
  const std::optional<json::JsonObject> payload = payload_value != nullptr ? json::ObjectOf(*payload_value) : std::nullopt;
  if (!payload) return;
  const std::optional<std::string> payload_type = StringMember(*payload, "type");
  if (!payload_type) return;
  if (*payload_type == "task_complete") turn_complete_ = true;
  if (*payload_type == "task_started") turn_complete_ = false;
}

std::chrono::minutes CodexSubagentTurnTracker::ResolveStopGrace(std::optional<std::string_view> text) {
  if (!text) return kDefaultStopGrace;
  return ParseStopGrace(*text).value_or(kDefaultStopGrace);
}

std::optional<std::chrono::minutes> CodexSubagentTurnTracker::ParseStopGrace(std::string_view text) {
  std::string_view number = TrimWhiteSpace(text);
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  int64_t minutes = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), minutes);
  // The number must fill the whole text and fit a signed 32-bit integer: " +7 " gives 7 minutes,
  // while "7m", "-1", a lone "+" and 2147483648 give none. Zero is valid and does not fall back to
  // the default.
  if (number.empty() || error != std::errc() || end != number.data() + number.size() || minutes < 0 ||
      minutes > int32_t{0x7fffffff}) {
    return std::nullopt;
  }
  return std::chrono::minutes(minutes);
}

}  // namespace drav
