/*
 * Turns one line of a Claude Code transcript into canonical events: prompts, tool results,
 * assistant text, thinking and tool calls, compactions and retractions. Project classifies the
 * line, settles its id and hands it to the projector of its type, which adds events through an
 * Emitter. The projector object itself holds no state; what must outlive a line sits in the
 * ClaudeTranscriptContext, namely the last usage seen, the prompt still waiting for an answer with
 * its chain of descendants, and the answered and retracted prompts. Lines of a transcript must
 * therefore be projected in file order with the same context.
 */
#include "transcripts/claude/claude_transcript_events.h"

#include <algorithm>
#include <charconv>

#include "core/base/ascii_text.h"
#include "core/base/base64.h"
#include "core/base/guid_text.h"
#include "core/base/unicode_space.h"
#include "core/base/utf8.h"
#include "core/json/json_numbers.h"
#include "schema/tolvane/agent/v2/events.pb.h"
#include "schema/tolvane/agent/v2/usage.pb.h"
#include "schema/tolvane/agent/v2/value_types.pb.h"
#include "transcripts/canonical_event_json.h"
#include "transcripts/claude/claude_line_signals.h"
#include "transcripts/claude/claude_markup.h"
#include "transcripts/claude/claude_record_text.h"
#include "transcripts/claude/user_messages.h"
#include "transcripts/projected_line.h"
#include "transcripts/tool_arguments.h"
#include "transcripts/transcript_ids.h"
#include "transcripts/transcript_text.h"

namespace drav {
namespace {

using Ext = JsonElementExtensions;
using Kind = JsonNode::Kind;

// Record types that produce nothing and leave the usage baseline alone.
constexpr std::string_view kSilentTypes[] = {"system",      "pr-link",         "ai-title",
                                             "progress",    "last-prompt",     "custom-title",
                                             "queue-operation", "file-history-snapshot"};

bool IsSilentType(std::string_view type) {
  return std::find(std::begin(kSilentTypes), std::end(kSilentTypes), type) != std::end(kSilentTypes);
}

bool IsTrue(const JsonMembers& element, std::string_view name) { return Ext::Bool(element, name) == true; }

// An event's own copy of a text of its line.
std::optional<std::string> Owned(std::optional<std::string_view> text) {
  return text ? std::optional<std::string>(std::in_place, *text) : std::nullopt;
}

std::optional<std::string> OriginKind(const JsonMembers& root) {
  auto origin = Ext::Obj(root, "origin");
  return origin ? Ext::Str(JsonMembers(*origin), "kind") : std::nullopt;
}


// Walks the text one UTF-8 sequence at a time, so white space outside ASCII is found too. A byte
// that starts no readable sequence is stepped over singly, which keeps the loop moving on
// malformed text.
bool HasWhiteSpace(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    const size_t length = json::Utf8SequenceLength(p, end);
    if (length == 0) {
      ++p;
      continue;
    }
    if (IsWhiteSpaceCodePoint(json::DecodeUtf8(p, length))) return true;
    p += length;
  }
  return false;
}

std::string LowerGuidText(const json::Guid& guid) { return guid.ToString(); }

std::optional<int64_t> CountOf(const JsonMembers& usage, std::string_view name) { return Ext::Num(usage, name); }

}  // namespace

// ---------------------------------------------------------------------------
// Flags

void ClaudeCodeExtension::WriteInto(google::protobuf::Map<std::string, google::protobuf::Struct>& extensions) const {
  // Decided before the map is touched, because indexing it with "claude_code" would already create
  // the entry. An origin that is present but holds nothing besides defaults does not count, so a
  // plain prompt gets no extension at all.
  const bool any = is_sidechain || is_meta || origin_kind || is_error || tool_use_result || output_raw ||
                   is_compact_summary || local_command ||
                   (origin && (origin->is_handback || origin->prompt_source || origin->prompt_index ||
                               origin->is_queued || origin->command_mode));
  if (!any) return;
  google::protobuf::Struct& facts = extensions["claude_code"];
  auto& fields = *facts.mutable_fields();
  auto raw = [&fields](const char* name, const JsonNode& node) {
    // The index expression inserts the key before the read runs, so a failed read has to take the
    // key out again or an unset value would stay behind.
    if (!ReadValueFromJsonNode(node, fields[name])) fields.erase(name);
  };
  if (is_sidechain) fields["is_sidechain"].set_bool_value(true);
  if (is_meta) fields["is_meta"].set_bool_value(true);
  if (origin_kind) fields["origin_kind"].set_string_value(*origin_kind);
  if (is_error) fields["is_error"].set_bool_value(true);
  if (tool_use_result) raw("tool_use_result", *tool_use_result);
  if (output_raw) raw("output_raw", *output_raw);
  if (is_compact_summary) fields["is_compact_summary"].set_bool_value(true);
  if (origin) {
    if (origin->is_handback) fields["is_handback"].set_bool_value(true);
    if (origin->prompt_source) fields["prompt_source"].set_string_value(*origin->prompt_source);
    if (origin->prompt_index) fields["prompt_index"].set_number_value(*origin->prompt_index);
    if (origin->is_queued) fields["is_queued"].set_bool_value(true);
    if (origin->command_mode) fields["command_mode"].set_string_value(*origin->command_mode);
  }
  if (local_command) fields["local_command"].set_string_value(*local_command);
  // Reached with no fields when the raw values were the sole facts and none of them could be read;
  // the entry made above is then removed.
  if (fields.empty()) extensions.erase("claude_code");
}

// ---------------------------------------------------------------------------
// The projector

const ClaudeTranscriptEvents& ClaudeTranscriptEvents::Instance() {
  static const ClaudeTranscriptEvents instance;
  return instance;
}

