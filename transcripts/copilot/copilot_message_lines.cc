/*
 * Turns the message lines of a Copilot transcript into canonical events. Binary asset lines emit
 * nothing but fill the context's stash, from which later user messages copy their attachments, so
 * an asset must be projected before the message that names it. Assistant lines fan out into
 * thinking, text and tool-call events and set flags in the context; user and tool-result lines
 * give at most one event. Messages are made through the envelope, and facts without a schema field
 * go into a "copilot" extension.
 */
#include "transcripts/copilot/copilot_message_lines.h"

#include <google/protobuf/struct.pb.h>

#include <array>
#include <utility>

#include "core/base/base64.h"
#include "schema/tolvane/agent/v2/events.pb.h"
#include "schema/tolvane/agent/v2/usage.pb.h"
#include "schema/tolvane/agent/v2/value_types.pb.h"
#include "transcripts/canonical_event_json.h"
#include "transcripts/tool_arguments.h"
#include "transcripts/transcript_ids.h"
#include "transcripts/transcript_text.h"

namespace drav {
// Its own namespace: unity batches join this file with its neighbours.
namespace copilot_messages {
namespace {

using Ext = JsonElementExtensions;
using Kind = JsonNode::Kind;

std::shared_ptr<const ProjectionResult> Empty() { return ProjectionResult::Of(std::vector<CanonicalEvent>{}); }

// Writes the key even without a value, as an explicit null, so a reader finds the same set of keys
// whichever facts were known.
void SetText(google::protobuf::Struct& target, std::string_view key, const std::optional<std::string>& value) {
  google::protobuf::Value& field = (*target.mutable_fields())[std::string(key)];
  if (value) {
    field.set_string_value(*value);
  } else {
    field.set_null_value(google::protobuf::NULL_VALUE);
  }
}

bool NonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

template <class Message>
void StampTurn(Message& message, const json::DateTimeOffset& at, const std::optional<std::string>& agent_id) {
  TranscriptTime::Stamp(at, *message.mutable_timestamp());
  // Indexing the extensions map creates the entry, so it is touched only when there is an agent
  // id; otherwise the message would carry an empty "copilot" extension.
  if (agent_id) CopilotExtension::Turn(*agent_id, (*message.mutable_extensions())["copilot"]);
}

// Resolves the line's attachment references against the stash. Elements that are not objects, have
// no asset id or name an asset not held (never stored, or already evicted) are skipped. Null,
// rather than an empty list, means nothing was resolved; UserMessage relies on that to tell
// whether the line has anything to show.
std::shared_ptr<const std::vector<TranscriptAttachment>> Attachments(const JsonMembers& data,
                                                                     const json::Guid& record_id,
                                                                     const CopilotContext& context) {
  const auto list = Ext::Arr(data, "attachments");
  if (!list) return nullptr;
  std::vector<TranscriptAttachment> attachments;
  for (const JsonNode& element : list->Items()) {
    if (element.kind() != Kind::kObject) continue;
    const JsonMembers members(element);
    const auto asset_id = Ext::Str(members, "assetId");
    if (!NonEmpty(asset_id)) continue;
    const CopilotAssetStash::Asset* asset = context.assets.Get(*asset_id);
    if (asset == nullptr) continue;
    TranscriptAttachment attachment;
    // Derived from the record id and the asset id, so projecting the line again gives the same
    // attachment id.
    attachment.id = TranscriptIds::Sibling(record_id, "att:" + *asset_id);
    auto name = Ext::Str(members, "displayName");
    // Without a display name the asset id serves as the file name.
    attachment.file_name = NonEmpty(name) ? std::move(name) : asset_id;
    auto type = Ext::Str(members, "mimeType");
    // The type given by the message wins over the one stored with the asset.
    attachment.content_type = NonEmpty(type) ? std::move(*type) : asset->content_type;
    // A copy: the asset stays in the stash for later messages, and may be evicted without touching
    // this attachment.
    attachment.data = asset->bytes;
    attachment.message_id = record_id;
    attachment.block_index = 0;
    attachments.push_back(std::move(attachment));
  }
  if (attachments.empty()) return nullptr;
  return std::make_shared<const std::vector<TranscriptAttachment>>(std::move(attachments));
}

// An object, or a string that holds one, read into the call's own field;
// false when there is none.
bool ReadArguments(const JsonMembers& request, schema::OrderedStruct& into) {
  const auto arguments = Ext::Prop(request, "arguments");
  if (!arguments) return false;
  if (arguments->kind() == Kind::kObject) return ToolArguments::Read(*arguments, into);
  const auto text = arguments->StringValue();
  if (!NonEmpty(text)) return false;
  // Arguments sent as a string are parsed a second time: the string "{\"path\":\"a\"}" reads like
  // the object {"path":"a"}, while the string "[1]" is refused because its root is no object.
  auto document = JsonDocument::View(*text);
  if (!document || document->Root().kind() != Kind::kObject) return false;
  return ToolArguments::Read(document->Root(), into);
}

}  // namespace
}  // namespace copilot_messages

void CopilotExtension::Session(const CopilotSessionFacts& facts, google::protobuf::Struct& session) {
  using copilot_messages::SetText;
  SetText(session, "cwd", facts.cwd);
  SetText(session, "git_root", facts.git_root);
  SetText(session, "branch", facts.branch);
  SetText(session, "repository", facts.repository);
  SetText(session, "repository_host", facts.repository_host);
  SetText(session, "host_type", facts.host_type);
  SetText(session, "copilot_version", facts.copilot_version);
  SetText(session, "producer", facts.producer);
  SetText(session, "source", facts.source);
}

void CopilotExtension::Turn(const std::string& agent_id, google::protobuf::Struct& turn) {
  copilot_messages::SetText(turn, "agent_id", agent_id);
}

void CopilotExtension::ToolResult(std::optional<bool> success, const std::optional<std::string>& detailed_content,
                                  const std::optional<std::string>& agent_id, google::protobuf::Struct& result) {
  // A missing flag is written as null, which keeps "not reported" apart from false.
  google::protobuf::Value& flag = (*result.mutable_fields())["success"];
  if (success) {
    flag.set_bool_value(*success);
  } else {
    flag.set_null_value(google::protobuf::NULL_VALUE);
  }
  copilot_messages::SetText(result, "detailed_content", detailed_content);
  copilot_messages::SetText(result, "agent_id", agent_id);
}

// Exact, case-sensitive lookup: "grep" gives "search", "Grep" gives "other", and so does a missing
// name.
std::string_view CopilotToolKinds::Of(const std::optional<std::string>& name) {
  struct Entry {
    std::string_view name;
    std::string_view kind;
  };
  // The size must match the number of rows: a larger one would leave rows with an empty name and
  // kind, which an empty tool name would then match.
  static constexpr std::array<Entry, 27> kKinds{{
      {"bash", "execute"},
      {"write_bash", "execute"},
      {"read_bash", "execute"},
      {"stop_bash", "execute"},
      {"powershell", "execute"},
      {"write_powershell", "execute"},
      {"read_powershell", "execute"},
      {"stop_powershell", "execute"},
      {"run_in_terminal", "execute"},
      {"get_terminal_output", "execute"},
      {"edit", "edit"},
      {"create", "edit"},
      {"create_file", "edit"},
      {"apply_patch", "edit"},
      {"insert_edit_into_file", "edit"},
      {"replace_string_in_file", "edit"},
      {"multi_replace_string_in_file", "edit"},
      {"view", "read"},
      {"read_file", "read"},
      {"glob", "search"},
      {"grep", "search"},
      {"grep_search", "search"},
      {"file_search", "search"},
      {"list_dir", "search"},
      {"web_fetch", "fetch"},
      {"web_search", "fetch"},
      {"fetch_webpage", "fetch"},
  }};
  if (name) {
    for (const Entry& entry : kKinds) {
      if (entry.name == *name) return entry.kind;
    }
  }
  return "other";
}

// Puts one decoded asset into the stash and emits no event on any path. A line lacking its id,
// type or data, or whose data does not decode, leaves the stash as it was.
std::shared_ptr<const ProjectionResult> CopilotMessageLines::BinaryAsset(const JsonMembers& data,
                                                                         CopilotContext& context) {
  using copilot_messages::NonEmpty;
  using Ext = JsonElementExtensions;
  auto asset_id = Ext::Str(data, "assetId");
  auto mime_type = Ext::Str(data, "mimeType");
  const auto text = Ext::Str(data, "data");
  if (!NonEmpty(asset_id) || !NonEmpty(mime_type) || !NonEmpty(text)) return copilot_messages::Empty();
  // Checked before decoding: a line may promise far more than the bound.
  if (static_cast<int64_t>(text->size() / 4) * 3 > CopilotAssetStash::kMaxBytes) return copilot_messages::Empty();
  std::vector<uint8_t> bytes;
  if (!DecodeBase64(*text, bytes)) return copilot_messages::Empty();
  context.assets.Put(*asset_id, std::move(*mime_type), std::move(bytes));
  return copilot_messages::Empty();
}

std::shared_ptr<const ProjectionResult> CopilotMessageLines::UserMessage(const JsonMembers& data,
                                                                         const CopilotEnvelope& envelope,
                                                                         CopilotContext& context) {
  using Ext = JsonElementExtensions;
  auto content = Ext::Str(data, "content");
  auto attachments = copilot_messages::Attachments(data, envelope.record_id, context);
  // Attachments alone are enough for an event, whose content is then the empty string; a line with
  // neither gives none.
  if (!copilot_messages::NonEmpty(content) && attachments == nullptr) return copilot_messages::Empty();
  auto message = envelope.messages.Make<schema::UserMessageReceived>();
  message->set_content(content.value_or(""));
  copilot_messages::StampTurn(*message, envelope.time, envelope.agent_id);
  CanonicalEvent event = envelope.Event(std::move(message), envelope.record_id, envelope.time);
  event.attachments = std::move(attachments);
  std::vector<CanonicalEvent> events;
  events.push_back(std::move(event));
  return ProjectionResult::Of(std::move(events));
}

std::shared_ptr<const ProjectionResult> CopilotMessageLines::AssistantMessage(const JsonMembers& data,
                                                                              const CopilotEnvelope& envelope,
                                                                              CopilotContext& context) {
  using copilot_messages::NonEmpty;
  using copilot_messages::StampTurn;
  using Ext = JsonElementExtensions;
  auto model = Ext::Str(data, "model");
  const auto output_tokens = Ext::Num(data, "outputTokens");
  // Both flags are set before it is known whether the line yields an event, so a line that ends up
  // empty still counts as seen.
  context.saw_assistant_message = true;
  if (output_tokens) context.saw_output_tokens = true;

  const auto requests = Ext::Arr(data, "toolRequests");
  const std::vector<JsonNode> request_items = requests ? requests->Items() : std::vector<JsonNode>();
  std::vector<CanonicalEvent> events;
  events.reserve(2 + request_items.size());
  // One tick apart, so that the line's events keep their order.
  auto next_time = [&] {
    json::DateTimeOffset at = envelope.time;
    at.utc_ticks += static_cast<int64_t>(events.size());
    return at;
  };
  if (auto reasoning = Ext::Str(data, "reasoningText"); NonEmpty(reasoning)) {
    const json::DateTimeOffset at = next_time();
    auto message = envelope.messages.Make<schema::AssistantThinkingGenerated>();
    message->set_content(std::move(*reasoning));
    StampTurn(*message, at, envelope.agent_id);
    // One record can give several events, so each takes an id derived from the record id and a
    // distinct suffix; the bare record id is not used here.
    events.push_back(envelope.Event(std::move(message), TranscriptIds::Sibling(envelope.record_id, "thinking"), at));
  }
  if (auto content = Ext::Str(data, "content"); NonEmpty(content)) {
    const json::DateTimeOffset at = next_time();
    auto message = envelope.messages.Make<schema::AssistantTextGenerated>();
    message->set_content(std::move(*content));
    StampTurn(*message, at, envelope.agent_id);
    events.push_back(envelope.Event(std::move(message), TranscriptIds::Sibling(envelope.record_id, "text"), at));
  }
  for (const JsonNode& element : request_items) {
    if (element.kind() != JsonNode::Kind::kObject) continue;
    const JsonMembers request(element);
    auto call_id = Ext::Str(request, "toolCallId");
    auto name = Ext::Str(request, "name");
    // A request needs both: the call id goes into the event's id and the name decides the kind. An
    // empty string passes, only an absent member is skipped.
    if (!call_id || !name) continue;
    const json::DateTimeOffset at = next_time();
    auto message = envelope.messages.Make<schema::AssistantToolCallsGenerated>();
    schema::ToolCallInfo* call = message->add_tool_calls();
    call->set_call_id(*call_id);
    // The kind is looked up before the next line moves the name away.
    call->set_tool_kind(std::string(CopilotToolKinds::Of(name)));
    call->set_tool_name(std::move(*name));
    // mutable_arguments has already created the field, so a failed read must clear it; otherwise
    // the call would appear to have empty arguments.
    if (!copilot_messages::ReadArguments(request, *call->mutable_arguments())) call->clear_arguments();
    StampTurn(*message, at, envelope.agent_id);
    events.push_back(
        envelope.Event(std::move(message), TranscriptIds::Sibling(envelope.record_id, "tool:" + *call_id), at));
  }
  if (events.empty()) return copilot_messages::Empty();
  // The count covers the whole line, so it goes on the first event only; on every event, a line
  // with three events would count its tokens three times.
  if (output_tokens) {
    auto usage = envelope.messages.Make<schema::TokenUsage>();
    usage->set_output_tokens(*output_tokens);
    // Only an output count is read from the line, so the total equals it.
    usage->set_total_tokens(*output_tokens);
    if (model) usage->set_model(std::move(*model));
    events.front().usage = std::move(usage);
  }
  return ProjectionResult::Of(std::move(events));
}

std::shared_ptr<const ProjectionResult> CopilotMessageLines::ToolResult(const JsonMembers& data,
                                                                        const CopilotEnvelope& envelope) {
  using Ext = JsonElementExtensions;
  auto call_id = Ext::Str(data, "toolCallId");
  // Without a call id there is nothing to tie the result to, so the line gives no event. An absent
  // result or success flag does not stop it.
  if (!call_id) return copilot_messages::Empty();
  auto message = envelope.messages.Make<schema::ToolResultReceived>();
  message->set_call_id(std::move(*call_id));
  TranscriptTime::Stamp(envelope.time, *message->mutable_timestamp());
  std::optional<std::string> text;
  std::optional<std::string> detailed;
  if (const auto result = Ext::Obj(data, "result")) {
    const JsonMembers members(*result);
    const auto content = Ext::Prop(members, "content");
    if (content) {
      if (content->kind() == JsonNode::Kind::kString) {
        text = content->StringValue();
      } else if (content->kind() != JsonNode::Kind::kNull) {
        // Content of another kind travels as its JSON source text, so an object {"a":1} becomes
        // that very text; null leaves the result unset.
        text = std::string(content->source());
      }
    }
    // Detailed content that repeats the content (commonly written the same
    // way) is dropped without being copied.
    const auto detailed_node = Ext::Prop(members, "detailedContent");
    // Compares source text, quotes and escapes included, so equal sources mean equal strings and
    // no decoding is needed.
    const bool repeats = text && detailed_node && content && content->kind() == JsonNode::Kind::kString &&
                         detailed_node->source() == content->source();
    if (!repeats) detailed = Ext::Str(members, "detailedContent");
  }
  if (detailed && detailed == text) detailed.reset();
  if (text) message->set_result(std::move(*text));
  const auto success = Ext::Bool(data, "success");
  // Tests whether the flag is present, not its value, so a reported failure also creates the
  // extension.
  if (success || detailed || envelope.agent_id) {
    CopilotExtension::ToolResult(success, detailed, envelope.agent_id, (*message->mutable_extensions())["copilot"]);
  }
  return envelope.One(std::move(message), envelope.record_id);
}

}  // namespace drav
