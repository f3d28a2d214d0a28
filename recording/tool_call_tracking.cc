#include "recording/tool_call_tracking.h"

#include <optional>

#include "core/harness/codex/codex_subagent_turn_tracker.h"
#include "recording/vendor_drain_steps.h"
#include "transcripts/json_element_extensions.h"

namespace drav {
namespace {

using Json = JsonElementExtensions;

std::optional<JsonDocument> Parse(std::string_view line) {
  Result<JsonDocument> document = JsonDocument::Parse(std::string(line));
  if (!document) return std::nullopt;
  return std::move(*document);
}

void Erase(ToolCallSet& pending, const std::string& id) {
  if (auto it = pending.find(std::string_view(id)); it != pending.end()) pending.erase(it);
}

}  // namespace

void ToolCallTracking::UpdateClaudePendingToolCalls(ToolCallSet& pending, std::string_view line) {
  const std::optional<JsonDocument> document = Parse(line);
  if (!document) return;
  const std::optional<JsonNode> message = Json::Obj(document->Root(), "message");
  if (!message) return;
  const std::optional<JsonNode> content = Json::Arr(*message, "content");
  if (!content) return;
  for (const JsonNode& block : content->Items()) {
    const std::optional<std::string> type = Json::Str(block, "type");
    if (!type) continue;
    if (*type == "tool_use") {
      if (std::optional<std::string> id = Json::Str(block, "id")) pending.insert(std::move(*id));
    } else if (*type == "tool_result") {
      if (const std::optional<std::string> id = Json::Str(block, "tool_use_id")) Erase(pending, *id);
    }
  }
}

void ToolCallTracking::UpdateCodexPendingToolCalls(ToolCallSet& pending, std::string_view line) {
  const std::optional<JsonDocument> document = Parse(line);
  if (!document) return;
  const JsonNode root = document->Root();
  if (Json::Str(root, "type") != "response_item") return;
  const std::optional<JsonNode> payload = Json::Prop(root, "payload");
  if (!payload) return;
  std::optional<std::string> call_id = Json::Str(*payload, "call_id");
  const std::optional<std::string> payload_type = Json::Str(*payload, "type");
  if (!call_id || !payload_type) return;
  if (*payload_type == "function_call" || *payload_type == "custom_tool_call") {
    pending.insert(std::move(*call_id));
  } else if (*payload_type == "function_call_output" || *payload_type == "custom_tool_call_output") {
    Erase(pending, *call_id);
  }
}

void ToolCallTracking::UpdateCopilotPendingToolCalls(ToolCallSet& pending, std::string_view line) {
  const std::optional<JsonDocument> document = Parse(line);
  if (!document) return;
  const JsonNode root = document->Root();
  const std::optional<std::string> type = Json::Str(root, "type");
  if (!type) return;
  const bool start = *type == "tool.execution_start";
  const bool complete = *type == "tool.execution_complete";
  if (!start && !complete) return;
  const std::optional<JsonNode> data = Json::Prop(root, "data");
  if (!data) return;
  std::optional<std::string> id = Json::Str(*data, "toolCallId");
  if (!id) return;
  if (start) {
    pending.insert(std::move(*id));
  } else {
    Erase(pending, *id);
  }
}

bool ToolCallTracking::TracksClaudeToolCalls(std::string_view vendor, bool main_transcript) {
  return VendorDrainSteps::RulesFor(vendor).tracks_subagent_tool_calls && !main_transcript;
}

TranscriptReplayConsumer ToolCallTracking::ClaudePendingToolCallsReplay(ToolCallSet& pending) {
  return {true, [&pending](std::string_view line) {
            UpdateClaudePendingToolCalls(pending, line);
            return false;
          }};
}

TranscriptReplayConsumer ToolCallTracking::CodexWatcherStateReplay(ToolCallSet& pending,
                                                                   CodexSubagentTurnTracker& subagent_turn,
                                                                   bool feed_turn_tracker) {
  return {true, [&pending, &subagent_turn, feed_turn_tracker](std::string_view line) {
            UpdateCodexPendingToolCalls(pending, line);
            if (feed_turn_tracker) subagent_turn.Observe(line);
            return false;
          }};
}

}  // namespace drav