std::unique_ptr<TranscriptContext> ClaudeTranscriptEvents::CreateContext(
    const std::optional<std::string>& session_id, const std::optional<std::string>& agent_id) const {
  (void)agent_id;
  // A missing session id becomes the empty string. The id goes into the ids of attachments, so the
  // context must be created with the session the lines belong to.
  return std::make_unique<ClaudeTranscriptContext>(session_id.value_or(""));
}

namespace {

// A line descending from the pending prompt's chain joins it. This runs for
// every line, before the uuid check.
void ExtendPromptChain(ClaudeTranscriptContext& context, std::optional<std::string_view> parent_uuid,
                       const std::optional<json::Guid>& uuid, std::optional<std::string_view> uuid_text) {
  // Parent links are followed transitively: with prompt P pending, a line A whose parent is P
  // joins the chain, and a later line whose parent is A is then known to descend from P. Both
  // sides are lower-cased so that letter case does not break a link. The uuid is set solely when
  // its text is, which is why the text can be dereferenced.
  if (context.chain && parent_uuid && uuid && context.chain->contains(ToLowerAscii(*parent_uuid))) {
    context.chain->insert(ToLowerAscii(*uuid_text));
  }
}

// An assistant line ends the pending prompt: answered when the line
// descends from it.
void SettlePendingPrompt(ClaudeTranscriptContext& context, std::optional<std::string_view> parent_uuid) {
  // The caller has checked that a prompt is pending. Track sets the prompt and its chain together
  // and this function clears them together, so a matching chain implies a pending event id to
  // record.
  if (parent_uuid && context.chain && context.chain->contains(ToLowerAscii(*parent_uuid))) {
    if (!context.answered) context.answered.emplace();
    context.answered->insert(context.pending->event_id);
  }
  // Cleared even when the assistant line belongs to another branch. From here on a new prompt
  // under the same parent no longer retracts the old one.
  context.pending.reset();
  context.chain.reset();
}

ClaudeLineInfo LineInfoOf(const JsonMembers& root, std::optional<std::string_view> parent_uuid,
                          const ClaudeTranscriptContext& context, const json::Guid& event_id,
                          const json::DateTimeOffset& fallback_time) {
  // The timestamp and parent are views into the line's parsed text, so the info must not outlive
  // the document. Events take their own copies through Owned.
  ClaudeLineInfo info;
  info.raw_timestamp = Ext::StrView(root, "timestamp");
  info.timestamp = TranscriptTime::TimeOf(info.raw_timestamp, fallback_time);
  info.parent_uuid = parent_uuid;
  info.session_id = context.session_id();
  info.is_sidechain = IsTrue(root, "isSidechain");
  info.event_id = event_id;
  return info;
}

// A compaction boundary's one event.
std::vector<CanonicalEvent> CompactionEvents(ContextCompactedEvent compaction, const ClaudeLineInfo& info) {
  // Built directly instead of through an Emitter, so a compaction carries no extension flags and
  // no usage. It takes the line's own id, being the one event of its line.
  std::vector<CanonicalEvent> events;
  CanonicalEvent event;
  event.payload = std::move(compaction);
  event.event_type = CanonicalEventTypes::Of(event.payload);
  event.event_id = info.event_id;
  event.timestamp = info.timestamp;
  event.record_timestamp = Owned(info.raw_timestamp);
  event.caused_by = Owned(info.parent_uuid);
  events.push_back(std::move(event));
  return events;
}

// A local command's line: the command's tagged text as a user message,
// flagged with its display text.
std::vector<CanonicalEvent> LocalCommandEvents(std::pair<std::string, std::string> local_command,
                                               const JsonMembers& root, const ClaudeLineInfo& info) {
  // The pair holds the display text first and the tagged text second. The display text goes into
  // the flags and the tagged text becomes the message's content.
  const ClaudeCodeExtension flags{.is_sidechain = info.is_sidechain,
                                  .is_meta = IsTrue(root, "isMeta"),
                                  .origin_kind = OriginKind(root),
                                  .local_command = std::move(local_command.first)};
  ClaudeTranscriptEvents::Emitter emitter(info);
  emitter.Add(0, ClaudeTranscriptEvents::UserMessage(std::move(local_command.second), info, emitter.arena()), flags);
  return emitter.Take();
}

}  // namespace

