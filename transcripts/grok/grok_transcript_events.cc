#include "transcripts/grok/grok_transcript_events.h"

#include <google/protobuf/struct.pb.h>

#include <utility>
#include <vector>

#include "core/base/round_trip_time.h"
#include "core/harness/grok/grok_protocol_names.h"
#include "schema/tolvane/agent/v2/events.pb.h"
#include "schema/tolvane/agent/v2/value_types.pb.h"
#include "transcripts/canonical_event_json.h"
#include "transcripts/grok/grok_record_text.h"
#include "transcripts/json_element_extensions.h"
#include "transcripts/projected_line.h"
#include "transcripts/side_events.h"
#include "transcripts/tool_arguments.h"
#include "transcripts/transcript_ids.h"
#include "transcripts/transcript_projection.h"
#include "transcripts/transcript_text.h"

namespace drav {
// Its own namespace: unity batches join this file with its neighbours.
namespace grok_projection {
namespace {

using Ext = JsonElementExtensions;
using Kind = JsonNode::Kind;

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59.999Z.
constexpr int64_t kMinUnixMillis = -62'135'596'800'000;
constexpr int64_t kMaxUnixMillis = 253'402'300'799'999;

std::shared_ptr<const ProjectionResult> Empty() { return ProjectionResult::Of(std::vector<CanonicalEvent>{}); }

struct LineFrame {
  std::string event_id;
  std::optional<std::string> record_timestamp;
  json::DateTimeOffset timestamp;
};

CanonicalEvent Event(CanonicalPayload payload, const json::Guid& id, const LineFrame& frame) {
  return CanonicalEvent::Of(std::move(payload), id, frame.timestamp, frame.record_timestamp);
}

std::shared_ptr<const ProjectionResult> One(CanonicalEvent event) {
  std::vector<CanonicalEvent> events;
  events.push_back(std::move(event));
  return ProjectionResult::Of(std::move(events));
}

void TrackTurn(const std::optional<JsonNode>& meta, GrokContext& context) {
  if (!meta) return;
  const JsonMembers members(*meta);
  auto prompt_id = Ext::Str(members, "promptId");
  if (!prompt_id) return;
  if (prompt_id != context.prompt_id) {
    context.prompt_id = std::move(prompt_id);
    context.anchor.reset();
    context.peak_total_tokens = 0;
  }
  if (auto total = Ext::Num(members, "totalTokens"); total && *total > context.peak_total_tokens) {
    context.peak_total_tokens = *total;
  }
}

template <class Message>
std::shared_ptr<Message> Stamped(const LineFrame& frame) {
  auto message = std::make_shared<Message>();
  TranscriptTime::Stamp(frame.timestamp, *message->mutable_timestamp());
  return message;
}

std::optional<CanonicalPayload> ToolCall(const JsonMembers& update, const LineFrame& frame) {
  auto call_id = Ext::Str(update, "toolCallId");
  if (!call_id || call_id->empty()) return std::nullopt;
  std::optional<JsonNode> description;
  if (auto meta = Ext::Obj(update, "_meta")) description = Ext::Obj(*meta, GrokProtocolNames::kToolMetaKey);
  std::optional<std::string> name;
  std::optional<std::string> kind;
  if (description) {
    name = Ext::Str(*description, "name");
    if (auto raw_kind = Ext::Str(*description, "kind")) kind = GrokToolKinds::Of(*raw_kind);
  }
  if (!name) name = Ext::Str(update, "title");
  auto message = Stamped<schema::AssistantToolCallsGenerated>(frame);
  schema::ToolCallInfo* call = message->add_tool_calls();
  call->set_call_id(std::move(*call_id));
  call->set_tool_name(name.value_or(""));
  if (auto input = Ext::Obj(update, "rawInput")) {
    if (!ToolArguments::Read(*input, *call->mutable_arguments())) call->clear_arguments();
  }
  if (kind) call->set_tool_kind(std::move(*kind));
  return CanonicalPayload(std::move(message));
}

// A string member's value, else its raw text.
std::string ValueText(const JsonNode& value) {
  if (auto text = value.StringValue()) return std::move(*text);
  return std::string(value.source());
}

std::optional<std::string> ResultText(const JsonMembers& update) {
  if (auto content = Ext::Arr(update, "content")) {
    std::string joined;
    bool found = false;
    for (const JsonNode& block : content->Items()) {
      const auto inner = Ext::Obj(block, "content");
      if (!inner) continue;
      auto text = Ext::Str(*inner, "text");
      if (!text) continue;
      if (found) joined += '\n';
      joined += *text;
      found = true;
    }
    if (found) return joined;
  }
  const auto raw = Ext::Prop(update, "rawOutput");
  if (!raw) return std::nullopt;
  if (auto output = Ext::Obj(*raw, "output")) {
    const JsonMembers members(*output);
    if (auto error = Ext::Prop(members, "Error")) return ValueText(*error);
    if (auto okay = Ext::Prop(members, "OkayOutput")) return ValueText(*okay);
  }
  if (auto text = Ext::Str(*raw, "content")) return text;
  if (auto text = Ext::Str(*raw, "text")) return text;
  return std::string(raw->source());
}

std::optional<CanonicalPayload> ToolResult(const JsonMembers& update, const LineFrame& frame) {
  const auto status = Ext::Str(update, "status");
  if (status != "completed" && status != "failed") return std::nullopt;
  auto call_id = Ext::Str(update, "toolCallId");
  if (!call_id || call_id->empty()) return std::nullopt;
  auto message = Stamped<schema::ToolResultReceived>(frame);
  message->set_call_id(std::move(*call_id));
  if (auto result = ResultText(update)) message->set_result(std::move(*result));
  if (status == "failed") (*message->mutable_extensions())["acp"] = AcpExtension::ToolResultError();
  return CanonicalPayload(std::move(message));
}

std::shared_ptr<const ProjectionResult> FromAcp(const JsonMembers& update, const LineFrame& frame,
                                                GrokContext& context) {
  const auto kind = Ext::Str(update, "sessionUpdate");
  if (!kind) return Empty();
  std::optional<CanonicalPayload> payload;
  if (*kind == "user_message_chunk" || *kind == "agent_message_chunk" || *kind == "agent_thought_chunk") {
    auto text = GrokRecordText::ChunkText(update);
    if (!text) return Empty();
    if (*kind == "user_message_chunk") {
      auto message = Stamped<schema::UserMessageReceived>(frame);
      message->set_content(std::move(*text));
      payload = std::move(message);
    } else if (*kind == "agent_message_chunk") {
      auto message = Stamped<schema::AssistantTextGenerated>(frame);
      message->set_content(std::move(*text));
      payload = std::move(message);
    } else {
      auto message = Stamped<schema::AssistantThinkingGenerated>(frame);
      message->set_content(std::move(*text));
      message->set_encrypted(false);
      payload = std::move(message);
    }
  } else if (*kind == "tool_call") {
    payload = ToolCall(update, frame);
  } else if (*kind == "tool_call_update") {
    payload = ToolResult(update, frame);
  }
  if (!payload) return Empty();
  CanonicalEvent event = Event(std::move(*payload), TranscriptIds::Grok(frame.event_id), frame);
  const bool is_text = event.event_type == "AssistantTextGenerated";
  const bool is_call = event.event_type == "AssistantToolCallsGenerated";
  if (is_text || (is_call && !(context.anchor && context.anchor->event_type == "AssistantTextGenerated"))) {
    context.anchor = GrokTurnAnchor{event.event_id, std::string(event.event_type)};
  }
  return One(std::move(event));
}

std::optional<CodexUsageBackfilledEvent> Usage(const std::string& model, const JsonMembers& value) {
  if (model.empty()) return std::nullopt;
  const auto count = [&](std::string_view name) {
    const auto number = Ext::Num(value, name);
    return number && *number > 0 ? *number : 0;
  };
  const int64_t cached = count("cachedReadTokens");
  const int64_t input = std::max<int64_t>(0, count("inputTokens") - cached);
  const int64_t output = count("outputTokens");
  std::optional<int64_t> reasoning;
  if (Ext::Num(value, "reasoningTokens")) reasoning = count("reasoningTokens");
  if (input == 0 && output == 0 && cached == 0 && reasoning.value_or(0) == 0) return std::nullopt;
  CodexUsageBackfilledEvent usage;
  usage.model = model;
  usage.input_tokens = input;
  usage.output_tokens = output;
  usage.cache_read_tokens = cached;
  usage.reasoning_tokens = reasoning;
  return usage;
}

std::shared_ptr<const ProjectionResult> FromXai(const JsonMembers& update, const LineFrame& frame,
                                                const GrokContext& context) {
  if (Ext::Str(update, "sessionUpdate") != "turn_completed") return Empty();
  if (context.is_subagent) return Empty();
  const auto usage = Ext::Obj(update, "usage");
  if (!usage) return Empty();
  const auto model_usage = Ext::Obj(*usage, "modelUsage");
  if (!model_usage) return Empty();
  const auto prompt_id = Ext::Str(update, "prompt_id");
  const bool matches = prompt_id && prompt_id == context.prompt_id;
  const int64_t peak = matches ? context.peak_total_tokens : 0;
  const std::optional<GrokTurnAnchor> anchor = matches ? context.anchor : std::nullopt;

  const auto models = model_usage->Members();
  std::optional<size_t> top;
  int64_t top_input = 0;
  for (size_t i = 0; i < models.size(); ++i) {
    if (models[i].second.kind() != Kind::kObject) continue;
    const int64_t input = Ext::Num(models[i].second, "inputTokens").value_or(0);
    if (!top || input > top_input) {
      top = i;
      top_input = input;
    }
  }
  std::vector<CanonicalEvent> events;
  for (size_t i = 0; i < models.size(); ++i) {
    const auto& [name, value] = models[i];
    if (value.kind() != Kind::kObject) continue;
    auto record = Usage(name, JsonMembers(value));
    if (!record) continue;
    record->occupancy_tokens = top == i ? peak : 0;
    if (anchor) {
      record->targets.push_back(
          CodexUsageBackfillTarget{anchor->event_id.ToString(), anchor->event_type, std::nullopt, false});
    }
    events.push_back(Event(std::move(*record), TranscriptIds::GrokUsage(frame.event_id, name), frame));
  }
  return ProjectionResult::Of(std::move(events));
}

std::shared_ptr<const ProjectionResult> ProjectLine(std::string_view line, int32_t line_number,
                                                    const json::DateTimeOffset& now, GrokContext& context) {
  const ProjectedLine read = ProjectedLine::Read(line);
  if (!read.document) return read.rejection;
  const JsonMembers root(*read.document);
  const auto params_node = Ext::Obj(root, "params");
  if (!params_node) return Empty();
  const JsonMembers params(*params_node);
  const auto update_node = Ext::Obj(params, "update");
  if (!update_node) return Empty();
  const auto meta = Ext::Obj(params, "_meta");

  std::optional<int64_t> millis;
  if (meta) millis = Ext::Num(*meta, "agentTimestampMs");
  if (!millis) {
    if (auto seconds = Ext::Num(root, "timestamp")) {
      // Checked before multiplying: a large count would overflow.
      if (*seconds < kMinUnixMillis / 1000 || *seconds > kMaxUnixMillis / 1000) {
        return ProjectionResult::Reject("timestamp out of range");
      }
      millis = *seconds * 1000;
    }
  }
  if (millis && (*millis < kMinUnixMillis || *millis > kMaxUnixMillis)) {
    return ProjectionResult::Reject("timestamp out of range");
  }

  LineFrame frame;
  std::optional<std::string> own_id;
  if (meta) own_id = Ext::Str(*meta, "eventId");
  frame.event_id = own_id ? std::move(*own_id) : TranscriptIds::GrokLineEventId(line_number, line);
  if (millis) {
    const int64_t ticks = *millis * 10'000;
    frame.record_timestamp = FormatRoundTripUtcTicks(ticks);
    frame.timestamp = json::DateTimeOffset{json::DateTimeOffset::kUnixEpochTicks + ticks, 0};
  } else {
    frame.timestamp = now;
  }

  TrackTurn(meta, context);
  const auto method = Ext::Str(root, "method");
  if (!method) return Empty();
  const JsonMembers update(*update_node);
  if (*method == "session/update") return FromAcp(update, frame, context);
  if (GrokProtocolNames::IsSessionUpdateMethod(*method)) return FromXai(update, frame, context);
  return Empty();
}

}  // namespace
}  // namespace grok_projection

std::string GrokTurnAnchor::ToString() const {
  return "GrokTurnAnchor { EventId = " + event_id.ToString() + ", EventType = " + event_type + " }";
}

std::optional<std::string> GrokToolKinds::Of(const std::optional<std::string_view>& kind) {
  if (kind == "list") return AcpToolKind::Normalize(std::string_view("read"));
  if (kind == "write") return AcpToolKind::Normalize(std::string_view("edit"));
  return AcpToolKind::Normalize(kind);
}

const GrokTranscriptEvents& GrokTranscriptEvents::Instance() {
  static const GrokTranscriptEvents instance;
  return instance;
}

std::unique_ptr<TranscriptContext> GrokTranscriptEvents::CreateContext(
    const std::optional<std::string>& session_id, const std::optional<std::string>& agent_id) const {
  (void)session_id;
  return std::make_unique<GrokContext>(agent_id.has_value());
}

std::shared_ptr<const ProjectionResult> GrokTranscriptEvents::Project(std::string_view line, int32_t line_number,
                                                                      const json::DateTimeOffset& fallback_time,
                                                                      TranscriptContext& context) const {
  return grok_projection::ProjectLine(line, line_number, fallback_time, dynamic_cast<GrokContext&>(context));
}

void GrokTranscripts::Register() { TranscriptProjection::Register("grok", &GrokTranscriptEvents::Instance()); }

}  // namespace drav
