/*
 * Turns one line of a Kiro transcript into canonical events. Project parses the line and picks a
 * reader by the record's kind; a kind it does not know gives an empty result, not a rejection.
 * What one line leaves for the next is in KiroContext: a prompt stores its time there, and the
 * events of replies, tool results and usage backfills take their time from it. The lines of a
 * transcript must therefore be projected in order with the same context.
 */
#include "transcripts/kiro/kiro_transcript_events.h"

#include <google/protobuf/struct.pb.h>

#include <utility>
#include <vector>

#include "core/base/round_trip_time.h"
#include "schema/tolvane/agent/v2/events.pb.h"
#include "schema/tolvane/agent/v2/usage.pb.h"
#include "transcripts/canonical_event_json.h"
#include "transcripts/json_element_extensions.h"
#include "transcripts/kiro/kiro_record_text.h"
#include "transcripts/line_arena.h"
#include "transcripts/projected_line.h"
#include "transcripts/tool_arguments.h"
#include "transcripts/transcript_ids.h"
#include "transcripts/transcript_projection.h"
#include "transcripts/transcript_text.h"

namespace drav {
// Its own namespace: unity batches join this file with its neighbours.
namespace kiro_projection {
namespace {

using Ext = JsonElementExtensions;

constexpr std::string_view kPromptOutOfRange = "prompt timestamp out of range";
// The seconds of 0001-01-01T00:00:00Z and of 9999-12-31T23:59:59Z.
constexpr int64_t kFirstPromptSecond = -62'135'596'800;
constexpr int64_t kLastPromptSecond = 253'402'300'799;

// The state kept between the lines of one transcript. Only Prompt changes it after CreateContext;
// the other readers take it as const.
class KiroContext final : public TranscriptContext {
 public:
  // Empty when the session is not known; record ids then fall back to the line's own text.
  std::string session_id;
  // The session id, with the agent's id added when there is one. Only the usage backfill builds
  // its ids from it.
  std::string key;
  // The time of the latest prompt that had a timestamp; none until one is read.
  std::optional<json::DateTimeOffset> last_prompt_at;
};

// The formatter is given ticks counted from the Unix epoch, while utc_ticks has an earlier origin,
// so the epoch's own ticks are subtracted first.
std::optional<std::string> Format(const std::optional<json::DateTimeOffset>& at) {
  if (!at) return std::nullopt;
  return FormatRoundTripUtcTicks(at->utc_ticks - json::DateTimeOffset::kUnixEpochTicks);
}

// With a session and a message id, the id depends on those two and the suffix. Without either, it
// is made from the line's text and the suffix. The suffix tells apart the events that come from
// one record.
json::Guid Id(const KiroContext& context, const std::optional<std::string>& message_id, std::string_view suffix,
              std::string_view line) {
  if (!context.session_id.empty() && message_id && !message_id->empty()) {
    return TranscriptIds::KiroRecord(context.session_id, *message_id, suffix);
  }
  return TranscriptIds::KiroFallback(line, suffix);
}

CanonicalEvent Event(CanonicalPayload payload, const json::Guid& id, const json::DateTimeOffset& at,
                     const std::optional<std::string>& record_timestamp) {
  return CanonicalEvent::Of(std::move(payload), id, at, record_timestamp);
}

// A record's messages share one arena and are filled in place (a message
// moved into an arena message is copied).
template <class Message>
std::shared_ptr<Message> Timed(const LineArena& arena, const json::DateTimeOffset& at) {
  auto message = arena.Make<Message>();
  TranscriptTime::Stamp(at, *message->mutable_timestamp());
  return message;
}

// Writes an explicit null for a missing number, so that a reader of the extension finds the key
// either way.
google::protobuf::Value NumberOrNull(const std::optional<double>& value) {
  google::protobuf::Value out;
  if (value) {
    out.set_number_value(*value);
  } else {
    out.set_null_value(google::protobuf::NULL_VALUE);
  }
  return out;
}

// What a reply's usage object yields: the extension needs credits or a percentage, the token usage
// needs a count and a model. Either part can be missing without the other.
struct TurnUsage {
  std::optional<google::protobuf::Struct> extension;
  std::shared_ptr<schema::TokenUsage> usage;
};

TurnUsage ReadTurnUsage(const std::optional<JsonNode>& usage) {
  TurnUsage out;
  if (!usage) return out;
  const std::optional<double> credits = Ext::Dbl(*usage, "credits");
  const std::optional<double> context = Ext::Dbl(*usage, "context_usage_percentage");
  // One of the two is enough, and the other is then written as null: credits 0.5 without a
  // percentage gives credits 0.5 and context_usage_percentage null.
  if (credits || context) {
    google::protobuf::Struct extension;
    (*extension.mutable_fields())["credits"] = NumberOrNull(credits);
    (*extension.mutable_fields())["context_usage_percentage"] = NumberOrNull(context);
    out.extension = std::move(extension);
  }
  // A count of zero or less is treated as missing.
  const auto count = [&](std::string_view name) -> std::optional<int64_t> {
    const std::optional<int64_t> value = Ext::Num(*usage, name);
    return value && *value >= 1 ? value : std::nullopt;
  };
  const std::optional<int64_t> input = count("input_token_count");
  const std::optional<int64_t> output = count("output_token_count");
  std::optional<std::string> model = Ext::Str(*usage, "model");
  // Counts without a model name are dropped. One count is enough: input 120 with no output gives a
  // total of 120 and leaves the output field unset.
  if ((input || output) && model && !model->empty()) {
    out.usage = std::make_shared<schema::TokenUsage>();
    // Counts from a file: a sum past 64 bits wraps rather than being undefined.
    out.usage->set_total_tokens(
        static_cast<int64_t>(static_cast<uint64_t>(input.value_or(0)) + static_cast<uint64_t>(output.value_or(0))));
    if (input) out.usage->set_input_tokens(*input);
    if (output) out.usage->set_output_tokens(*output);
    out.usage->set_model(std::move(*model));
  }
  return out;
}

// Makes one user event, or none when the prompt has no text. That check comes before the timestamp
// is read, so a prompt without text neither changes last_prompt_at nor is rejected for its time.
std::shared_ptr<const ProjectionResult> Prompt(const JsonMembers& data, std::string_view line, KiroContext& context) {
  const LineArena arena;
  std::optional<std::string> text = KiroRecordText::Request(data);
  if (!text) return ProjectionResult::Of(std::vector<CanonicalEvent>{});
  std::optional<json::DateTimeOffset> at;
  if (const auto meta = Ext::Obj(data, "meta")) {
    if (const std::optional<int64_t> seconds = Ext::Num(*meta, "timestamp")) {
      // Both end seconds are accepted. The check stands before the multiplication into ticks, so
      // that a huge number from the file never reaches it.
      if (*seconds < kFirstPromptSecond || *seconds > kLastPromptSecond) {
        return ProjectionResult::Reject(std::string(kPromptOutOfRange));
      }
      at = json::DateTimeOffset{
          json::DateTimeOffset::kUnixEpochTicks + *seconds * json::DateTimeOffset::kTicksPerSecond, 0};
      context.last_prompt_at = at;
    }
  }
  // Without a timestamp the event carries the default time and no record timestamp, and
  // last_prompt_at keeps its earlier value.
  const json::DateTimeOffset when = at.value_or(json::DateTimeOffset{});
  auto message = Timed<schema::UserMessageReceived>(arena, when);
  message->set_content(std::move(*text));
  std::vector<CanonicalEvent> events;
  events.push_back(
      Event(std::move(message), Id(context, Ext::Str(data, "message_id"), "user", line), when, Format(at)));
  return ProjectionResult::Of(std::move(events));
}

// Makes one event for each usable text or toolUse item, in the order of the content. Other items
// are skipped and leave no gap in the times or in the text numbers.
std::shared_ptr<const ProjectionResult> Assistant(const JsonMembers& data, std::string_view line,
                                                  const KiroContext& context) {
  const LineArena arena;
  const auto content = Ext::Arr(data, "content");
  if (!content) return ProjectionResult::Of(std::vector<CanonicalEvent>{});
  const std::optional<std::string> message_id = Ext::Str(data, "message_id");
  TurnUsage usage = ReadTurnUsage(Ext::Obj(data, "_drav_usage"));
  const json::DateTimeOffset base = context.last_prompt_at.value_or(json::DateTimeOffset{});
  const std::optional<std::string> record_timestamp = Format(context.last_prompt_at);
  std::vector<CanonicalEvent> events;
  for (const JsonNode& item : content->Items()) {
    const std::optional<std::string> kind = Ext::Str(item, "kind");
    json::DateTimeOffset at = base;
    // Each event is one tick later than the one before it, which keeps their order visible in the
    // times: the third event of a record is at base plus 2. The record timestamp stays the
    // prompt's own.
    at.utc_ticks += static_cast<int64_t>(events.size());
    if (kind == "text") {
      std::optional<std::string> text = Ext::Str(item, "data");
      if (!text || text->empty()) continue;
      auto message = Timed<schema::AssistantTextGenerated>(arena, at);
      message->set_content(std::move(*text));
      // The usage belongs to the whole record, so only its first event carries it; a copy on each
      // event would count it again.
      if (events.empty() && usage.extension) (*message->mutable_extensions())["kiro"] = *usage.extension;
      // The number counts all events made so far, tool calls included: text, tool, text gives the
      // suffixes "text:0", "tool:" with the call's id, and "text:2".
      events.push_back(Event(std::move(message), Id(context, message_id, "text:" + std::to_string(events.size()), line),
                             at, record_timestamp));
    } else if (kind == "toolUse") {
      const auto call = Ext::Obj(item, "data");
      const std::optional<std::string> id = call ? Ext::Str(*call, "toolUseId") : std::nullopt;
      const std::optional<std::string> name = call ? Ext::Str(*call, "name") : std::nullopt;
      if (!id || !name) continue;
      auto message = Timed<schema::AssistantToolCallsGenerated>(arena, at);
      schema::ToolCallInfo* info = message->add_tool_calls();
      info->set_call_id(*id);
      info->set_tool_name(*name);
      info->set_tool_kind(std::string(KiroToolKinds::Of(*name)));
      if (const auto input = Ext::Obj(*call, "input")) {
        // A failed read may have filled part of the arguments, so they are cleared and the call is
        // sent without them.
        if (!ToolArguments::Read(*input, *info->mutable_arguments())) info->clear_arguments();
      }
      if (events.empty() && usage.extension) (*message->mutable_extensions())["kiro"] = *usage.extension;
      events.push_back(Event(std::move(message), Id(context, message_id, "tool:" + *id, line), at, record_timestamp));
    } else {
      continue;
    }
    // Reached only after an event was added, so this holds once, for the first event. A record
    // that yields no event drops its usage.
    if (events.size() == 1) events.front().usage = usage.usage;
  }
  return ProjectionResult::Of(std::move(events));
}

// Makes one event for each toolResult item that names its call. Unlike the events of a reply, they
// all share the last prompt's time, with no tick added.
std::shared_ptr<const ProjectionResult> ToolResults(const JsonMembers& data, std::string_view line,
                                                    const KiroContext& context) {
  const LineArena arena;
  const auto content = Ext::Arr(data, "content");
  if (!content) return ProjectionResult::Of(std::vector<CanonicalEvent>{});
  const json::DateTimeOffset at = context.last_prompt_at.value_or(json::DateTimeOffset{});
  const std::optional<std::string> record_timestamp = Format(context.last_prompt_at);
  std::vector<CanonicalEvent> events;
  for (const JsonNode& item : content->Items()) {
    if (Ext::Str(item, "kind") != "toolResult") continue;
    const auto result = Ext::Obj(item, "data");
    const std::optional<std::string> id = result ? Ext::Str(*result, "toolUseId") : std::nullopt;
    if (!id || id->empty()) continue;
    auto message = Timed<schema::ToolResultReceived>(arena, at);
    message->set_call_id(*id);
    // With no text items the result field stays unset, which differs from an empty result.
    if (auto text = KiroRecordText::Of(Ext::Arr(*result, "content"))) message->set_result(std::move(*text));
    if (const std::optional<std::string> status = Ext::Str(*result, "status")) {
      auto& fields = *(*message->mutable_extensions())["kiro"].mutable_fields();
      // Only these two words give a true or false; another status, such as "cancelled", gives a
      // null success and is still kept as text under "status". Without a status there is no
      // extension.
      if (*status == "success" || *status == "error") {
        fields["success"].set_bool_value(*status == "success");
      } else {
        fields["success"].set_null_value(google::protobuf::NULL_VALUE);
      }
      fields["tool_name"].set_null_value(google::protobuf::NULL_VALUE);
      fields["status"].set_string_value(*status);
    }
    // Keyed by the call's id and not the message's, since one record can hold the results of
    // several calls.
    const json::Guid event_id = context.session_id.empty()
                                    ? TranscriptIds::KiroFallback(line, "result")
                                    : TranscriptIds::KiroRecord(context.session_id, *id, "result");
    events.push_back(Event(std::move(message), event_id, at, record_timestamp));
  }
  return ProjectionResult::Of(std::move(events));
}

// Makes one usage event for a message named by its id. There is no fallback to the line's text
// here: without a message id or a key, no event is made.
std::shared_ptr<const ProjectionResult> UsageBackfill(const JsonMembers& data, const KiroContext& context) {
  const std::optional<std::string> message_id = Ext::Str(data, "message_id");
  if (!message_id || message_id->empty() || context.key.empty())
    return ProjectionResult::Of(std::vector<CanonicalEvent>{});
  // Missing credits become 0, while a missing percentage stays none.
  KiroUsageBackfill usage{.credits = Ext::Dbl(data, "credits").value_or(0),
                          .context_usage_percentage = Ext::Dbl(data, "context_usage_percentage")};
  std::vector<CanonicalEvent> events;
  events.push_back(Event(usage, TranscriptIds::KiroUsage(context.key, *message_id),
                         context.last_prompt_at.value_or(json::DateTimeOffset{}), Format(context.last_prompt_at)));
  return ProjectionResult::Of(std::move(events));
}

}  // namespace
}  // namespace kiro_projection

// Names are compared exactly, case included; a tool not listed here is "other".
std::string_view KiroToolKinds::Of(std::string_view name) {
  if (name == "execute_bash") return "execute";
  if (name == "fs_read") return "read";
  if (name == "fs_write") return "edit";
  if (name == "glob" || name == "grep") return "search";
  if (name == "web_search" || name == "web_fetch") return "fetch";
  if (name == "thinking") return "think";
  return "other";
}

// Built on the first call and kept until the program ends, so the pointer that Register hands out
// stays valid.
const KiroTranscriptEvents& KiroTranscriptEvents::Instance() {
  static const KiroTranscriptEvents instance;
  return instance;
}

std::unique_ptr<TranscriptContext> KiroTranscriptEvents::CreateContext(
    const std::optional<std::string>& session_id, const std::optional<std::string>& agent_id) const {
  auto context = std::make_unique<kiro_projection::KiroContext>();
  context->session_id = session_id.value_or("");
  context->key = context->session_id;
  // Session "s1" with agent "a2" gives "s1:a2"; without an agent the key is just "s1".
  if (agent_id && !agent_id->empty()) context->key += ":" + *agent_id;
  return context;
}

std::shared_ptr<const ProjectionResult> KiroTranscriptEvents::Project(std::string_view line, int32_t,
                                                                      const json::DateTimeOffset&,
                                                                      TranscriptContext& context) const {
  using namespace kiro_projection;
  // The context must come from this class's CreateContext; another type makes the cast throw
  // std::bad_cast.
  auto& kiro = dynamic_cast<KiroContext&>(context);
  ProjectedLine read = ProjectedLine::Read(line);
  if (!read.document) return read.rejection;
  // The nodes below are views into the document, so `read` has to live until the chosen reader
  // returns.
  const JsonMembers root(*read.document);
  const std::optional<std::string> kind = Ext::Str(root, "kind");
  const std::optional<JsonNode> data = Ext::Obj(root, "data");
  if (!kind || !data) return ProjectionResult::Of(std::vector<CanonicalEvent>{});
  const JsonMembers members(*data);
  if (*kind == KiroRecordText::kPrompt) return Prompt(members, line, kiro);
  if (*kind == KiroRecordText::kAssistantMessage) return Assistant(members, line, kiro);
  if (*kind == "ToolResults") return ToolResults(members, line, kiro);
  if (*kind == "KiroUsageBackfilled") return UsageBackfill(members, kiro);
  return ProjectionResult::Of(std::vector<CanonicalEvent>{});
}

void KiroTranscripts::Register() { TranscriptProjection::Register("kiro", &KiroTranscriptEvents::Instance()); }

}  // namespace drav
