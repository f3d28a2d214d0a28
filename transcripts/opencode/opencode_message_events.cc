#include "transcripts/opencode/opencode_message_events.h"

#include <google/protobuf/struct.pb.h>

#include <utility>

#include "core/base/round_trip_time.h"
#include "schema/tolvane/agent/v2/events.pb.h"
#include "schema/tolvane/agent/v2/usage.pb.h"
#include "schema/tolvane/agent/v2/value_types.pb.h"
#include "transcripts/opencode/opencode_extension.h"
#include "transcripts/opencode/opencode_line_signals.h"
#include "transcripts/opencode/opencode_tool_kinds.h"

namespace drav {

namespace {
using Ext = JsonElementExtensions;
}  // namespace

std::optional<OpenCodeMessageEvents::Created> OpenCodeMessageEvents::TryCreated(const JsonMembers& message,
                                                                                const json::DateTimeOffset& fallback) {
  const auto time = Ext::Obj(message, "time");
  const std::optional<int64_t> ms = time ? Ext::Num(*time, "created") : std::nullopt;
  if (!ms) return Created{fallback, std::nullopt, {}};
  const std::optional<json::DateTimeOffset> at = OpenCodeLineSignals::FromUnixMilliseconds(*ms);
  if (!at) return std::nullopt;
  return Created{*at, FormatRoundTripUtcTicks(at->utc_ticks - json::DateTimeOffset::kUnixEpochTicks), {}};
}

std::optional<OpenCodeMessageEvents::MessageUsage> OpenCodeMessageEvents::Usage(const std::optional<std::string>& model,
                                                                                const std::optional<JsonNode>& tokens) {
  std::optional<int64_t> input, output, reasoning, cache_read, cache_write;
  if (tokens) {
    const JsonMembers members(*tokens);
    input = Ext::Num(members, "input");
    output = Ext::Num(members, "output");
    reasoning = Ext::Num(members, "reasoning");
    if (auto cache = Ext::Obj(members, "cache")) {
      const JsonMembers cache_members(*cache);
      cache_read = Ext::Num(cache_members, "read");
      cache_write = Ext::Num(cache_members, "write");
    }
  }
  if (!input && !output && !model) return std::nullopt;
  const bool counts = input || output || cache_read || cache_write;
  if (!counts && !reasoning) return std::nullopt;
  auto usage = std::make_shared<schema::TokenUsage>();
  if (counts) {
    // Wrapping like the unchecked sum of 64-bit counts; no count OpenCode
    // writes comes near it.
    const uint64_t total = static_cast<uint64_t>(input.value_or(0)) + static_cast<uint64_t>(output.value_or(0)) +
                           static_cast<uint64_t>(cache_read.value_or(0)) +
                           static_cast<uint64_t>(cache_write.value_or(0));
    usage->set_total_tokens(static_cast<int64_t>(total));
  }
  if (input) usage->set_input_tokens(*input);
  if (output) usage->set_output_tokens(*output);
  if (cache_read) usage->set_cached_input_tokens(*cache_read);
  if (reasoning) usage->set_reasoning_tokens(*reasoning);
  if (model) usage->set_model(*model);
  return MessageUsage{std::move(usage), cache_write};
}

void OpenCodeMessageEvents::AttachUsage(std::vector<CanonicalEvent>& events, const std::optional<MessageUsage>& usage) {
  if (!usage || events.empty()) return;
  events.front().usage = usage->usage;
  events.front().cache_creation_tokens = usage->cache_creation_tokens;
}

CanonicalEvent OpenCodeMessageEvents::Event(CanonicalPayload payload, const json::Guid& id,
                                            const json::DateTimeOffset& time, const Created& created) {
  CanonicalEvent event;
  event.event_type = CanonicalEventTypes::Of(payload);
  event.payload = std::move(payload);
  event.event_id = id;
  event.timestamp = time;
  event.record_timestamp = created.text;
  return event;
}

json::DateTimeOffset OpenCodeMessageEvents::TimeAt(const Created& created, size_t count) {
  return json::DateTimeOffset{created.time.utc_ticks + static_cast<int64_t>(count), created.time.offset_minutes};
}

void OpenCodeMessageEvents::AddSettled(SettledTool tool, schema::OrderedStruct* arguments, const Created& created,
                                       std::vector<CanonicalEvent>& events) {
  const json::DateTimeOffset call_at = TimeAt(created, events.size());
  auto call = Stamped<schema::AssistantToolCallsGenerated>(created, call_at);
  schema::ToolCallInfo& info = *call->add_tool_calls();
  info.set_call_id(tool.call_id);
  info.set_tool_kind(std::string(OpenCodeToolKinds::Of(tool.tool_name)));
  info.set_tool_name(std::move(tool.tool_name));
  if (arguments != nullptr) *info.mutable_arguments() = std::move(*arguments);
  if (tool.child_session && !tool.child_session->empty()) {
    (*call->mutable_extensions())["opencode"] = OpenCodeExtension::ToolCall(*tool.child_session);
  }
  events.push_back(Event(std::move(call), tool.call_event_id, call_at, created));

  const json::DateTimeOffset result_at = TimeAt(created, events.size());
  auto result = Stamped<schema::ToolResultReceived>(created, result_at);
  result->set_call_id(std::move(tool.call_id));
  if (tool.result && !tool.result->empty()) result->set_result(std::move(*tool.result));
  const std::optional<std::string_view> title =
      tool.title ? std::optional<std::string_view>(*tool.title) : std::nullopt;
  OpenCodeExtension::ToolResult(tool.status, title, (*result->mutable_extensions())["opencode"]);
  events.push_back(Event(std::move(result), tool.result_event_id, result_at, created));
}

}  // namespace drav
