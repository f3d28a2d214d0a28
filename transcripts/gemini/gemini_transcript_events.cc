#include "transcripts/gemini/gemini_transcript_events.h"

#include <google/protobuf/struct.pb.h>

#include <array>
#include <utility>
#include <vector>

#include "core/base/guid_text.h"
#include "schema/tolvane/agent/v2/events.pb.h"
#include "schema/tolvane/agent/v2/usage.pb.h"
#include "schema/tolvane/agent/v2/value_types.pb.h"
#include "transcripts/canonical_event_json.h"
#include "transcripts/gemini/gemini_record_text.h"
#include "transcripts/json_element_extensions.h"
#include "transcripts/line_arena.h"
#include "transcripts/projected_line.h"
#include "transcripts/tool_arguments.h"
#include "transcripts/transcript_ids.h"
#include "transcripts/transcript_projection.h"
#include "transcripts/transcript_text.h"

namespace drav {
// Its own namespace: unity batches join this file with its neighbours.
namespace gemini_projection {
namespace {

using Ext = JsonElementExtensions;
using Kind = JsonNode::Kind;

// A model's record with its thinking, text, a tool call and its result
// (their times, arguments and extensions) takes about this much.
constexpr size_t kModelRecordBlockBytes = 4096;

std::shared_ptr<const ProjectionResult> Empty() { return ProjectionResult::Of(std::vector<CanonicalEvent>{}); }

struct RecordFrame {
  json::Guid record_id;
  std::optional<std::string> record_timestamp;
  json::DateTimeOffset time;
};

// Builds the events of one record, numbered in order: each one tick after
// the one before. The record's messages share one arena and are filled in
// place.
class RecordEvents {
 public:
  RecordEvents(const RecordFrame& frame, size_t first_block_bytes) : frame_(frame), arena_(first_block_bytes) {}

  template <class Message>
  std::shared_ptr<Message> Next() {
    auto message = arena_.Make<Message>();
    at_ = frame_.time;
    at_.utc_ticks += static_cast<int64_t>(events_.size());
    TranscriptTime::Stamp(at_, *message->mutable_timestamp());
    return message;
  }

  // The record's time text is given at the end (RecordResult).
  void Add(CanonicalPayload payload, const json::Guid& id) {
    CanonicalEvent& event = events_.emplace_back();
    event.event_type = CanonicalEventTypes::Of(payload);
    event.payload = std::move(payload);
    event.event_id = id;
    event.timestamp = at_;
  }

  void Reserve(size_t count) { events_.reserve(count); }
  std::vector<CanonicalEvent>& events() { return events_; }
  const LineArena& arena() const { return arena_; }