// The order of the steps matters. The prompt chain grows first, for silent lines too; lines that
// give no events leave before the id check, so a bad uuid on them is no rejection; the usage
// baseline and the pending prompt change after that check, so a line rejected for its uuid leaves
// both as they were.
std::shared_ptr<const ProjectionResult> ClaudeTranscriptEvents::Project(std::string_view line, int32_t line_number,
                                                                        const json::DateTimeOffset& fallback_time,
                                                                        TranscriptContext& base) const {
  // The reference cast throws std::bad_cast for a context of another type, so the caller must pass
  // one made by CreateContext.
  auto& context = dynamic_cast<ClaudeTranscriptContext&>(base);
  // The signal reader has usually read this line just before.
  const Result<JsonDocument>& document = ClaudeLineDocument::Of(line);
  if (auto rejection = ProjectedLine::Rejection(line, document)) return rejection;
  const JsonMembers root(*document);

  const std::optional<std::string_view> type = Ext::StrView(root, "type");
  const std::optional<std::string_view> parent_uuid = Ext::StrView(root, "parentUuid");
  const std::optional<JsonNode> uuid_node = Ext::Prop(root, "uuid");
  const std::optional<std::string_view> uuid_text = uuid_node ? uuid_node->StringView() : std::nullopt;
  const std::optional<json::Guid> uuid = uuid_text ? ClaudeTranscriptEvents::UuidOf(*uuid_text) : std::nullopt;
  ExtendPromptChain(context, parent_uuid, uuid, uuid_text);

  // At most one of the two gets a value, since one needs the subtype "local_command" and the other
  // "compact_boundary".
  std::optional<std::pair<std::string, std::string>> local_command;
  std::optional<ContextCompactedEvent> compaction;
  if (type == "system") {
    if (Ext::Str(root, "subtype") == "local_command") local_command = LocalCommand(root);
    compaction = CompactionBoundary(root);
  }

  if (!type || (*type != "user" && *type != "assistant" && *type != "attachment" && !local_command && !compaction)) {
    // An unknown type ends a run of repeated usage while a silent one does not: a "progress" line
    // between two assistant lines with the same usage still lets the second count as a repeat. A
    // line without a type leaves the baseline alone as well.
    if (type && !IsSilentType(*type)) context.usage_baseline.reset();
    return ProjectionResult::Of(std::vector<CanonicalEvent>{});
  }

  std::optional<ClaudeQueuedCommand> queued;
  if (*type == "attachment") {
    queued = QueuedCommand(root);
    if (!queued) {
      context.usage_baseline.reset();
      // A session-resume hook gives no events but reports a restart with the line's time, or the
      // fallback time when the line has none to use.
      if (IsResumeHook(root)) {
        return ProjectionResult::Restarted(TranscriptTime::Resolve(Ext::Str(root, "timestamp"), fallback_time).second);
      }
      return ProjectionResult::Of(std::vector<CanonicalEvent>{});
    }
  }

  json::Guid event_id;
  // A uuid that is present but unreadable rejects the line, whether it is a malformed string or no
  // string at all. A line without the member gets an id made from its number and its text, so the
  // caller's numbering has to stay stable for the id to stay the same.
  if (uuid_node) {
    if (!uuid) return ProjectionResult::Reject("uuid is not a GUID");
    event_id = *uuid;
  } else {
    event_id = TranscriptIds::NumberedLine(line_number, line);
  }

  // A user line or a queued prompt starts a new exchange, so the next assistant line's usage
  // counts even when its numbers equal the last ones. Assistant lines keep the baseline because
  // UsageOf still has to compare with it.
  if (*type != "assistant" && *type != "system") context.usage_baseline.reset();
  if (*type == "assistant" && context.pending) SettlePendingPrompt(context, parent_uuid);
  const ClaudeLineInfo info = LineInfoOf(root, parent_uuid, context, event_id, fallback_time);

  std::vector<CanonicalEvent> events;
  if (*type == ClaudeRecordText::kUser) {
    events = ProjectUser(root, info, context);
  } else if (*type == ClaudeRecordText::kAssistant) {
    Result<std::vector<CanonicalEvent>> projected = ProjectAssistant(root, info, context);
    // One unreadable tool input rejects the whole line; events already made for its earlier blocks
    // are dropped with the emitter.
    if (!projected) {
      return ProjectionResult::Reject(std::string(kToolInputRejectionPrefix) + projected.error().message);
    }
    events = std::move(*projected);
  } else if (*type == "attachment") {
    events = ProjectAttachment(*queued, root, info);
  } else if (compaction) {
    events = CompactionEvents(std::move(*compaction), info);
  } else if (local_command) {
    events = LocalCommandEvents(std::move(*local_command), root, info);
  }
  return ProjectionResult::Of(std::move(events));
}

// The first event added takes the line's own id and its usage, whatever its block index; later
// ones get an id derived from the line's id and their block index. For an empty text block 0, a
// thinking block 1 and a tool call 2, the thinking event gets the line's id and the tool call the
// id for block 2. Usage on a single event keeps a sum over the events from counting it twice.
void ClaudeTranscriptEvents::Emitter::Add(int32_t block_index, CanonicalPayload payload,
                                          const ClaudeCodeExtension& flags,
                                          std::vector<TranscriptAttachment> attachments) {
  // Must run before the payload is moved into the event. A payload type without an extension map
  // drops the flags.
  if (ExtensionMap* map = SchemaExtensions::Of(payload)) flags.WriteInto(*map);
  CanonicalEvent event;
  if (events_.empty()) {
    event.event_id = info_.event_id;
    if (usage_.has_usage) {
      event.usage = usage_.usage;
      event.cache_creation_tokens = usage_.cache_creation_tokens;
    }
  } else {
    event.event_id = TranscriptIds::ClaudeBlock(info_.event_id, block_index);
  }
  // The pointer stays null when there are no attachments, so readers must test it before use.
  if (!attachments.empty()) {
    event.attachments = std::make_shared<const std::vector<TranscriptAttachment>>(std::move(attachments));
  }
  event.event_type = CanonicalEventTypes::Of(payload);
  event.payload = std::move(payload);
  event.timestamp = info_.timestamp;
  event.record_timestamp = Owned(info_.raw_timestamp);
  event.caused_by = Owned(info_.parent_uuid);
  events_.push_back(std::move(event));
}

std::shared_ptr<schema::UserMessageReceived> ClaudeTranscriptEvents::UserMessage(std::string text,
                                                                                 const ClaudeLineInfo& info,
                                                                                 const LineArena& arena) {
  auto message = arena.Make<schema::UserMessageReceived>();
  message->set_content(std::move(text));
  TranscriptTime::Stamp(info.timestamp, *message->mutable_timestamp());
  return message;
}

// ---------------------------------------------------------------------------
// System records

