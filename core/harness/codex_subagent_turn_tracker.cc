/*
 * Follows a Codex rollout one line at a time and keeps one flag that tells whether its turn is
 * over. Observe leaves at the first check a line fails, so the flag holds what the last recognised
 * line set, and lines must come in file order.
 */
#include "core/harness/codex_subagent_turn_tracker.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace drav {
namespace {

// Null both for an absent member and for one that is not a string.
const boost::json::string* StringMember(const boost::json::object& object, std::string_view name) {
  const boost::json::value* value = object.if_contains(name);
  return value ? value->if_string() : nullptr;
}

}  // namespace

void CodexSubagentTurnTracker::Observe(std::string_view line) {
  // With an error code, a cut or malformed line is a plain early return, not an exception.
  boost::system::error_code ec;
  const boost::json::value root = boost::json::parse(line, ec);
  if (ec || !root.is_object()) return;
  const boost::json::object& object = root.get_object();
  const boost::json::string* type = StringMember(object, "type");
  if (type == nullptr) return;
  if (*type == "response_item") {
    turn_complete_ = false;
    return;
  }
  if (*type != "event_msg") return;
  const boost::json::value* payload = object.if_contains("payload");
  if (payload == nullptr || !payload->is_object()) return;
  const boost::json::string* payload_type = StringMember(payload->get_object(), "type");
  if (payload_type == nullptr) return;
  if (*payload_type == "task_complete") turn_complete_ = true;
  if (*payload_type == "task_started") turn_complete_ = false;
}

}  // namespace drav
