/*
 * Turns one transcript line into canonical events that share an id base, a time and an arena.
 * Project parses the line, Frame works out what the events share, and the entry's "type" picks one
 * handler, which appends to the event list; an entry with no type goes to the chat message
 * handler. The handlers leave each event's time text empty, so Project must fill it in after they
 * have run. A tool call and its result meet through the call id, while each event's own id is
 * either the entry id or a sibling derived from it. The tool kind tables and the child session id
 * check are public because they do not depend on a line being projected.
 */
#include "transcripts/mistral_vibe/mistral_vibe_transcript_events.h"

#include <google/protobuf/struct.pb.h>

#include <utility>
#include <vector>

#include "core/base/round_trip_time.h"
#include "schema/tolvane/agent/v2/events.pb.h"
#include "schema/tolvane/agent/v2/value_types.pb.h"
#include "transcripts/canonical_event_json.h"
#include "transcripts/json_element_extensions.h"
#include "transcripts/line_arena.h"
#include "transcripts/projected_line.h"
#include "transcripts/tool_arguments.h"
#include "transcripts/transcript_ids.h"
#include "transcripts/transcript_projection.h"
#include "transcripts/transcript_text.h"

namespace drav {
// Its own namespace: unity batches join this file with its neighbours.
namespace mistral_vibe_projection {
namespace {

using Ext = JsonElementExtensions;
using Kind = JsonNode::Kind;
using Events = std::vector<CanonicalEvent>;

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59.999Z.
constexpr int64_t kVibeFirstMillis = -62'135'596'800'000;
// Both bounds lie well below 2^53, so comparing them with a double is exact. They also keep the
// later multiplication by 10'000 near 2.5e18 at most, inside an int64_t.
constexpr int64_t kVibeLastMillis = 253'402'300'799'999;

// What the events of one entry share; its messages come from one arena
// and are filled in place (a message moved into an arena message is
// copied).
struct VibeLine {
  // The entry's main event carries this id unchanged; further events of the same entry take
  // sibling ids derived from it, so they stay distinct.
  json::Guid entry_id;
  json::DateTimeOffset time;
  std::optional<std::string> record_timestamp;
  LineArena arena;
};

// The time is tried in order: a numeric "createdAt" in milliseconds, a text "createdAt", a text
// "timestamp", and then whatever Resolve makes of the fallback. A number outside the bounds does
// not reject the line; it drops through to the text path.
VibeLine Frame(const JsonMembers& root, std::string_view line, int32_t line_number,
               const json::DateTimeOffset& fallback_time) {
  VibeLine frame;
  const auto id = Ext::Str(root, "id");
  frame.entry_id = id ? TranscriptIds::VibeEntry(*id) : TranscriptIds::NumberedLine(line_number, line);
  const auto created = Ext::Prop(root, "createdAt");
  if (created && created->kind() == Kind::kNumber) {
    const auto millis = Ext::Dbl(root, "createdAt");
    if (millis && *millis >= kVibeFirstMillis && *millis <= kVibeLastMillis) {
      // Ticks are 100 ns, so 10'000 make a millisecond: 1'700'000'000'123 becomes
      // 17'000'000'001'230'000. The cast drops any fraction of a millisecond. The count is from
      // the Unix epoch, so the epoch's own ticks are added for DateTimeOffset, while the formatter
      // gets the bare count.
      const int64_t ticks = static_cast<int64_t>(*millis) * 10'000;
      frame.time = json::DateTimeOffset{json::DateTimeOffset::kUnixEpochTicks + ticks, 0};
      frame.record_timestamp = FormatRoundTripUtcTicks(ticks);
      return frame;
    }
  }
  auto text = Ext::Str(root, "createdAt");
  if (!text) text = Ext::Str(root, "timestamp");
  auto [raw, time] = TranscriptTime::Resolve(std::move(text), fallback_time);
  frame.record_timestamp = std::move(raw);
  frame.time = time;
  return frame;
}

// String content is final even when empty, and "text" is not consulted then. For an array, the
// first block type that yields text wins and types are not mixed: one "text" block "a" beside one
// "output_text" block "b" gives "a". An array that yields nothing falls back to the entry's
// "text".
std::string ContentText(const JsonMembers& root) {
  const auto content = Ext::Prop(root, "content");
  if (content && content->kind() == Kind::kString) return content->StringValue().value_or("");
  if (content && content->kind() == Kind::kArray) {
    for (std::string_view type : {"text", "output_text", "input_text"}) {
      std::string joined = TranscriptText::JoinTextBlocks(*content, type, "text");
      if (!joined.empty()) return joined;
    }
  }
  return Ext::Str(root, "text").value_or("");
}

// Keeps what follows the last dot, so "functions.bash" becomes "bash" and "a.b.c" becomes "c". A
// name ending in a dot is returned whole, since cutting it would leave nothing and the callers
// drop calls with an empty name.
std::string ToolName(std::string name) {
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot + 1 < name.size()) return name.substr(dot + 1);
  return name;
}

// No text: empty arguments; an object's text: the object; other text: the
// text under "arguments". A Struct the converter refuses (a number past a
// double's range) leaves the arguments unset rather than losing the call.
void FillArguments(const std::optional<std::string>& text, schema::ToolCallInfo& call) {
  // Taking the mutable field marks it as present, which is how a call with no argument text ends
  // up with empty arguments rather than unset ones.
  schema::OrderedStruct& into = *call.mutable_arguments();
  if (!text) return;
  if (auto document = JsonDocument::View(*text); document && document->Root().kind() == Kind::kObject) {
    // Clearing also discards whatever was read before the refusal, so a partial argument list is
    // not passed on. The reference must not be used after this, hence the return.
    if (!ToolArguments::Read(document->Root(), into)) call.clear_arguments();
    return;
  }
  // Text such as ls -la becomes {"arguments": "ls -la"}. Valid JSON that is not an object, such as
  // [1,2], is wrapped the same way, as text.
  ToolArguments::Wrap("arguments", std::string_view(*text), into);
}

// Makes a message in the entry's arena with its timestamp already set, leaving the handler to fill
// in the rest in place.
template <class Message>
std::shared_ptr<Message> Stamped(const VibeLine& frame) {
  auto message = frame.arena.Make<Message>();
  TranscriptTime::Stamp(frame.time, *message->mutable_timestamp());
  return message;
}

// The entry's time text is handed out once its events are made.
CanonicalEvent Event(CanonicalPayload payload, const json::Guid& id, const VibeLine& frame) {
  return CanonicalEvent::Of(std::move(payload), id, frame.time, std::nullopt);
}

// Emits one event per call, in array order. Each field is looked up in the nested "function"
// object first and then on the call itself, so both the nested and the flat shape are read.
void ToolCalls(const JsonNode& calls, const VibeLine& frame, Events& events) {
  for (const JsonNode& element : calls.Items()) {
    const JsonMembers members(element);
    const auto function = Ext::Obj(members, "function");
    std::optional<std::string> name;
    if (function) name = Ext::Str(*function, "name");
    if (!name) name = Ext::Str(members, "name");
    std::string tool_name = ToolName(name.value_or(""));
    // A call without a usable name or without an id is skipped on its own; the calls after it are
    // still read.
    if (tool_name.empty()) continue;
    auto call_id = Ext::Str(members, "id");
    if (!call_id) continue;
    std::optional<std::string> arguments_text;
    if (function) arguments_text = Ext::Str(*function, "arguments");
    if (!arguments_text) arguments_text = Ext::Str(members, "arguments");
    auto message = Stamped<schema::AssistantToolCallsGenerated>(frame);
    schema::ToolCallInfo* call = message->add_tool_calls();
    call->set_call_id(*call_id);
    // The kind must be looked up before the next statement moves the name away.
    call->set_tool_kind(std::string(MistralVibeToolKinds::ByName(tool_name)));
    call->set_tool_name(std::move(tool_name));
    FillArguments(arguments_text, *call);
    // The entry id itself may already belong to the assistant's text event, so a call's id is
    // derived from the entry id and the call id.
    events.push_back(Event(std::move(message), TranscriptIds::Sibling(frame.entry_id, "tool:" + *call_id), frame));
  }
}

// Roles other than user, assistant and tool produce no events, and the line still counts as
// accepted.
void Message(const JsonMembers& root, const VibeLine& frame, Events& events) {
  const auto role = Ext::Str(root, "role");
  if (role == "user" || role == "assistant") {
    std::string text = ContentText(root);
    // An assistant entry that only calls tools has no text, so it gives its tool call events
    // without an empty text event before them.
    if (!text.empty()) {
      if (role == "user") {
        auto message = Stamped<schema::UserMessageReceived>(frame);
        message->set_content(std::move(text));
        events.push_back(Event(std::move(message), frame.entry_id, frame));
      } else {
        auto message = Stamped<schema::AssistantTextGenerated>(frame);
        message->set_content(std::move(text));
        events.push_back(Event(std::move(message), frame.entry_id, frame));
      }
    }
    if (role == "assistant") {
      if (auto calls = Ext::Arr(root, "tool_calls")) ToolCalls(*calls, frame, events);
    }
  } else if (role == "tool") {
    auto call_id = Ext::Str(root, "tool_call_id");
    if (!call_id) call_id = Ext::Str(root, "call_id");
    // Without a call id the result could not be matched to a call, so it is dropped. A result with
    // an id but no text is kept, with an empty string.
    if (!call_id) return;
    auto message = Stamped<schema::ToolResultReceived>(frame);
    message->set_call_id(std::move(*call_id));
    message->set_result(ContentText(root));
    events.push_back(Event(std::move(message), frame.entry_id, frame));
  }
}

// Emits exactly one event even when there is no text, so that hidden reasoning still shows up.
// Readable text settles the matter: the encrypted flag is then false whatever the entry says.
void Reasoning(const JsonMembers& root, const VibeLine& frame, Events& events) {
  auto message = Stamped<schema::AssistantThinkingGenerated>(frame);
  std::string text = ContentText(root);
  bool encrypted = false;
  if (text.empty()) {
    // The presence of the string is enough; its content is not copied into the event. The explicit
    // "encrypted" flag counts only when that string is absent.
    if (Ext::Str(root, "encrypted_content")) {
      encrypted = true;
    } else {
      encrypted = Ext::Bool(root, "encrypted").value_or(false);
    }
  }
  message->set_content(std::move(text));
  message->set_encrypted(encrypted);
  events.push_back(Event(std::move(message), frame.entry_id, frame));
}

// Reduces a tool's output to text, from the most readable form to the least: joined "text" blocks,
// then the structured output, then the raw JSON of the value. Raw JSON is the last resort so that
// an unfamiliar shape still leaves something to show.
std::string OutputText(const JsonNode& output) {
  switch (output.kind()) {
    case Kind::kString:
      return output.StringValue().value_or("");
    case Kind::kNull:
      return "";
    case Kind::kObject: {
      const JsonMembers members(output);
      if (auto content = Ext::Arr(members, "content")) {
        std::string joined = TranscriptText::JoinTextBlocks(*content, "text", "text");
        if (!joined.empty()) return joined;
      }
      if (auto structured = Ext::Obj(members, "structured_content")) {
        const JsonMembers inner(*structured);
        if (auto out = Ext::Str(inner, "stdout")) {
          auto err = Ext::Str(inner, "stderr");
          // Stdout "ok" with stderr "warn" gives "ok", a newline and "warn". An empty stdout still
          // takes this path, and the result then starts with the newline.
          if (err && !err->empty()) *out += "\n" + *err;
          return std::move(*out);
        }
        if (auto content = Ext::Str(inner, "content")) return std::move(*content);
        return std::string(structured->source());
      }
      return std::string(output.source());
    }
    default:
      // Numbers, booleans and arrays are shown as they were written in the line.
      return std::string(output.source());
  }
}

// No value means that no result event should be made, as for a status not handled here; an empty
// string means that the tool finished with nothing to show.
std::optional<std::string> EffectResultText(const JsonNode& state) {
  const JsonMembers members(state);
  auto output_text = Ext::Str(members, "outputText");
  // An empty "outputText" counts as absent, so a completed effect can still fall back to its
  // "output".
  if (output_text && output_text->empty()) output_text.reset();
  const auto status = Ext::Str(members, "status");
  if (status == "completed") {
    if (output_text) return output_text;
    if (auto output = Ext::Prop(members, "output")) return OutputText(*output);
    return std::string();
  }
  if (status == "failed") {
    std::optional<std::string> message;
    if (auto error = Ext::Obj(members, "error")) message = Ext::Str(*error, "message");
    std::string text = message.value_or("");
    // The newline is added only between two parts: message "exit 1" with output "x" gives two
    // lines, while output alone gets no leading blank line.
    if (message && output_text) text += '\n';
    if (output_text) text += *output_text;
    return text;
  }
  if (status == "cancelled" || status == "skipped") {
    // The reason replaces any output text instead of being joined to it.
    if (auto reason = Ext::Str(members, "reason")) return reason;
    return output_text.value_or("");
  }
  return std::nullopt;
}

// One effect entry holds both the call and its outcome, so this can emit two events, the call
// first. Without a detail object or a tool name there is neither.
void Effect(const JsonMembers& root, const VibeLine& frame, Events& events) {
  const auto detail_node = Ext::Obj(root, "detail");
  if (!detail_node) return;
  const JsonMembers detail(*detail_node);
  auto raw_name = Ext::Str(detail, "toolName");
  if (!raw_name) raw_name = Ext::Str(root, "title");
  std::string tool_name = ToolName(raw_name.value_or(""));
  if (tool_name.empty()) return;
  // The call and the result below must carry the same value. It is the entry's own id as written,
  // or the derived entry id when the entry has none.
  const std::string call_id = Ext::Str(root, "id").value_or(frame.entry_id.ToString());
  auto message = Stamped<schema::AssistantToolCallsGenerated>(frame);
  schema::ToolCallInfo* call = message->add_tool_calls();
  call->set_call_id(call_id);
  const auto kind = Ext::Str(detail, "kind");
  call->set_tool_kind(
      std::string(MistralVibeToolKinds::Of(kind ? std::optional<std::string_view>(*kind) : std::nullopt, tool_name)));
  call->set_tool_name(std::move(tool_name));
  // Unlike a chat tool call without argument text, an effect without an input object leaves the
  // arguments unset.
  if (auto input = Ext::Obj(detail, "input")) {
    if (!ToolArguments::Read(*input, *call->mutable_arguments())) call->clear_arguments();
  }
  const auto child = Ext::Str(detail, "childSessionId");
  if (auto agent_id = MistralVibeExtension::AgentIdOf(child ? std::optional<std::string_view>(*child) : std::nullopt)) {
    (*message->mutable_extensions())["mistral_vibe"] = MistralVibeExtension::ToolCall(*agent_id);
  }
  events.push_back(Event(std::move(message), frame.entry_id, frame));
  const auto state = Ext::Obj(root, "state");
  if (!state) return;
  auto text = EffectResultText(*state);
  // The call event has already been added, so an effect still under way is shown as a call without
  // a result.
  if (!text) return;
  auto result = Stamped<schema::ToolResultReceived>(frame);
  result->set_call_id(call_id);
  result->set_result(std::move(*text));
  events.push_back(Event(std::move(result), TranscriptIds::Sibling(frame.entry_id, "result"), frame));
}

}  // namespace
}  // namespace mistral_vibe_projection