std::optional<std::pair<std::string, std::string>> ClaudeTranscriptEvents::LocalCommand(const JsonMembers& root) {
  if (IsTrue(root, "isMeta") || IsTrue(root, "isSidechain")) return std::nullopt;
  if (auto kind = OriginKind(root); kind && *kind != "human") return std::nullopt;
  auto run = Ext::Obj(root, "commandRun");
  if (!run) return std::nullopt;
  auto command = Ext::Str(*run, "command");
  // The slash is added below, so a command that already starts with one is refused instead of
  // becoming "//name".
  if (!command || command->empty() || command->starts_with("/")) return std::nullopt;
  // In the display text the first space separates name and arguments, so a name with white space
  // in it would be ambiguous.
  if (HasWhiteSpace(*command)) return std::nullopt;
  auto args = Ext::Str(*run, "args");
  if (!args) return std::nullopt;
  const std::string trimmed(TrimWhiteSpace(*args));
  std::string display = "/" + *command;
  if (!trimmed.empty()) display += " " + trimmed;
  // Both parts are encoded so that their characters cannot close a tag early: the argument "a<b"
  // is written as "a&lt;b". The display text keeps the characters as typed.
  std::string tagged = "<command-name>/" + HtmlText::Encode(*command) + "</command-name><command-args>" +
                       HtmlText::Encode(trimmed) + "</command-args>";
  return std::make_pair(std::move(display), std::move(tagged));
}

// Needs the metadata object, but its members are optional: a missing count or trigger stays empty
// in the event instead of becoming zero. A sidechain's compaction is ignored because it does not
// shorten the main conversation.
std::optional<ContextCompactedEvent> ClaudeTranscriptEvents::CompactionBoundary(const JsonMembers& root) {
  if (Ext::Str(root, "subtype") != "compact_boundary" || IsTrue(root, "isSidechain")) return std::nullopt;
  auto metadata = Ext::Obj(root, "compactMetadata");
  if (!metadata) return std::nullopt;
  ContextCompactedEvent event;
  event.pre_tokens = Ext::Num(*metadata, "preTokens");
  event.post_tokens = Ext::Num(*metadata, "postTokens");
  event.trigger = Ext::Str(*metadata, "trigger");
  return event;
}

bool ClaudeTranscriptEvents::IsResumeHook(const JsonMembers& root) {
  auto attachment = Ext::Obj(root, "attachment");
  if (!attachment || Ext::Str(*attachment, "hookName") != "SessionStart:resume") return false;
  // An attachment without a type passes, since an empty optional differs from the literal; just
  // the async response of the hook is excluded.
  return Ext::Str(*attachment, "type") != "async_hook_response";
}

// ---------------------------------------------------------------------------
// User lines and queued prompts

ClaudePromptOrigin ClaudeTranscriptEvents::OriginOf(const JsonMembers& element) {
  ClaudePromptOrigin origin;
  origin.prompt_source = Ext::Str(element, "promptSource");
  if (auto inner = Ext::Obj(element, "origin")) origin.is_handback = Ext::Bool(*inner, "handback") == true;
  if (auto turn = Ext::Obj(element, "turnPosition")) {
    // Checked before narrowing to 32 bits: 2147483647 is kept, while 2147483648 leaves the index
    // empty instead of wrapping to a negative number.
    if (auto index = Ext::Num(*turn, "promptIndex"); index && *index >= INT32_MIN && *index <= INT32_MAX) {
      origin.prompt_index = static_cast<int32_t>(*index);
    }
  }
  return origin;
}

bool ClaudeTranscriptEvents::IsDeferredToolsInjection(std::string_view text) {
  // The tag is matched without its closing bracket, so one with attributes is recognised as well.
  return TrimWhiteSpaceStart(text).starts_with("<available-deferred-tools");
}

std::optional<std::vector<uint8_t>> ClaudeTranscriptEvents::Decode(std::string_view text) {
  std::vector<uint8_t> bytes;
  // The bytes decoded before a failure are discarded, so a caller gets the whole image or none.
  if (!DecodeBase64(text, bytes)) return std::nullopt;
  return bytes;
}

std::string_view ClaudeTranscriptEvents::Extension(std::string_view media_type) {
  if (media_type == "image/png") return ".png";
  if (media_type == "image/jpeg") return ".jpeg";
  if (media_type == "image/jpg") return ".jpg";
  if (media_type == "image/gif") return ".gif";
  if (media_type == "image/webp") return ".webp";
  if (media_type == "image/svg+xml") return ".svg";
  return ".bin";
}

// Gathers texts and images separately, which loses their order relative to each other. A text
// block whose "text" is not a string adds an empty text; one without the member adds nothing. An
// image that is not base64, lacks its data or media type, or fails to decode is skipped without
// affecting the rest.
std::pair<std::vector<std::string>, std::vector<TranscriptAttachment>> ClaudeTranscriptEvents::Content(
    const JsonNode& array, const ClaudeLineInfo& info) {
  std::pair<std::vector<std::string>, std::vector<TranscriptAttachment>> result;
  auto& [texts, attachments] = result;
  for (const JsonNode& item : array.Items()) {
    const JsonMembers element(item);
    const auto type = Ext::Str(element, "type");
    if (type == "text") {
      if (auto text = Ext::Prop(element, "text")) texts.push_back(text->StringValue().value_or(""));
    } else if (type == "image") {
      auto source = Ext::Obj(element, "source");
      if (!source || Ext::Str(*source, "type") != "base64") continue;
      auto data = Ext::Str(*source, "data");
      // The media type has to exist, yet one that is not a string is accepted and read as
      // "application/octet-stream" below, which gives the file the ending ".bin".
      if (!data || !Ext::Prop(*source, "media_type")) continue;
      auto bytes = Decode(*data);
      if (!bytes) continue;
      const std::string media_type = Ext::Str(*source, "media_type").value_or("application/octet-stream");
      // Counts the images kept so far, not the position in the array: after a text block and an
      // image that failed to decode, the next good image still gets 0. The attachment's id depends
      // on this number, so changing what is skipped changes the ids.
      const auto index = static_cast<int32_t>(attachments.size());
      TranscriptAttachment attachment;
      attachment.id = TranscriptIds::ClaudeAttachment(info.session_id, info.event_id, index);
      attachment.file_name = "attachment-" + LowerGuidText(attachment.id).substr(0, 8) + std::string(Extension(media_type));
      attachment.content_type = media_type;
      attachment.data = std::move(*bytes);
      attachment.message_id = info.event_id;
      attachment.block_index = index;
      attachments.push_back(std::move(attachment));
    }
  }
  return result;
}

