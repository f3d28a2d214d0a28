/*
 * Projects one line of a Muse transcript into canonical events. ProjectLine unpacks the line into
 * one or more records, Record filters them and follows the configured model, and Run maps each run
 * event to messages by its kind. The context carries the model, the pending usage and the last
 * metadata from line to line, so lines must be projected in log order with the same context. An
 * error inside a record ends in SafeRecord, which turns it into no events.
 */
#include "transcripts/muse/muse_transcript_events.h"

#include <utility>

#include "schema/tolvane/agent/v2/events.pb.h"
#include "transcripts/muse/muse_assistant_transcript_events.h"
#include "transcripts/muse/muse_envelope.h"
#include "transcripts/muse/muse_run_usage.h"
#include "transcripts/muse/muse_tool_events.h"
#include "transcripts/projected_line.h"
#include "transcripts/transcript_ids.h"
#include "transcripts/transcript_projection.h"

namespace drav {
// Its own namespace: unity batches join this file with its neighbours.
namespace muse_projection {
namespace {

using Ext = JsonElementExtensions;
using Kind = JsonNode::Kind;
using Events = std::vector<CanonicalEvent>;

// Serves the message types that have a content field. The time is set only for an envelope marked
// as recorded; otherwise the message carries no timestamp of its own.
template <class Message>
std::shared_ptr<Message> TextMessage(std::string text, const MuseEnvelope& envelope) {
  auto message = envelope.arena.Make<Message>();
  message->set_content(std::move(text));
  if (envelope.recorded) envelope.PayloadTime(0, *message->mutable_timestamp());
  return message;
}

Events One(CanonicalEvent event) {
  Events events;
  events.push_back(std::move(event));
  return events;
}

std::optional<std::string> NonEmptyText(const JsonMembers& members, std::string_view name) {
  auto text = Ext::Str(members, name);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// A failed run gives a message even when no usage is held, for example "Turn failed: timeout", or
// just "Turn failed" without a reason. Any other ending gives an event only if usage is still
// pending, which means no earlier event of the run has taken it.
Events Terminal(const MuseEnvelope& envelope, const JsonMembers& run_event, const json::Guid& id,
                MuseContext& context) {
  if (Ext::Str(run_event, "terminal") == "failed") {
    std::string text = "Turn failed";
    if (auto reason = NonEmptyText(run_event, "reason")) text += ": " + *reason;
    CanonicalEvent event = envelope.Event(TextMessage<schema::AssistantTextGenerated>(std::move(text), envelope), id,
                                          MuseRunUsage::Take(envelope.run_id, context), 0);
    event.vendor_metadata_values = envelope.Values(true);
    return One(std::move(event));
  }
  auto usage = MuseRunUsage::Take(envelope.run_id, context);
  if (!usage) return {};
  return One(envelope.Event(MuseUsageBackfill{}, id, std::move(usage), 0));
}

// Kinds not named here, and events that lack their main field, give no events rather than an
// error. The one error that can come out is a refused tool argument from ToolCalls.
Result<Events> Run(const MuseEnvelope& envelope, const std::string& stream_id, const std::string& record_id,
                   MuseContext& context) {
  const JsonMembers run_event(envelope.run_event);
  const auto kind = Ext::Str(run_event, "kind");
  if (!kind) return Events{};
  // One id per record is enough, since the kinds that use it give at most one event; tool results
  // add their index to get ids of their own.
  const json::Guid id = TranscriptIds::MuseRecord(stream_id, record_id);
  if (*kind == "started") {
    auto prompt = NonEmptyText(run_event, "prompt");
    if (!prompt) return Events{};
    return One(envelope.Event(TextMessage<schema::UserMessageReceived>(std::move(*prompt), envelope), id, nullptr, 0));
  }
  if (*kind == "model_completed") {
    const auto usage = Ext::Obj(run_event, "usage");
    // Usage is held by run id, so a call without a run has nowhere to go and is left out. The
    // record id goes along to keep a repeated record from being counted twice.
    if (envelope.run_id && usage) {
      MuseRunUsage::Record(*usage, Ext::Str(run_event, "model"), *envelope.run_id, record_id, context);
    }
    return Events{};
  }
  if (*kind == "assistant_message_committed") {
    auto text = NonEmptyText(run_event, "text");
    // Returns before Take, so an empty message does not use up the pending counts.
    if (!text) return Events{};
    return One(envelope.Event(TextMessage<schema::AssistantTextGenerated>(std::move(*text), envelope), id,
                              MuseRunUsage::Take(envelope.run_id, context), 0));
  }
  if (*kind == "reasoning_summary_committed") {
    auto text = NonEmptyText(run_event, "text");
    if (!text) return Events{};
    // Carries no usage on purpose of order: the counts stay pending for the message or tool batch
    // that follows the reasoning.
    return One(
        envelope.Event(TextMessage<schema::AssistantThinkingGenerated>(std::move(*text), envelope), id, nullptr, 0));
  }
  if (*kind == "assistant_tool_calls_committed") {
    const auto calls = Ext::Arr(run_event, "tool_calls");
    if (!calls) return Events{};
    return MuseToolEvents::ToolCalls(*calls, envelope, id, context);
  }
  if (*kind == "tool_result_batch_committed") {
    const auto results = Ext::Arr(run_event, "results");
    if (!results) return Events{};
    return MuseToolEvents::ToolResults(*results, envelope, stream_id, record_id);
  }
  if (*kind == "terminal") return Terminal(envelope, run_event, id, context);
  return Events{};
}

// Checks run from the outside in, and whatever does not fit gives an empty list. Ephemeral records
// are dropped before they can touch the context.
Result<Events> Record(const JsonNode& record, const json::DateTimeOffset& fallback_time, MuseContext& context) {
  const JsonMembers members(record);
  if (Ext::Str(members, "record_type") != "event") return Events{};
  if (Ext::Str(members, "durability") == "ephemeral") return Events{};
  std::optional<std::string> stream_id;
  if (auto stream = Ext::Obj(members, "stream")) stream_id = Ext::Str(*stream, "id");
  const auto record_id = Ext::Str(members, "id");
  // Event ids are derived from the stream id and the record id, so a record without both cannot be
  // given one.
  if (!stream_id || stream_id->empty() || !record_id || record_id->empty()) return Events{};
  const auto payload = Ext::Obj(members, "payload");
  if (!payload) return Events{};
  const auto payload_type = Ext::Str(members, "payload_type");
  if (payload_type == "runtime.session") {
    const JsonMembers payload_members(*payload);
    if (Ext::Str(payload_members, "kind") != "run") return Events{};
    const auto run_event = Ext::Obj(payload_members, "event");
    if (!run_event) return Events{};
    return Run(MuseEnvelope::Build(record, *payload, *run_event, fallback_time, context.last_metadata), *stream_id,
               *record_id, context);
  }
  // Gives no event; it only sets the model that later usage falls back on when a call names none.
  // An empty or missing id leaves the earlier model in place.
  if (payload_type == "run.model.configured" || payload_type == "runtime.model_reconfigure.completed") {
    if (auto configured = Ext::Obj(*payload, "record")) {
      auto model_id = Ext::Str(*configured, "model_id");
      if (model_id && !model_id->empty()) context.model = std::move(model_id);
    }
  }
  return Events{};
}

std::shared_ptr<const ProjectionResult> ProjectLine(std::string_view line, const json::DateTimeOffset& fallback_time,
                                                    MuseContext& context) {
  const ProjectedLine read = ProjectedLine::Read(line);
  if (!read.document) return read.rejection;
  const JsonMembers root(*read.document);
  // A marker stands for no record of its own, so the line counts as read and gives an empty
  // result, not a rejection.
  if (Ext::Prop(root, "retained_marker")) return ProjectionResult::Of(Events{});
  const auto children = Ext::Arr(root, "children");
  // Both keys are needed; a line with only one of them is treated as a plain record below.
  if (children && Ext::Prop(root, "retained_frame")) {
    Events events;
    // Each child holds its record as JSON text within a string, so it is parsed a second time.
    // Children run in order on the shared context, which lets usage from one child reach a message
    // in the next. A child that is missing, malformed or refused is skipped and the others still
    // count.
    for (const JsonNode& child : children->Items()) {
      auto text = Ext::Str(child, "record_json");
      if (!text) continue;
      auto document = JsonDocument::Parse(std::move(*text));
      if (!document || document->Root().kind() != Kind::kObject) continue;
      Events more = MuseTranscriptEvents::SafeRecord(document->Root(), fallback_time, context);
      for (CanonicalEvent& event : more) events.push_back(std::move(event));
    }
    return ProjectionResult::Of(std::move(events));
  }
  return ProjectionResult::Of(MuseTranscriptEvents::SafeRecord(read.document->Root(), fallback_time, context));
}

}  // namespace
}  // namespace muse_projection

const MuseTranscriptEvents& MuseTranscriptEvents::Instance() {
  static const MuseTranscriptEvents instance;
  return instance;
}

std::unique_ptr<TranscriptContext> MuseTranscriptEvents::CreateContext(
    const std::optional<std::string>& session_id, const std::optional<std::string>& agent_id) const {
  (void)session_id;
  (void)agent_id;
  // Each transcript needs its own context, as one shared by two would mix their model and
  // metadata.
  return std::make_unique<MuseContext>();
}

std::shared_ptr<const ProjectionResult> MuseTranscriptEvents::Project(std::string_view line, int32_t line_number,
                                                                      const json::DateTimeOffset& fallback_time,
                                                                      TranscriptContext& context) const {
  (void)line_number;
  // The cast to a reference throws std::bad_cast for another projection's context, so the context
  // must be one that CreateContext of this class made.
  return muse_projection::ProjectLine(line, fallback_time, dynamic_cast<MuseContext&>(context));
}

// Used for plain lines and for the children of a frame alike. Dropping the error here confines it
// to one record; usage already pending in the context is not undone.
std::vector<CanonicalEvent> MuseTranscriptEvents::SafeRecord(const JsonNode& record,
                                                             const json::DateTimeOffset& fallback_time,
                                                             MuseContext& context) {
  auto events = muse_projection::Record(record, fallback_time, context);
  if (!events) return {};
  return std::move(*events);
}

// Has to run before "muse" or "muse-assistant" can be looked up. The registry gets a pointer,
// which stays good because the instance is a function-local static.
void MuseTranscripts::Register() {
  TranscriptProjection::Register("muse", &MuseTranscriptEvents::Instance());
  TranscriptProjection::Register("muse-assistant", &MuseAssistantTranscriptEvents::Instance());
}

}  // namespace drav
