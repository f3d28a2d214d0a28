#include "recording/tool_call_tracking.h"

#include <optional>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "core/recording/watch_state.h"

namespace drav {
namespace {

std::optional<boost::json::value> Parse(std::string_view line) {
  boost::system::error_code ec;
  boost::json::value root = boost::json::parse(line, ec);
  if (ec) return std::nullopt;
  return root;
}

const boost::json::string* StringMember(const boost::json::value& value, std::string_view name) {
  const boost::json::object* object = value.if_object();
  if (object == nullptr) return nullptr;
  const boost::json::value* member = object->if_contains(name);
  return member ? member->if_string() : nullptr;
}

const boost::json::value* Member(const boost::json::value& value, std::string_view name) {
  const boost::json::object* object = value.if_object();
  return object ? object->if_contains(name) : nullptr;
}

std::string Text(const boost::json::string& text) { return std::string(text.data(), text.size()); }

}  // namespace

void ToolCallTracking::UpdateClaudePendingToolCalls(ToolCallSet& pending, std::string_view line) {
  auto root = Parse(line);
  if (!root) return;
  const boost::json::value* message = Member(*root, "message");
  if (message == nullptr || !message->is_object()) return;
  const boost::json::value* content = Member(*message, "content");
  if (content == nullptr || !content->is_array()) return;
  for (const boost::json::value& block : content->get_array()) {
    const boost::json::string* type = StringMember(block, "type");
    if (type == nullptr) continue;
    if (*type == "tool_use") {
      if (const boost::json::string* id = StringMember(block, "id")) pending.insert(Text(*id));
    } else if (*type == "tool_result") {
      if (const boost::json::string* id = StringMember(block, "tool_use_id")) {
        if (auto it = pending.find(std::string_view(id->data(), id->size())); it != pending.end()) pending.erase(it);
      }
    }
  }
}

void ToolCallTracking::UpdateCodexPendingToolCalls(ToolCallSet& pending, std::string_view line) {
  auto root = Parse(line);
  if (!root) return;
  const boost::json::string* type = StringMember(*root, "type");
  if (type == nullptr || *type != "response_item") return;
  const boost::json::value* payload = Member(*root, "payload");
  if (payload == nullptr) return;
  const boost::json::string* call_id = StringMember(*payload, "call_id");
  const boost::json::string* payload_type = StringMember(*payload, "type");
  if (call_id == nullptr || payload_type == nullptr) return;
  if (*payload_type == "function_call" || *payload_type == "custom_tool_call") {
    pending.insert(Text(*call_id));
  } else if (*payload_type == "function_call_output" || *payload_type == "custom_tool_call_output") {
    if (auto it = pending.find(std::string_view(call_id->data(), call_id->size())); it != pending.end()) {
      pending.erase(it);
    }
  }
}

void ToolCallTracking::UpdateCopilotPendingToolCalls(ToolCallSet& pending, std::string_view line) {
  auto root = Parse(line);
  if (!root) return;
  const boost::json::string* type = StringMember(*root, "type");
  if (type == nullptr) return;
  const bool start = *type == "tool.execution_start";
  const bool complete = *type == "tool.execution_complete";
  if (!start && !complete) return;
  const boost::json::value* data = Member(*root, "data");
  if (data == nullptr) return;
  const boost::json::string* id = StringMember(*data, "toolCallId");
  if (id == nullptr) return;
  if (start) {
    pending.insert(Text(*id));
  } else if (auto it = pending.find(std::string_view(id->data(), id->size())); it != pending.end()) {
    pending.erase(it);
  }
}

bool ToolCallTracking::TracksClaudeToolCalls(std::string_view vendor, bool main_transcript) {
  return vendor == "claude" && !main_transcript;
}

bool ToolCallTracking::CopilotToolInFlight(const WatchState& state, std::chrono::system_clock::time_point now) {
  return !state.copilot_pending_tool_calls.empty() && now - state.last_activity_at < kCopilotInFlightLimit;
}

TranscriptReplayConsumer ToolCallTracking::ClaudePendingToolCallsReplay(ToolCallSet& pending) {
  return {true, [&pending](std::string_view line) {
            UpdateClaudePendingToolCalls(pending, line);
            return false;
          }};
}

TranscriptReplayConsumer ToolCallTracking::CodexWatcherStateReplay(WatchState& state, bool feed_turn_tracker) {
  return {true, [&state, feed_turn_tracker](std::string_view line) {
            UpdateCodexPendingToolCalls(state.codex_pending_tool_calls, line);
            if (feed_turn_tracker) state.codex_subagent_turn.Observe(line);
            return false;
          }};
}

}  // namespace drav