// Returns the text to show and, unless the content is a string, the node to keep beside it. Absent
// or null content gives neither. Text blocks "a" and "b" give "a", a blank line and "b", plus the
// array; an array without text, or an object, gives its own JSON as the text.
std::pair<std::optional<std::string>, std::optional<JsonNode>> ClaudeTranscriptEvents::ResultText(
    const std::optional<JsonNode>& content) {
  if (!content || content->kind() == Kind::kNull) return {std::nullopt, std::nullopt};
  if (content->kind() == Kind::kString) return {content->StringValue(), std::nullopt};
  if (content->kind() != Kind::kArray) return {std::string(content->source()), content};
  std::string joined;
  // A separate flag, because an empty text block is still text: it gives an empty result, where
  // testing the joined string would have fallen back to the JSON.
  bool any = false;
  for (const JsonNode& element : content->Items()) {
    if (Ext::Str(element, "type") != "text") continue;
    auto text = Ext::Str(element, "text");
    if (!text) continue;
    if (any) joined += "\n\n";
    joined += *text;
    any = true;
  }
  if (!any) return {std::string(content->source()), content};
  return {std::move(joined), content};
}

std::pair<std::shared_ptr<schema::ToolResultReceived>, std::optional<JsonNode>> ClaudeTranscriptEvents::ToolResult(
    const JsonMembers& block, const ClaudeLineInfo& info, const LineArena& arena) {
  auto message = arena.Make<schema::ToolResultReceived>();
  // A block without an id still gives a result, with an empty call id that cannot be matched to a
  // call.
  message->set_call_id(Ext::Str(block, "tool_use_id").value_or(""));
  TranscriptTime::Stamp(info.timestamp, *message->mutable_timestamp());
  auto [text, raw] = ResultText(Ext::Prop(block, "content"));
  if (text) message->set_result(std::move(*text));
  return {std::move(message), std::move(raw)};
}

int ClaudeTranscriptEvents::CountResults(const JsonNode& array) {
  int count = 0;
  for (const JsonNode& element : array.Items()) {
    if (Ext::Str(element, "type") == "tool_result") ++count;
  }
  return count;
}

// A line is either tool results or a prompt. If it has a tool_result block, each such block
// becomes an event and its texts and images are not projected; otherwise they are merged into one
// user message. Prompts go through Track, results do not, so a tool result cannot retract a
// prompt.
std::vector<CanonicalEvent> ClaudeTranscriptEvents::ProjectUser(const JsonMembers& root, const ClaudeLineInfo& info,
                                                                ClaudeTranscriptContext& context) {
  auto message_node = Ext::Obj(root, "message");
  if (!message_node) return {};
  const JsonMembers message(*message_node);
  const bool is_meta = IsTrue(root, "isMeta");
  const std::optional<std::string> origin_kind = OriginKind(root);
  const bool is_compact_summary = IsTrue(root, "isCompactSummary");
  const ClaudePromptOrigin origin = OriginOf(root);
  auto content = Ext::Prop(message, "content");
  if (!content) return {};

  Emitter emitter(info);
  const ClaudeCodeExtension prompt_flags{.is_sidechain = info.is_sidechain,
                                         .is_meta = is_meta,
                                         .origin_kind = origin_kind,
                                         .is_compact_summary = is_compact_summary,
                                         .origin = origin};
  if (content->kind() == Kind::kString) {
    std::string text = content->StringValue().value_or("");
    if (IsDeferredToolsInjection(text)) return {};
    // The text is moved into the message, so Track has to read it back from there. Add gets a copy
    // of the shared pointer, which keeps the message reachable through this one.
    auto prompt = UserMessage(std::move(text), info, emitter.arena());
    emitter.Add(0, prompt, prompt_flags);
    return Track(emitter.Take(), prompt->content(), is_meta, info, context);
  }
  if (content->kind() != Kind::kArray) return {};

  std::vector<JsonMembers> blocks;
  int results = 0;
  for (const JsonNode& item : content->Items()) {
    blocks.emplace_back(item);
    if (Ext::Str(blocks.back(), "type") == "tool_result") ++results;
  }
  std::optional<JsonNode> tool_use_result;
  // "toolUseResult" belongs to the line and names no block, so with two or more results there is
  // no telling which one it describes, and it is left out.
  if (results == 1) {
    if (auto value = Ext::Prop(root, "toolUseResult"); value && value->kind() != Kind::kNull) {
      tool_use_result = value;
    }
  }
  bool emitted = false;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (Ext::Str(blocks[i], "type") != "tool_result") continue;
    auto [result, raw] = ToolResult(blocks[i], info, emitter.arena());
    // The line's own result travels with its one tool result block alone.
    const ClaudeCodeExtension flags{.is_sidechain = info.is_sidechain,
                                    .is_error = IsTrue(blocks[i], "is_error"),
                                    .tool_use_result = tool_use_result,
                                    .output_raw = std::move(raw)};
    // The block's position in the array is passed on, not a count of results, so ids of later
    // results shift if blocks before them change.
    emitter.Add(static_cast<int32_t>(i), std::move(result), flags);
    emitted = true;
  }
  if (emitted) return emitter.Take();

  auto [texts, attachments] = Content(*content, info);
  if (texts.empty() && attachments.empty()) return {};
  std::string text;
  for (size_t i = 0; i < texts.size(); ++i) {
    // Prompt texts are joined by a single line feed, unlike the blank line between the texts of a
    // tool result.
    if (i > 0) text.push_back('\n');
    text += texts[i];
  }
  if (IsDeferredToolsInjection(text)) return {};
  auto prompt = UserMessage(std::move(text), info, emitter.arena());
  emitter.Add(0, prompt, prompt_flags, std::move(attachments));
  return Track(emitter.Take(), prompt->content(), is_meta, info, context);
}

