#include "transcripts/opencode/opencode_transcript_events.h"

#include <google/protobuf/struct.pb.h>

#include <utility>

#include "schema/tolvane/agent/v2/events.pb.h"
#include "schema/tolvane/agent/v2/value_types.pb.h"
#include "transcripts/canonical_event_json.h"
#include "transcripts/opencode/opencode_line_signals.h"
#include "transcripts/opencode/opencode_message_events.h"
#include "transcripts/opencode/opencode_record_text.h"
#include "transcripts/opencode/opencode_v2_message.h"
#include "transcripts/projected_line.h"
#include "transcripts/tool_arguments.h"
#include "transcripts/transcript_ids.h"
#include "transcripts/transcript_projection.h"
#include "transcripts/transcript_text.h"

namespace drav {
// Its own namespace: unity batches join this file with its neighbours.
namespace opencode_projection {
namespace {

using Ext = JsonElementExtensions;
using Events = OpenCodeMessageEvents;

std::shared_ptr<const ProjectionResult> Empty() { return ProjectionResult::Of(std::vector<CanonicalEvent>{}); }

std::string VisibleText(const JsonNode& parts) {
  std::string text;
  bool first = true;
  for (const JsonNode& element : parts.Items()) {
    const JsonMembers part(element);
    if (Ext::Str(part, "type") != "text" || OpenCodeRecordText::IsHidden(part)) continue;
    const auto piece = Ext::Str(part, "text");
    if (!piece || piece->empty()) continue;
    if (!first) text.push_back('\n');
    text.append(*piece);
    first = false;
  }
  return text;
}

std::shared_ptr<const ProjectionResult> User(const JsonMembers& info, const std::optional<JsonNode>& parts,
                                             const Events::Created& created) {
  std::string text = parts ? VisibleText(*parts) : std::string();
  if (text.empty()) return Empty();
  const auto id = Ext::Str(info, "id");
  const json::Guid event_id = TranscriptIds::OpenCode(id ? std::string_view(*id) : std::string_view(text));
  auto message = Events::Stamped<schema::UserMessageReceived>(created, created.time);
  message->set_content(std::move(text));
  std::vector<CanonicalEvent> events;
  events.push_back(Events::Event(std::move(message), event_id, created.time, created));
  return ProjectionResult::Of(std::move(events));
}

// One "tool" part: its call and result once settled. An error is the
// converter's, for input too deep to become a Struct.
Result<void> Tool(const JsonMembers& part, std::string_view part_id, const Events::Created& created,
                  std::vector<CanonicalEvent>& events) {
  auto call_id = Ext::Str(part, "callID");
  auto tool = Ext::Str(part, "tool");
  const auto state_node = Ext::Obj(part, "state");
  if (!call_id || !tool || !state_node) return {};
  const JsonMembers state(*state_node);
  auto status = Ext::Str(state, "status");
  if (!status || (*status != "completed" && *status != "error")) return {};
  // Read in the line's arena, which the call's message is made in: the call
  // takes the arguments with no copy.
  std::optional<schema::OrderedStruct> arguments;
  if (auto input = Ext::Obj(state, "input")) {
    if (Result<void> read = ToolArguments::From(*input, arguments.emplace()); !read) return read.error();
  }
  Events::SettledTool settled;
  if (*tool == "task") {
    if (auto metadata = Ext::Obj(state, "metadata")) {
      auto session = Ext::Str(*metadata, "sessionId");
      if (session && !session->empty()) settled.child_session = std::move(session);
    }
  }
  settled.result = Ext::Str(state, *status == "error" ? "error" : "output");
  settled.title = Ext::Str(state, "title");
  settled.call_id = std::move(*call_id);
  settled.tool_name = std::move(*tool);
  settled.status = std::move(*status);
  settled.call_event_id = TranscriptIds::OpenCodeToolCall(part_id);
  settled.result_event_id = TranscriptIds::OpenCodeToolResult(part_id);
  Events::AddSettled(std::move(settled), arguments ? &*arguments : nullptr, created, events);
  return {};
}

std::shared_ptr<const ProjectionResult> Assistant(const JsonMembers& info, const std::optional<JsonNode>& parts,
                                                  const Events::Created& created) {
  if (!parts) return Empty();
  const std::vector<JsonNode> items = parts->Items();
  std::vector<CanonicalEvent> events;
  // At most two events a part (a tool's call and result).
  events.reserve(2 * items.size());
  for (const JsonNode& element : items) {
    const JsonMembers part(element);
    const auto type = Ext::Str(part, "type");
    const auto id = Ext::Str(part, "id");
    if (!type || !id) continue;
    const json::DateTimeOffset at = Events::TimeAt(created, events.size());
    if (*type == "reasoning" || *type == "text") {
      if (OpenCodeRecordText::IsHidden(part)) continue;
      auto text = Ext::Str(part, "text");
      if (!text || text->empty()) continue;
      CanonicalPayload payload;
      if (*type == "reasoning") {
        auto message = Events::Stamped<schema::AssistantThinkingGenerated>(created, at);
        message->set_content(std::move(*text));
        payload = std::move(message);
      } else {
        auto message = Events::Stamped<schema::AssistantTextGenerated>(created, at);
        message->set_content(std::move(*text));
        payload = std::move(message);
      }
      events.push_back(Events::Event(std::move(payload), TranscriptIds::OpenCode(*id), at, created));
    } else if (*type == "tool") {
      if (Result<void> added = Tool(part, *id, created, events); !added) {
        return ProjectionResult::Reject(added.error().message);
      }
    }
  }
  if (events.empty()) return Empty();
  Events::AttachUsage(events, Events::Usage(Ext::Str(info, "modelID"), Ext::Obj(info, "tokens")));
  return ProjectionResult::Of(std::move(events));
}

std::shared_ptr<const ProjectionResult> ProjectLine(std::string_view line, const json::DateTimeOffset& fallback) {
  // The line outlives the document, which is dropped before returning.
  const ProjectedLine read = ProjectedLine::Read(line);
  if (!read.document) return read.rejection;
  const JsonMembers root(*read.document);
  const auto info_node = Ext::Obj(root, "info");
  if (!info_node) return OpenCodeV2Message::Project(root, fallback);
  const JsonMembers info(*info_node);
  const auto role = Ext::Str(info, "role");
  if (!role) return Empty();
  const std::optional<Events::Created> created = Events::TryCreated(info, fallback);
  if (!created) return ProjectionResult::Reject(std::string(Events::kTimeOutOfRange));
  const auto parts = Ext::Arr(root, "parts");
  if (*role == "user") return User(info, parts, *created);
  if (*role == "assistant") return Assistant(info, parts, *created);
  return Empty();
}

}  // namespace
}  // namespace opencode_projection

const OpenCodeTranscriptEvents& OpenCodeTranscriptEvents::Instance() {
  static const OpenCodeTranscriptEvents instance;
  return instance;
}

std::unique_ptr<TranscriptContext> OpenCodeTranscriptEvents::CreateContext(
    const std::optional<std::string>& session_id, const std::optional<std::string>& agent_id) const {
  (void)session_id;
  (void)agent_id;
  return std::make_unique<OpenCodeContext>();
}

std::shared_ptr<const ProjectionResult> OpenCodeTranscriptEvents::Project(std::string_view line, int32_t line_number,
                                                                          const json::DateTimeOffset& fallback_time,
                                                                          TranscriptContext& context) const {
  (void)line_number;
  (void)context;
  return opencode_projection::ProjectLine(line, fallback_time);
}

void OpenCodeTranscripts::Register() {
  TranscriptProjection::Register("opencode", &OpenCodeTranscriptEvents::Instance());
  TranscriptSignals::Register("opencode", &OpenCodeLineSignals::Instance());
}

}  // namespace drav
