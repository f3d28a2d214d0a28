/*
 * Turns one line of a Cursor transcript into canonical events, at most one for each content block.
 * Project checks the line's shape and session, then UserLine or AssistantLine walks the blocks and
 * adds events to a LineAt, which gives them their ids, times and shared metadata and finally
 * yields the result. The CursorContext lives from line to line and holds the scope of the ids and
 * a metadata map that is reused when possible.
 */
#include "transcripts/cursor/cursor_transcript_events.h"

#include <google/protobuf/struct.pb.h>

#include <atomic>
#include <map>
#include <utility>
#include <vector>

#include "core/base/decimal_digits.h"
#include "schema/tolvane/agent/v2/events.pb.h"
#include "transcripts/canonical_event_json.h"
#include "transcripts/cursor/cursor_user_query.h"
#include "transcripts/json_element_extensions.h"
#include "transcripts/line_arena.h"
#include "transcripts/projected_line.h"
#include "transcripts/tool_arguments.h"
#include "transcripts/transcript_ids.h"
#include "transcripts/transcript_projection.h"
#include "transcripts/transcript_text.h"

namespace drav {
// Its own namespace: unity batches join this file with its neighbours.
namespace cursor_projection {
namespace {

using Ext = JsonElementExtensions;
using Kind = JsonNode::Kind;

constexpr std::string_view kNoSessionId = "no session id to scope the line's ids";

using LineMetadata = std::map<std::string, std::string>;

class CursorContext final : public TranscriptContext {
 public:
  std::string session_id;
  // Prefix for event ids: the session id, or session and agent joined as in "s1:a2", so that equal
  // line numbers in two agents' transcripts do not share a scope.
  std::string scope;

  // The vendor metadata of line `line_number`. The map of an earlier line
  // that no event holds any more is given the new number in place instead
  // of being made again: one map serves line after line while the events
  // of each are let go before the next is projected.
  std::shared_ptr<const LineMetadata> MetadataOf(int32_t line_number) {
    // A count of 1 means that only this context still holds the map, so no event can see its
    // "line" change. While an event of an earlier line is alive, the other branch makes a new map
    // and the old one keeps its number. Two threads must not project with one context at the same
    // time.
    if (metadata_ && metadata_.use_count() == 1) {
      // The last other holder let go with a release: its reads of the map
      // come before this rewrite.
      std::atomic_thread_fence(std::memory_order_acquire);
    } else {
      metadata_ = std::make_shared<LineMetadata>();
      metadata_->emplace("$source", "cursor-live");
      // Nodes of a std::map do not move, so the pointer stays good as long as the map does; it
      // must be taken anew whenever the map is replaced.
      line_ = &(*metadata_)["line"];
    }
    const DecimalText number(line_number);
    line_->assign(number.view());
    return metadata_;
  }

 private:
  std::shared_ptr<LineMetadata> metadata_;
  std::string* line_ = nullptr;  // the map's "line" value
};

// What every event of one line shares: its messages come from one arena
// and are filled in place (a message moved into an arena message is
// copied); the metadata is the context's at the first event.
class LineAt {
 public:
  // Room for `blocks` events, at most one a block.
  LineAt(CursorContext& context, int32_t line_number, const json::DateTimeOffset& observed, size_t blocks)
      : context_(context),
        line_number_(line_number),
        message_id_("line:" + std::to_string(line_number)),
        observed_(observed) {
    events_.reserve(blocks);
  }

  template <class Message>
  std::shared_ptr<Message> Make() const {
    return arena_.Make<Message>();
  }

  const std::string& message_id() const { return message_id_; }
  const json::DateTimeOffset& observed() const { return observed_; }
  int32_t line_number() const { return line_number_; }

  // All messages of a line share one message id, such as "line:12"; the block index in the event
  // id is what tells their events apart.
  template <class Message>
  void Stamp(Message& message, const json::DateTimeOffset& at) const {
    message.set_message_id(message_id_);
    TranscriptTime::Stamp(at, *message.mutable_created_at());
    TranscriptTime::Stamp(at, *message.mutable_timestamp());
  }