// Recognises the two queued modes whose prompt is a string or an array of blocks. The origin is
// read from the attachment, not from the root as on user lines. Project treats an attachment
// without a result here as one that gives no events.
std::optional<ClaudeQueuedCommand> ClaudeTranscriptEvents::QueuedCommand(const JsonMembers& root) {
  auto attachment_node = Ext::Obj(root, "attachment");
  if (!attachment_node) return std::nullopt;
  const JsonMembers attachment(*attachment_node);
  if (Ext::Str(attachment, "type") != "queued_command") return std::nullopt;
  auto mode = Ext::Str(attachment, "commandMode");
  if (mode != "task-notification" && mode != "prompt") return std::nullopt;
  auto prompt = Ext::Prop(attachment, "prompt");
  if (!prompt || (prompt->kind() != Kind::kString && prompt->kind() != Kind::kArray)) return std::nullopt;
  ClaudeQueuedCommand queued{.command_mode = *mode, .origin_kind = OriginKind(attachment), .prompt = *prompt};
  // A background task's notification without a stated origin kind is one.
  if (*mode == "task-notification" && !queued.origin_kind) queued.origin_kind = "task-notification";
  return queued;
}

// Mirrors the prompt half of ProjectUser, with two differences: an empty string prompt gives no
// event, and the events skip Track, so a queued prompt neither becomes pending nor retracts
// another.
std::vector<CanonicalEvent> ClaudeTranscriptEvents::ProjectAttachment(const ClaudeQueuedCommand& queued,
                                                                      const JsonMembers& root,
                                                                      const ClaudeLineInfo& info) {
  std::string text;
  std::vector<TranscriptAttachment> attachments;
  if (queued.prompt.kind() == Kind::kString) {
    text = queued.prompt.StringValue().value_or("");
    if (text.empty()) return {};
  } else {
    auto [texts, images] = Content(queued.prompt, info);
    if (texts.empty() && images.empty()) return {};
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) text.push_back('\n');
      text += texts[i];
    }
    attachments = std::move(images);
  }
  // The dereference relies on the queued command having been read from this same root, which
  // QueuedCommand does only when the attachment object exists.
  const JsonMembers attachment(*Ext::Obj(root, "attachment"));
  ClaudePromptOrigin origin = OriginOf(attachment);
  origin.command_mode = queued.command_mode;
  origin.is_queued = true;
  const bool is_meta = IsTrue(root, "isMeta") || IsTrue(attachment, "isMeta");
  const bool is_compact_summary = IsTrue(attachment, "isCompactSummary");
  Emitter emitter(info);
  const ClaudeCodeExtension flags{.is_sidechain = info.is_sidechain,
                                  .is_meta = is_meta,
                                  .origin_kind = queued.origin_kind,
                                  .is_compact_summary = is_compact_summary,
                                  .origin = std::move(origin)};
  emitter.Add(0, UserMessage(std::move(text), info, emitter.arena()), flags, std::move(attachments));
  return emitter.Take();
}

// ---------------------------------------------------------------------------
// Retraction

std::vector<CanonicalEvent> ClaudeTranscriptEvents::Track(std::vector<CanonicalEvent> events, std::string_view text,
                                                          bool is_meta, const ClaudeLineInfo& info,
                                                          ClaudeTranscriptContext& context) {
  std::string label;
  // Meta lines and harness text are not a person's prompts, so they neither replace the pending
  // prompt nor retract it. The label is an output the call requires and is not used here.
  if (is_meta || UserPromptDisplay::IsHarnessPayload(text, label)) return events;
  const json::Guid& id = info.event_id;
  if (context.retractions) {
    for (const auto& [retracting, retracted] : *context.retractions) {
      // A prompt that was already retracted and is read again must not become pending, or it could
      // retract the prompt that replaced it.
      if (retracted == id) return events;
    }
  }
  std::optional<json::Guid> retracted;
  if (context.retractions) {
    if (auto it = context.retractions->find(id); it != context.retractions->end()) retracted = it->second;
  }
  const bool answered = context.answered && context.answered->contains(id);
  // A parent is required, so two prompts that both lack one are not taken for versions of each
  // other. The id test keeps a repeated line from retracting itself.
  if (!retracted && !answered && context.pending && context.pending->parent_uuid &&
      context.pending->event_id != id && context.pending->parent_uuid == info.parent_uuid) {
    if (!context.retractions) context.retractions.emplace();
    (*context.retractions)[id] = context.pending->event_id;
    retracted = context.pending->event_id;
  }
  // A prompt that is already pending keeps its chain when its line is read again; starting over
  // would forget the descendants collected since. An answered prompt does not become pending a
  // second time.
  if (!answered && !(context.pending && context.pending->event_id == id)) {
    context.pending = ClaudeTranscriptContext::PendingPrompt{.parent_uuid = Owned(info.parent_uuid), .event_id = id};
    context.chain = std::unordered_set<std::string>{LowerGuidText(id)};
  }
  if (!retracted) return events;
  CanonicalEvent retraction;
  retraction.payload = UserMessageRetractedEvent{.message_id = *retracted};
  retraction.event_type = CanonicalEventTypes::Of(retraction.payload);
  // Derived from the retracted prompt alone, so repeating the retraction repeats its id.
  retraction.event_id = TranscriptIds::ClaudeRetraction(*retracted);
  retraction.timestamp = info.timestamp;
  retraction.record_timestamp = Owned(info.raw_timestamp);
  std::vector<CanonicalEvent> result;
  result.reserve(events.size() + 1);
  // The retraction goes first, so a reader that applies events in order removes the old prompt
  // before it sees the new one.
  result.push_back(std::move(retraction));
  for (CanonicalEvent& event : events) result.push_back(std::move(event));
  return result;
}