// A recognised kind word outranks the name: "shell" with the name "grep" gives "execute". An
// absent or unlisted word leaves the choice to the name, and "grep" gives "search".
std::string_view MistralVibeToolKinds::Of(const std::optional<std::string_view>& kind, std::string_view name) {
  if (kind == "shell") return "execute";
  if (kind == "file_read") return "read";
  if (kind == "file_edit" || kind == "file_write") return "edit";
  if (kind == "file_search") return "search";
  if (kind == "web_fetch" || kind == "web_search") return "fetch";
  return ByName(name);
}

// The match is exact and case-sensitive, so "Bash" gives "other", and a dotted prefix has to be
// stripped beforehand. The returned views point at string literals and stay valid for the whole
// run.
std::string_view MistralVibeToolKinds::ByName(std::string_view name) {
  struct Row {
    std::string_view name;
    std::string_view kind;
  };
  static constexpr Row kVibeToolNames[] = {
      {"bash", "execute"}, {"shell", "execute"},   {"run", "execute"},      {"read", "read"},
      {"view", "read"},    {"cat", "read"},        {"read_file", "read"},   {"edit", "edit"},
      {"write", "edit"},   {"write_file", "edit"}, {"apply_patch", "edit"}, {"search_replace", "edit"},
      {"find", "search"},  {"grep", "search"},     {"glob", "search"},      {"search", "search"},
      {"fetch", "fetch"},  {"web_fetch", "fetch"}, {"web_search", "fetch"}, {"move", "move"},
      {"mv", "move"},      {"rename", "move"},     {"delete", "delete"},    {"remove", "delete"},
      {"rm", "delete"},
  };
  for (const Row& row : kVibeToolNames) {
    if (row.name == name) return row.kind;
  }
  return "other";
}