 private:
  const RecordFrame& frame_;
  LineArena arena_;
  json::DateTimeOffset at_;
  std::vector<CanonicalEvent> events_;
};

// The events of a record, each with the record's time text: a copy each,
// the last one's taken.
std::shared_ptr<const ProjectionResult> RecordResult(std::vector<CanonicalEvent> events,
                                                     std::optional<std::string> record_timestamp) {
  if (events.empty()) return Empty();
  for (size_t i = 0; i + 1 < events.size(); ++i) events[i].record_timestamp = record_timestamp;
  events.back().record_timestamp = std::move(record_timestamp);
  return ProjectionResult::Of(std::move(events));
}

std::string PartsText(const std::optional<JsonNode>& content, bool skip_function_responses) {
  if (!content) return "";
  if (const auto text = content->StringView()) return std::string(*text);
  if (content->kind() != Kind::kArray) return "";
  std::string joined;
  bool any = false;
  for (const JsonNode part : content->ItemViews()) {
    if (part.kind() != Kind::kObject) continue;
    const JsonMembers members(part);
    if (skip_function_responses && Ext::Prop(members, "functionResponse")) continue;
    const auto text = Ext::StrView(members, "text");
    if (!text || text->empty()) continue;
    if (any) joined += '\n';
    joined += *text;
    any = true;
  }
  return joined;
}

std::string Thoughts(const std::optional<JsonNode>& thoughts) {
  if (!thoughts) return "";
  std::string joined;
  bool any = false;
  for (const JsonNode thought : thoughts->ItemViews()) {
    if (thought.kind() != Kind::kObject) continue;
    const JsonMembers members(thought);
    auto subject = Ext::StrView(members, "subject");
    auto description = Ext::StrView(members, "description");
    if (subject && subject->empty()) subject.reset();
    if (description && description->empty()) description.reset();
    if (!subject && !description) continue;
    if (any) joined += "\n\n";
    if (subject && description) {
      joined.reserve(joined.size() + subject->size() + description->size() + 5);
      joined.append("**").append(*subject).append("**\n").append(*description);
    } else {
      joined += subject ? *subject : *description;
    }
    any = true;
  }
  return joined;
}

std::optional<std::string> ToolOutput(const std::optional<JsonNode>& result) {
  if (!result) return std::nullopt;
  std::string joined;
  bool any = false;
  for (const JsonNode element : result->ItemViews()) {
    std::optional<JsonNode> response;
    if (const auto function_response = Ext::Obj(element, "functionResponse")) {
      response = Ext::Obj(*function_response, "response");
    }
    std::string_view piece;
    if (response) {
      piece = Ext::StrView(*response, "output").value_or(response->source());
    } else {
      piece = element.source();
    }
    if (any) joined += '\n';
    joined += piece;
    any = true;
  }
  if (!any) return std::nullopt;
  return joined;
}

std::shared_ptr<schema::TokenUsage> Usage(const JsonMembers& record, const LineArena& arena) {
  const auto model = Ext::Str(record, "model");
  const auto tokens = Ext::Obj(record, "tokens");
  std::optional<int64_t> input, cached, output, thoughts, tool;
  if (tokens) {
    const JsonMembers counts(*tokens);
    input = Ext::Num(counts, "input");
    cached = Ext::Num(counts, "cached");
    output = Ext::Num(counts, "output");
    thoughts = Ext::Num(counts, "thoughts");
    tool = Ext::Num(counts, "tool");
  }
  if (!input && !output && !model) return nullptr;
  std::optional<int64_t> net_input;
  if (input) net_input = std::max<int64_t>(0, *input - cached.value_or(0));
  const bool has_total = input || output || cached;
  if (!has_total && !thoughts) return nullptr;
  auto usage = arena.Make<schema::TokenUsage>();
  if (has_total) usage->set_total_tokens(net_input.value_or(0) + output.value_or(0) + cached.value_or(0));
  if (net_input) usage->set_input_tokens(*net_input);
  if (output) usage->set_output_tokens(*output);
  if (cached) usage->set_cached_input_tokens(*cached);
  if (thoughts) usage->set_reasoning_tokens(*thoughts);
  if (model) usage->set_model(*model);
  if (tool && *tool >= 1) {
    (*usage->mutable_additional_counts()->mutable_fields())["tool_use_prompt_tokens"].set_number_value(
        static_cast<double>(*tool));
  }
  return usage;
}

std::shared_ptr<const ProjectionResult> User(const JsonMembers& record, RecordFrame& frame) {
  std::string text = PartsText(Ext::Prop(record, "content"), true);
  if (text.empty() || text.starts_with(GeminiRecordText::kSessionContextTag)) return Empty();
  RecordEvents events(frame, LineArena::kFirstBlockBytes);
  auto message = events.Next<schema::UserMessageReceived>();
  message->set_content(std::move(text));
  events.Add(std::move(message), frame.record_id);
  return RecordResult(std::move(events.events()), std::move(frame.record_timestamp));
}

void SetTextOrNull(google::protobuf::Struct& target, std::string_view key, const std::optional<std::string>& value) {
  google::protobuf::Value& field = (*target.mutable_fields())[std::string(key)];
  if (value) {
    field.set_string_value(*value);
  } else {
    field.set_null_value(google::protobuf::NULL_VALUE);
  }
}

// The "gemini" extension of a tool call, filled in `extensions`' own entry;
// none when the call has none of its members.
void FillToolCallExtension(google::protobuf::Map<std::string, google::protobuf::Struct>& extensions,
                           const std::optional<std::string>& display_name,
                           const std::optional<std::string>& description, const std::optional<std::string>& agent_id) {
  if (!display_name && !description && !agent_id) return;
  google::protobuf::Struct& extension = extensions["gemini"];
  SetTextOrNull(extension, "display_name", display_name);
  SetTextOrNull(extension, "description", description);
  SetTextOrNull(extension, "agent_id", agent_id);
}

void FillToolResultExtension(google::protobuf::Struct& extension, const std::string& status) {
  (*extension.mutable_fields())["success"].set_bool_value(status == "success");
  (*extension.mutable_fields())["status"].set_string_value(status);
}

void AddToolCall(const JsonMembers& call, std::string call_id, std::string_view name, const RecordFrame& frame,
                 RecordEvents& events) {
  auto message = events.Next<schema::AssistantToolCallsGenerated>();
  schema::ToolCallInfo* info = message->add_tool_calls();
  info->set_call_id(call_id);
  info->set_tool_name(name == "ask_user" ? std::string("AskUserQuestion") : std::string(name));
  info->set_tool_kind(std::string(GeminiToolKinds::Of(name)));
  // Read in place from the parsed line, whose reading is not repeated.
  if (auto args = Ext::Obj(call, "args")) {
    if (!ToolArguments::Read(*args, *info->mutable_arguments())) info->clear_arguments();
  }
  FillToolCallExtension(*message->mutable_extensions(), Ext::Str(call, "displayName"), Ext::Str(call, "description"),
                        GeminiTranscriptEvents::CanonicalId(Ext::Str(call, "agentId")));
  events.Add(std::move(message), TranscriptIds::Sibling(frame.record_id, "tool:" + call_id));

  auto result = events.Next<schema::ToolResultReceived>();
  result->set_call_id(call_id);
  if (auto output = ToolOutput(Ext::Arr(call, "result"))) result->set_result(std::move(*output));
  if (const auto status = Ext::Str(call, "status")) {
    FillToolResultExtension((*result->mutable_extensions())["gemini"], *status);
  }
  events.Add(std::move(result), TranscriptIds::Sibling(frame.record_id, "result:" + call_id));
}

std::shared_ptr<const ProjectionResult> Gemini(const JsonMembers& record, RecordFrame& frame,
                                               const GeminiContext& context) {
  RecordEvents events(frame, kModelRecordBlockBytes);
  const auto calls = Ext::Arr(record, "toolCalls");
  const JsonNode::ItemRange call_items = calls ? calls->ItemViews() : JsonNode().ItemViews();
  size_t call_count = 0;
  for ([[maybe_unused]] const JsonNode call : call_items) ++call_count;
  // The thinking, the text, and a call and a result per tool call.
  events.Reserve(2 + 2 * call_count);
  if (std::string thinking = Thoughts(Ext::Arr(record, "thoughts")); !thinking.empty()) {
    auto message = events.Next<schema::AssistantThinkingGenerated>();
    message->set_content(std::move(thinking));
    events.Add(std::move(message), TranscriptIds::Sibling(frame.record_id, "thinking"));
  }
  if (std::string text = PartsText(Ext::Prop(record, "content"), false); !text.empty()) {
    auto message = events.Next<schema::AssistantTextGenerated>();
    message->set_content(std::move(text));
    events.Add(std::move(message), TranscriptIds::Sibling(frame.record_id, "text"));
  }
  for (const JsonNode call : call_items) {
    if (call.kind() != Kind::kObject) continue;
    const JsonMembers members(call);
    auto call_id = Ext::Str(members, "id");
    const auto name = Ext::StrView(members, "name");
    if (!call_id || !name) continue;
    AddToolCall(members, std::move(*call_id), *name, frame, events);
  }
  std::vector<CanonicalEvent>& built = events.events();
  if (built.empty()) return Empty();
  const bool first_stored = context.persisted_ids.contains(built.front().event_id);
  // The events the server has stored are left out, the others kept in
  // their order.
  std::vector<CanonicalEvent> kept = std::move(built);
  if (!context.persisted_ids.empty()) {
    std::erase_if(kept,
                  [&context](const CanonicalEvent& event) { return context.persisted_ids.contains(event.event_id); });
  }
  if (kept.empty()) return Empty();
  if (!first_stored) kept.front().usage = Usage(record, events.arena());
  return RecordResult(std::move(kept), std::move(frame.record_timestamp));
}

std::shared_ptr<const ProjectionResult> ProjectLine(std::string_view line, const json::DateTimeOffset& now,
                                                    const GeminiContext* context) {
  const ProjectedLine read = ProjectedLine::Read(line);
  if (!read.document) return read.rejection;
  const JsonMembers record(*read.document);
  if (Ext::Prop(record, "$set")) return Empty();
  const auto type = Ext::StrView(record, "type");
  if (!type) return Empty();
  RecordFrame frame;
  frame.record_id = TranscriptIds::GeminiRecord(Ext::StrView(record, "id"), line);
  auto [text, time] = TranscriptTime::Resolve(Ext::Str(record, "timestamp"), now);
  frame.record_timestamp = std::move(text);
  frame.time = time;
  if (*type == "user") return User(record, frame);
  if (*type == "gemini") return Gemini(record, frame, *context);
  return Empty();
}

}  // namespace
}  // namespace gemini_projection

std::string_view GeminiToolKinds::Of(const std::optional<std::string_view>& name) {
  struct Entry {
    std::string_view name;
    std::string_view kind;
  };
  static constexpr std::array<Entry, 11> kKinds{{
      {"read_file", "read"},
      {"read_many_files", "read"},
      {"write_file", "edit"},
      {"replace", "edit"},
      {"glob", "search"},
      {"grep_search", "search"},
      {"search_file_content", "search"},
      {"list_directory", "search"},
      {"web_fetch", "fetch"},
      {"google_web_search", "fetch"},
      {"run_shell_command", "execute"},
  }};
  if (name) {
    for (const Entry& entry : kKinds) {
      if (entry.name == *name) return entry.kind;
    }
  }
  return "other";
}

std::optional<google::protobuf::Struct> GeminiExtension::ToolCall(const std::optional<std::string>& display_name,
                                                                  const std::optional<std::string>& description,
                                                                  const std::optional<std::string>& agent_id) {
  google::protobuf::Map<std::string, google::protobuf::Struct> extensions;
  gemini_projection::FillToolCallExtension(extensions, display_name, description, agent_id);
  if (extensions.empty()) return std::nullopt;
  return std::move(extensions["gemini"]);
}

std::optional<google::protobuf::Struct> GeminiExtension::ToolResult(const std::optional<std::string>& status) {
  if (!status) return std::nullopt;
  google::protobuf::Struct extension;
  gemini_projection::FillToolResultExtension(extension, *status);
  return extension;
}

const GeminiTranscriptEvents& GeminiTranscriptEvents::Instance() {
  static const GeminiTranscriptEvents instance;
  return instance;
}

std::unique_ptr<TranscriptContext> GeminiTranscriptEvents::CreateContext(const std::optional<std::string>&,
                                                                         const std::optional<std::string>&) const {
  return std::make_unique<GeminiContext>();
}

std::shared_ptr<const ProjectionResult> GeminiTranscriptEvents::Project(std::string_view line, int32_t,
                                                                        const json::DateTimeOffset& fallback_time,
                                                                        TranscriptContext& context) const {
  // A "gemini" record needs the context's stored ids; other lines ignore it.
  return gemini_projection::ProjectLine(line, fallback_time, &dynamic_cast<GeminiContext&>(context));
}

std::optional<std::string> GeminiTranscriptEvents::CanonicalId(const std::optional<std::string>& agent_id) {
  if (!agent_id) return std::nullopt;
  if (auto digits = GuidDigitsLenient(*agent_id)) return digits;
  return agent_id;
}

void GeminiTranscripts::Register() { TranscriptProjection::Register("gemini", &GeminiTranscriptEvents::Instance()); }

}  // namespace drav