// ---------------------------------------------------------------------------
// Assistant lines

std::optional<json::Guid> ClaudeTranscriptEvents::UuidOf(std::string_view text) {
  // The hyphenated form every Claude Code line writes, read without the
  // lenient reading's copies (which gives the same GUID for it).
  if (auto guid = json::Guid::Parse(text)) return guid;
  // Other spellings are reduced to their digits and put into the hyphenated form, so they give the
  // same GUID as the usual spelling would. Text without usable digits gives none.
  auto digits = GuidDigitsLenient(text);
  if (!digits) return std::nullopt;
  return json::Guid::Parse(HyphenatedGuid(*digits));
}

// Compares by value, not by spelling: the order of an object's members does not matter, the order
// of an array's items does. Recurses into both.
bool ClaudeTranscriptEvents::JsonEquals(const JsonNode& a, const JsonNode& b) {
  // The same text is the same value (a line that repeats its message's usage
  // writes it alike).
  if (a.IsDefined() && b.IsDefined() && a.source() == b.source()) return true;
  const Kind kind = a.kind();
  if (kind != b.kind()) return false;
  switch (kind) {
    case Kind::kNumber:
      return json::NumbersEqual(a.source(), b.source());
    case Kind::kString:
      return a.StringValue() == b.StringValue();
    case Kind::kArray: {
      const auto left = a.Items();
      const auto right = b.Items();
      if (left.size() != right.size()) return false;
      for (size_t i = 0; i < left.size(); ++i) {
        if (!JsonEquals(left[i], right[i])) return false;
      }
      return true;
    }
    case Kind::kObject: {
      // The last member of a repeated name counts.
      auto unique = [](std::vector<std::pair<std::string, JsonNode>> members) {
        std::map<std::string, JsonNode> by_name;
        for (auto& [name, value] : members) by_name[name] = value;
        return by_name;
      };
      const auto left = unique(a.Members());
      const auto right = unique(b.Members());
      // With equal sizes and unique names, finding each left member on the right is enough; no
      // pass in the other direction is needed.
      if (left.size() != right.size()) return false;
      for (const auto& [name, value] : left) {
        auto it = right.find(name);
        if (it == right.end() || !JsonEquals(value, it->second)) return false;
      }
      return true;
    }
    default:
      return true;
  }
}

// Gives a usage to the first of a run of assistant lines that repeat it. Two lines in a row with
// input 10 and output 5 yield one usage of 15 and one empty slot; counting both would double the
// message's tokens.
ClaudeUsageSlot ClaudeTranscriptEvents::UsageOf(const JsonMembers& message, ClaudeTranscriptContext& context,
                                                const LineArena& arena) {
  ClaudeUsageSlot slot;
  auto usage = Ext::Obj(message, "usage");
  if (!usage) return slot;
  const JsonMembers counts(*usage);
  const auto input = CountOf(counts, "input_tokens");
  const auto output = CountOf(counts, "output_tokens");
  const auto cache_read = CountOf(counts, "cache_read_input_tokens");
  const auto cache_creation = CountOf(counts, "cache_creation_input_tokens");
  const auto reasoning = CountOf(counts, "reasoning_tokens");
  const auto total = CountOf(counts, "total_tokens");

  bool repeat = false;
  if (context.usage_baseline) {
    // The comparison has to finish before the baseline is overwritten below, since the document is
    // parsed over that stored text.
    auto baseline = JsonDocument::View(*context.usage_baseline);
    repeat = baseline && JsonEquals(baseline->Root(), *usage);
  }
  // Stored as text because the line's document does not last until the next line. Updated before
  // the early return, so the baseline is the latest usage seen either way.
  context.usage_baseline = std::string(usage->source());

  if (repeat) return slot;
  // The counts besides the named ones, read straight into the message; an
  // object that cannot be held as a Struct leaves none.
  auto tokens = arena.Make<schema::TokenUsage>();
  google::protobuf::Struct& extras = *tokens->mutable_additional_counts();
  if (ReadStructFromJsonNode(*usage, extras)) {
    // "cache_creation_input_tokens" is not erased: the message gets no field of its own for it
    // here, so the count stays among the additional ones besides going into the slot.
    for (const char* key :
         {"input_tokens", "output_tokens", "total_tokens", "cache_read_input_tokens", "reasoning_tokens"}) {
      extras.mutable_fields()->erase(key);
    }
  } else {
    // A failed read may have filled part of the struct, so it is emptied.
    extras.Clear();
  }
  if (!input && !output && !cache_read && !cache_creation && !reasoning && !total && extras.fields().empty()) {
    return slot;
  }
  // A stated total wins. Otherwise input 10, output 5 and cache read 100 give 115, with missing
  // counts as zero. Reasoning tokens are not added, and on their own they leave the total unset.
  if (total) {
    tokens->set_total_tokens(*total);
  } else if (input || output || cache_read || cache_creation) {
    tokens->set_total_tokens(input.value_or(0) + output.value_or(0) + cache_read.value_or(0) +
                             cache_creation.value_or(0));
  }
  if (input) tokens->set_input_tokens(*input);
  if (output) tokens->set_output_tokens(*output);
  if (cache_read) tokens->set_cached_input_tokens(*cache_read);
  if (reasoning) tokens->set_reasoning_tokens(*reasoning);
  if (auto model = Ext::Str(message, "model")) tokens->set_model(*model);
  // Asking for the mutable field above already made it present, so an empty one is cleared to read
  // as absent.
  if (extras.fields().empty()) tokens->clear_additional_counts();
  slot.has_usage = true;
  slot.usage = std::move(tokens);
  if (cache_creation && *cache_creation >= 1) slot.cache_creation_tokens = cache_creation;
  return slot;
}