// "child-AB12" gives "ab12", while "child-" and "child-a_b" give none. The prefix itself must be
// in lower case. Letters are tested by ASCII range, so the locale has no influence.
std::optional<std::string> MistralVibeExtension::AgentIdOf(const std::optional<std::string_view>& child_session_id) {
  constexpr std::string_view kPrefix = "child-";
  if (!child_session_id || !child_session_id->starts_with(kPrefix)) return std::nullopt;
  std::string agent_id(child_session_id->substr(kPrefix.size()));
  if (agent_id.empty()) return std::nullopt;
  for (char& c : agent_id) {
    const bool upper = c >= 'A' && c <= 'Z';
    if (!upper && !(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9')) return std::nullopt;
    if (upper) c = static_cast<char>(c - 'A' + 'a');
  }
  return agent_id;
}

google::protobuf::Struct MistralVibeExtension::ToolCall(std::string_view agent_id) {
  google::protobuf::Struct extension;
  (*extension.mutable_fields())["agent_id"].set_string_value(std::string(agent_id));
  return extension;
}

// The registry is given this object's address, so it has to be a static that lives on after
// registration.
const MistralVibeTranscriptEvents& MistralVibeTranscriptEvents::Instance() {
  static const MistralVibeTranscriptEvents instance;
  return instance;
}

std::unique_ptr<TranscriptContext> MistralVibeTranscriptEvents::CreateContext(
    const std::optional<std::string>& session_id, const std::optional<std::string>& agent_id) const {
  (void)session_id;
  (void)agent_id;
  return std::make_unique<MistralVibeContext>();
}

std::shared_ptr<const ProjectionResult> MistralVibeTranscriptEvents::Project(std::string_view line, int32_t line_number,
                                                                             const json::DateTimeOffset& fallback_time,
                                                                             TranscriptContext& context) const {
  using namespace mistral_vibe_projection;
  (void)context;
  const ProjectedLine read = ProjectedLine::Read(line);
  if (!read.document) return read.rejection;
  const JsonMembers root(*read.document);
  VibeLine frame = Frame(root, line, line_number, fallback_time);
  Events events;
  // Room for an effect's call and result, or a message and one tool call.
  events.reserve(2);
  const auto type = Ext::Str(root, "type");
  // Notices and checkpoints match no handler and give an accepted line with no events, which
  // differs from a rejection.
  if (type == "reasoning") {
    Reasoning(root, frame, events);
  } else if (type == "effect") {
    Effect(root, frame, events);
  } else if (type != "notice" && type != "checkpoint") {
    Message(root, frame, events);
  }
  // Each event but the last gets a copy of the time text; the last takes it.
  if (!events.empty()) {
    for (size_t i = 0; i + 1 < events.size(); ++i) events[i].record_timestamp = frame.record_timestamp;
    events.back().record_timestamp = std::move(frame.record_timestamp);
  }
  return ProjectionResult::Of(std::move(events));
}

void MistralVibeTranscripts::Register() {
  TranscriptProjection::Register("mistral-vibe", &MistralVibeTranscriptEvents::Instance());
}

}  // namespace drav