  // Filled where it lies in the line's events.
  void Add(CanonicalPayload payload, std::string_view kind, int32_t block_index, const json::DateTimeOffset& at) {
    CanonicalEvent& event = events_.emplace_back();
    // The type is read from the payload, and the id is built from the type, so both must be set
    // before the payload is moved away.
    event.event_type = CanonicalEventTypes::Of(payload);
    event.event_id = TranscriptIds::CursorBlock(context_.scope, line_number_, kind, block_index, event.event_type);
    event.payload = std::move(payload);
    event.timestamp = at;
    // Fetched at the first event, so a line that gives none leaves the context's map alone; the
    // later events of the line share the same pointer.
    if (!metadata_) metadata_ = context_.MetadataOf(line_number_);
    event.vendor_metadata = metadata_;
  }

  // Moves the events out, so it must be the last call on the line.
  std::shared_ptr<const ProjectionResult> Result() { return ProjectionResult::Of(std::move(events_)); }

 private:
  CursorContext& context_;
  int32_t line_number_;
  std::string message_id_;
  json::DateTimeOffset observed_;
  LineArena arena_;
  std::shared_ptr<const LineMetadata> metadata_;
  std::vector<CanonicalEvent> events_;
};

// Only the offset changes; the instant, kept in UTC ticks, stays the same. Messages carry this
// form, while the event itself keeps the offset it was given.
json::DateTimeOffset InUtc(json::DateTimeOffset at) {
  at.offset_minutes = 0;
  return at;
}

void ToolResult(const JsonMembers& block, int32_t index, LineAt& line) {
  auto message = line.Make<schema::ToolResultReceived>();
  message->set_call_id(std::string(Ext::StrView(block, "tool_use_id").value_or("")));
  std::string_view result;
  // String content is taken as its text. Other content, such as an array of parts, is passed on as
  // its JSON source, and missing content gives an empty result.
  if (const auto content = block.Find("content")) {
    result = content->kind() == Kind::kString ? *content->StringView() : content->source();
  }
  message->set_result(std::string(result));
  line.Stamp(*message, InUtc(line.observed()));
  line.Add(std::move(message), "tool_result", index, line.observed());
}

// Each tool result gives an event, but only the first non-empty text block becomes the user
// message; an empty one before it does not use up that chance. A time found in the query text
// replaces the observed time for that message alone.
void UserLine(const JsonNode::ItemRange& blocks, LineAt& line) {
  bool user_seen = false;
  int32_t i = 0;
  for (const JsonNode item : blocks) {
    // Counted before any block is skipped, so the index is the block's place in the array and the
    // ids do not depend on which neighbours gave events.
    const int32_t index = i++;
    const JsonMembers block(item);
    const auto type = Ext::StrView(block, "type");
    if (!type) continue;
    if (*type == "tool_result") {
      ToolResult(block, index, line);
    } else if (*type == "text" && !user_seen) {
      const auto text = Ext::StrView(block, "text");
      if (!text || text->empty()) continue;
      const auto [query, stamped] = CursorUserQuery::Parse(*text);
      const json::DateTimeOffset at = stamped.value_or(line.observed());
      auto message = line.Make<schema::UserMessageReceived>();
      message->set_content(std::string(query));
      line.Stamp(*message, InUtc(at));
      line.Add(std::move(message), "user", index, at);
      user_seen = true;
    }
  }
}

void AssistantLine(const JsonNode::ItemRange& blocks, LineAt& line) {
  int32_t i = 0;
  for (const JsonNode item : blocks) {
    const int32_t index = i++;
    const JsonMembers block(item);
    const auto type = Ext::StrView(block, "type");
    if (!type) continue;
    if (*type == "text") {
      const auto text = Ext::StrView(block, "text");
      if (!text || text->empty()) continue;
      auto message = line.Make<schema::AssistantTextGenerated>();
      message->set_content(std::string(*text));
      line.Stamp(*message, InUtc(line.observed()));
      line.Add(std::move(message), "assistant_text", index, line.observed());
    } else if (*type == "tool_use") {
      auto message = line.Make<schema::AssistantToolCallsGenerated>();
      schema::ToolCallInfo* call = message->add_tool_calls();
      const auto id = Ext::StrView(block, "id");
      call->set_call_id(id && !id->empty()
                            ? std::string(*id)
                            : "line:" + std::to_string(line.line_number()) + ":" + std::to_string(index));
      const std::string_view name = Ext::StrView(block, "name").value_or("");
      call->set_tool_kind(std::string(CursorToolKinds::Of(name)));
      call->set_tool_name(std::string(name));
      // Read straight into the field; arguments that make no Struct leave it
      // unset.
      if (const auto input = Ext::Obj(block, "input")) {
        if (!ToolArguments::Read(*input, *call->mutable_arguments())) call->clear_arguments();
      }
      line.Stamp(*message, InUtc(line.observed()));
      line.Add(std::move(message), "tool_use", index, line.observed());
    }
  }
}

}  // namespace
}  // namespace cursor_projection

// Names are compared exactly, with letter case; an unknown or empty name is "other".
std::string_view CursorToolKinds::Of(std::string_view name) {
  if (name == "Read") return "read";
  if (name == "Write" || name == "StrReplace" || name == "EditNotebook") return "edit";
  if (name == "Delete") return "delete";
  if (name == "Shell") return "execute";
  if (name == "Grep" || name == "Glob" || name == "LS") return "search";
  if (name == "WebFetch" || name == "WebSearch") return "fetch";
  return "other";
}

const CursorTranscriptEvents& CursorTranscriptEvents::Instance() {
  static const CursorTranscriptEvents instance;
  return instance;
}

// A missing session id is stored as empty and does not fail here; Project rejects the lines that
// need it.
std::unique_ptr<TranscriptContext> CursorTranscriptEvents::CreateContext(
    const std::optional<std::string>& session_id, const std::optional<std::string>& agent_id) const {
  auto context = std::make_unique<cursor_projection::CursorContext>();
  context->session_id = session_id.value_or("");
  context->scope = agent_id && !agent_id->empty() ? context->session_id + ":" + *agent_id : context->session_id;
  return context;
}

std::shared_ptr<const ProjectionResult> CursorTranscriptEvents::Project(std::string_view line, int32_t line_number,
                                                                        const json::DateTimeOffset& observed_time,
                                                                        TranscriptContext& context) const {
  using cursor_projection::Ext;
  // Must stay alive to the end of the method: the role and the blocks are views that read from
  // this document.
  ProjectedLine read = ProjectedLine::Read(line);
  if (!read.document) return read.rejection;
  const JsonMembers root(*read.document);
  const auto role = Ext::StrView(root, "role");
  const auto message = Ext::Obj(root, "message");
  const auto content = message ? Ext::Arr(*message, "content") : std::nullopt;
  const JsonNode::ItemRange blocks = content ? content->ItemViews() : JsonNode().ItemViews();
  // Comes before the session check, so a line without a role or blocks gives an empty result even
  // when there is no session id, and only lines with something to report are rejected for it.
  if (!role || blocks.empty()) return ProjectionResult::Of(std::vector<CanonicalEvent>{});
  auto& cursor = dynamic_cast<cursor_projection::CursorContext&>(context);
  if (cursor.session_id.empty()) return ProjectionResult::Reject(std::string(cursor_projection::kNoSessionId));
  size_t block_count = 0;
  // The range is walked once just to count, so that LineAt can reserve room for all events and the
  // vector never grows while they are added.
  for ([[maybe_unused]] const JsonNode block : blocks) ++block_count;
  cursor_projection::LineAt at(cursor, line_number, observed_time, block_count);
  // Any other role adds nothing, and the result is empty.
  if (*role == "user") {
    cursor_projection::UserLine(blocks, at);
  } else if (*role == "assistant") {
    cursor_projection::AssistantLine(blocks, at);
  }
  return at.Result();
}

void CursorTranscripts::Register() { TranscriptProjection::Register("cursor", &CursorTranscriptEvents::Instance()); }

}  // namespace drav