// Fills the arguments in place. A block without input succeeds and leaves them empty; an object is
// copied member by member, and a value such as the string "x" becomes an object with "x" under
// "input".
Result<void> ClaudeTranscriptEvents::ToolInput(const JsonMembers& block, schema::OrderedStruct& into) {
  auto input = Ext::Prop(block, "input");
  if (!input) return {};
  // A failed read is read again from the text for its error.
  if (input->kind() == Kind::kObject) return ToolArguments::From(*input, into);
  // Another kind is kept under "input".
  if (ToolArguments::Wrap("input", *input, into)) return {};
  // Wrap reports failure without a reason, so the source is parsed once more for a precise error.
  // The general message below covers the case where that parse succeeds.
  if (Result<google::protobuf::Value> value = ValueFromJsonText(input->source()); !value) return value.error();
  return Error::Make(ErrorReason::kInvalid, "The tool input makes no Struct value.");
}

// Makes one event per text, thinking or tool_use block, in order, and passes over other types.
// Lines without content blocks return before UsageOf, so they do not disturb the baseline.
Result<std::vector<CanonicalEvent>> ClaudeTranscriptEvents::ProjectAssistant(const JsonMembers& root, const ClaudeLineInfo& info,
                                                                     ClaudeTranscriptContext& context) {
  auto message_node = Ext::Obj(root, "message");
  if (!message_node) return std::vector<CanonicalEvent>{};
  const JsonMembers message(*message_node);
  auto content = Ext::Arr(message, "content");
  if (!content) return std::vector<CanonicalEvent>{};
  const std::vector<JsonNode> items = content->Items();
  if (items.empty()) return std::vector<CanonicalEvent>{};
  Emitter emitter(info);
  const LineArena& arena = emitter.arena();
  // Set before the first Add, because that call is the one that attaches the usage to an event.
  emitter.usage() = UsageOf(message, context, arena);
  const ClaudeCodeExtension facts{.is_sidechain = info.is_sidechain};
  for (size_t i = 0; i < items.size(); ++i) {
    const JsonMembers block(items[i]);
    const auto index = static_cast<int32_t>(i);
    const auto type = Ext::Str(block, "type");
    if (type == "text") {
      auto text = Ext::Str(block, "text");
      // Empty text gives no event, but an empty thinking block does below, where its signature may
      // still matter.
      if (!text || text->empty()) continue;
      auto payload = arena.Make<schema::AssistantTextGenerated>();
      payload->set_content(std::move(*text));
      TranscriptTime::Stamp(info.timestamp, *payload->mutable_timestamp());
      emitter.Add(index, std::move(payload), facts);
    } else if (type == "thinking") {
      auto payload = arena.Make<schema::AssistantThinkingGenerated>();
      payload->set_content(Ext::Str(block, "thinking").value_or(""));
      payload->set_encrypted(false);
      if (auto signature = Ext::Str(block, "signature")) payload->set_signature(std::move(*signature));
      TranscriptTime::Stamp(info.timestamp, *payload->mutable_timestamp());
      emitter.Add(index, std::move(payload), facts);
    } else if (type == "tool_use") {
      auto payload = arena.Make<schema::AssistantToolCallsGenerated>();
      TranscriptTime::Stamp(info.timestamp, *payload->mutable_timestamp());
      schema::ToolCallInfo* call = payload->add_tool_calls();
      const auto name = Ext::Str(block, "name");
      call->set_call_id(Ext::Str(block, "id").value_or(""));
      call->set_tool_name(name.value_or(""));
      // The error leaves the function at once; Project adds the prefix that marks it as a tool
      // input rejection.
      if (Result<void> arguments = ToolInput(block, *call->mutable_arguments()); !arguments) return arguments.error();
      call->set_tool_kind(std::string(ClaudeToolKinds::Of(name)));
      emitter.Add(index, std::move(payload), facts);
    }
  }
  return emitter.Take();
}

// Names are matched whole and by case, so a tool outside these lists, or a block without a name,
// is "other". The returned views point at string literals and stay valid for the whole run.
std::string_view ClaudeToolKinds::Of(const std::optional<std::string>& tool_name) {
  if (!tool_name) return "other";
  const std::string& name = *tool_name;
  if (name == "Bash" || name == "BashOutput" || name == "KillShell") return "execute";
  if (name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit") return "edit";
  if (name == "Read" || name == "NotebookRead") return "read";
  if (name == "Glob" || name == "Grep" || name == "LS") return "search";
  if (name == "WebFetch" || name == "WebSearch") return "fetch";
  return "other";
}

}  // namespace drav

#include "transcripts/claude/claude_line_signals.h"
#include "transcripts/transcript_projection.h"

namespace drav {

// Registers the event projector and the signal reader under the same name, so both are found for
// one transcript kind. The addresses passed are those of the shared instances. Must run before a
// "claude" transcript is looked up.
void ClaudeTranscripts::Register() {
  TranscriptProjection::Register("claude", &ClaudeTranscriptEvents::Instance());
  TranscriptSignals::Register("claude", &ClaudeLineSignals::Instance());
}

}  // namespace drav
