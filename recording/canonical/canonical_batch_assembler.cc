/*
 * Projects raw transcript lines into events, adjusts those events while they wait in a Batch, then
 * writes them in wire form. Assemble has ReadLines run each line through ProjectLine, which adds
 * events, applies usage and amendments, and queues backfills; WireEvent then turns each pending
 * entry into JSON. The projection context and the persisted ids outlive a batch and decide whether
 * later usage changes a waiting event or becomes a backfill. After Assemble, the batch's ids wait
 * in the last-batch fields until the caller passes them to Persisted, then calls ResetLastBatch.
 */
#include "recording/canonical/canonical_batch_assembler.h"

#include <google/protobuf/struct.pb.h>

#include <cmath>
#include <type_traits>
#include <utility>

#include "core/base/guid_text.h"
#include "core/json/writer.h"
#include "schema/tolvane/agent/v2/events.pb.h"
#include "schema/tolvane/agent/v2/usage.pb.h"
#include "transcripts/canonical_event_json.h"

namespace drav {

namespace {

// The event type PlaceStamp looks for; events of other types get no stamp from it.
constexpr std::string_view kUserMessageReceived = "UserMessageReceived";

// Tells payload alternatives held through a shared_ptr from those held by value. Copying the
// variant alone would share the message behind a pointer.
template <class T>
struct IsMessagePointer : std::false_type {};
template <class T>
struct IsMessagePointer<std::shared_ptr<T>> : std::true_type {};

// The payload with its schema message copied, so that an amendment never
// changes a message a projector may still hold.
CanonicalPayload CopyOfMessage(const CanonicalPayload& payload) {
  return std::visit(
      [](const auto& value) -> CanonicalPayload {
        using T = std::decay_t<decltype(value)>;
        if constexpr (IsMessagePointer<T>::value) {
          // A null message has nothing to copy and is passed on as it is.
          if (!value) return value;
          return std::make_shared<typename T::element_type>(*value);
        } else {
          return value;
        }
      },
      payload);
}

// Merges an extension into an event still waiting in this batch; a target that is not in the index
// is skipped. A new slug takes the whole extension, a known one is merged field by field with the
// amendment winning: {a:1, b:2} amended by {b:3, c:4} becomes {a:1, b:3, c:4}.
void Amend(CanonicalBatchAssembler::Batch& batch, const EventAmendment& amendment) {
  auto found = batch.index.find(amendment.target_event_id);
  if (found == batch.index.end() || !amendment.extension) return;
  CanonicalEvent& target = batch.pending[found->second].event;
  if (SchemaExtensions::Of(target.payload) == nullptr) return;
  // The copy comes before the extension map is fetched for writing, since a pointer taken earlier
  // would lead into the shared message.
  target.payload = CopyOfMessage(target.payload);
  ExtensionMap* extensions = SchemaExtensions::Of(target.payload);
  auto entry = extensions->find(amendment.slug);
  if (entry == extensions->end()) {
    (*extensions)[amendment.slug] = *amendment.extension;
    return;
  }
  for (const auto& [name, value] : amendment.extension->fields()) {
    (*entry->second.mutable_fields())[name] = value;
  }
}

// Returns a copy of the event carrying the new usage. The cache creation count comes from the
// usage if it is at least 1, else from the event if that already had a usage and a count of at
// least 1, else it is cleared. With 0 in the usage and 40 on the event, the result is 40 for an
// event that had a usage and none for one that had not.
CanonicalEvent Stamped(const CanonicalEvent& event, const UsageApplied& usage, bool echo) {
  CanonicalEvent stamped = event;
  if (usage.cache_creation_tokens && *usage.cache_creation_tokens >= 1) {
    stamped.cache_creation_tokens = usage.cache_creation_tokens;
  } else if (event.usage && event.cache_creation_tokens && *event.cache_creation_tokens >= 1) {
    stamped.cache_creation_tokens = event.cache_creation_tokens;
  } else {
    stamped.cache_creation_tokens.reset();
  }
  stamped.usage = usage.usage;
  stamped.usage_is_echo = echo;
  return stamped;
}

// Builds the event that reports usage for targets the server already holds, which can no longer be
// changed in the batch. It takes over the id and times of the usage event that carried the counts,
// as that carrier is not queued itself.
CanonicalEvent Backfill(const UsageApplied& usage, const CanonicalEvent& carrier,
                        const std::vector<const UsageTarget*>& persisted) {
  CodexUsageBackfilledEvent payload;
  if (usage.usage) {
    const schema::TokenUsage& counts = *usage.usage;
    if (counts.has_model()) payload.model = counts.model();
    payload.input_tokens = counts.input_tokens();
    payload.output_tokens = counts.output_tokens();
    payload.cache_read_tokens = counts.cached_input_tokens();
    if (counts.has_reasoning_tokens()) payload.reasoning_tokens = counts.reasoning_tokens();
    if (counts.has_additional_counts()) {
      const auto& fields = counts.additional_counts().fields();
      auto window = fields.find("model_context_window");
      if (window != fields.end() && window->second.kind_case() == google::protobuf::Value::kNumberValue) {
        const double value = std::trunc(window->second.number_value());
        // The bounds keep the cast within int64_t and drop NaN, which fails both comparisons.
        // 272000.9 is truncated to 272000, while 0.5 becomes 0 and is left out.
        if (value >= 1 && value < 9.2e18) payload.model_context_window = static_cast<int64_t>(value);
      }
    }
  }
  payload.cache_write_tokens = usage.cache_creation_tokens;
  for (const UsageTarget* target : persisted) {
    payload.targets.push_back(CodexUsageBackfillTarget{
        .event_id = GuidDigits(target->event_id.ToString()).value_or(""),
        .event_type = target->event_type.value_or(""),
        .tool_name = target->tool_name,
        .is_echo = target->is_echo,
    });
  }
  CanonicalEvent event;
  event.payload = std::move(payload);
  // Read from event.payload, because the local payload has been moved from.
  event.event_type = CanonicalEventTypes::Of(event.payload);
  event.event_id = carrier.event_id;
  event.timestamp = carrier.timestamp;
  event.record_timestamp = carrier.record_timestamp;
  return event;
}

// Gives the stamp to the first user message of the line. The search starts at `from`, the size of
// pending before the line was projected, so events of earlier lines are not considered. Without a
// match the stamp is dropped.
void PlaceStamp(CanonicalBatchAssembler::Batch& batch, const LineStamp& stamp, int32_t number, size_t from) {
  std::optional<CanonicalBatchStamp> derived = StampFor(stamp);
  if (!derived) return;
  for (size_t i = from; i < batch.pending.size(); ++i) {
    CanonicalBatchAssembler::Pending& entry = batch.pending[i];
    // An event may carry a line number of its own that differs from the line it was projected
    // from, hence the comparison.
    if (entry.line == number && entry.event.event_type == kUserMessageReceived) {
      entry.stamp = std::move(derived);
      return;
    }
  }
}

}  // namespace

// Members are initialised in the order the class declares them. context_ comes after the ids, so
// it is created from the stored copies and not from the moved-from parameters; keep that order
// when adding members.
CanonicalBatchAssembler::CanonicalBatchAssembler(const ITranscriptProjection& projector,
                                                 const ILineSignalReader& reader, const LineCaptureDecider& capture,
                                                 std::string session_id, std::optional<std::string> agent_id,
                                                 std::string vendor, json::Escaping wire)
    : projector_(projector),
      reader_(reader),
      capture_(capture),
      session_id_(std::move(session_id)),
      agent_id_(std::move(agent_id)),
      vendor_(std::move(vendor)),
      wire_(wire),
      context_(projector_.CreateContext(session_id_, agent_id_)) {}

// What ReadLines gathers apart from the events. Assemble moves the rejections into the last-batch
// state and the rest into the outgoing batch.
struct CanonicalBatchAssembler::LineFacts {
  std::vector<CanonicalBatchLine> lines;
  std::vector<CanonicalBatchTitle> titles;
  std::vector<CanonicalBatchCaptureLoss> losses;
  std::optional<int32_t> turn_end;
  std::vector<Rejection> rejections;
};

// Relies on Assemble having checked that line_numbers is present and as long as lines. A line is
// entered in facts.lines before anything can skip it, so rejected and lost lines still appear in
// the batch.
void CanonicalBatchAssembler::ReadLines(const TranscriptBatch& raw, const LineStamps* stamps,
                                        const json::DateTimeOffset& received, Batch& batch, LineFacts& facts) {
  const std::optional<std::string> session_id = session_id_;
  for (size_t i = 0; i < raw.lines.size(); ++i) {
    const std::string& line = raw.lines[i];
    const int32_t number = (*raw.line_numbers)[i];
    std::shared_ptr<const LineSignals> signals = reader_.Read(line, session_id, agent_id_);
    if (!signals) signals = LineSignals::Empty();
    facts.lines.push_back(
        CanonicalBatchLine{number, signals->uuid, signals->parent_uuid, signals->record_type, signals->timestamp});
    // A line that is itself a capture-loss record is passed on unchanged and not projected, so it
    // yields no events, title or turn end.
    if (CaptureLossLine::Is(line)) {
      facts.losses.push_back(CanonicalBatchCaptureLoss{number, line});
      continue;
    }
    const size_t start = batch.pending.size();
    // ProjectLine also returns false when the projector gives no result at all. Comparing the
    // counts tells that case from a rejection with a reason, and only the latter is tested for
    // depth.
    const size_t rejected_before = facts.rejections.size();
    if (!ProjectLine(batch, line, number, received, &facts.rejections)) {
      // A line nested deeper than any value a projection holds cannot
      // become events; the server learns that it was lost, and why, rather
      // than finding a bare entry.
      if (facts.rejections.size() > rejected_before && CaptureRule::NestsDeeperThan(line, json::kMaxValueDepth)) {
        facts.losses.push_back(CanonicalBatchCaptureLoss{number, capture_.LostLine(line)});
      }
      continue;
    }
    if (stamps) {
      auto stamp = stamps->find(number);
      if (stamp != stamps->end()) PlaceStamp(batch, stamp->second, number, start);
    }
    if (signals->title) {
      const TitleSighting& title = *signals->title;
      facts.titles.push_back(CanonicalBatchTitle{title.kind, title.title, title.own_time, title.legacy, number});
    }
    // Keeps the highest line number that ends a turn, whatever order the numbers come in: 7
    // followed by 4 stays 7.
    if (signals->ends_turn) facts.turn_end = facts.turn_end ? std::max(*facts.turn_end, number) : number;
  }
}

Result<CanonicalTranscriptBatch> CanonicalBatchAssembler::Assemble(const TranscriptBatch& raw, const LineStamps* stamps,
                                                                   const json::DateTimeOffset& received) {
  if (!raw.line_numbers || raw.line_numbers->size() != raw.lines.size()) {
    Error error = Error::Make(ErrorReason::kArgument, "A canonical batch needs a line number for every line");
    error.subject = "raw";
    return error;
  }
  // The working set's room is kept from batch to batch: a batch's entries
  // are large, and allocating them afresh each time costs more than their
  // moves.
  Batch& batch = working_;
  // Clearing at the start also removes entries left behind when an earlier call returned on a
  // write error.
  batch.pending.clear();
  batch.index.clear();
  batch.pending.reserve(raw.lines.size());
  batch.index.reserve(raw.lines.size());
  LineFacts facts;
  facts.lines.reserve(raw.lines.size());
  ReadLines(raw, stamps, received, batch, facts);

  // The ids are taken before the entries are moved onto the wire.
  std::vector<json::Guid> ids;
  ids.reserve(batch.pending.size());
  for (const Pending& pending : batch.pending) ids.push_back(pending.event.event_id);

  CanonicalTranscriptBatch out;
  out.format = kCanonicalFormat;
  out.session_id = session_id_;
  out.agent_id = agent_id_;
  out.vendor = vendor_;
  out.lines = std::move(facts.lines);
  out.events.reserve(batch.pending.size());
  for (Pending& pending : batch.pending) {
    // On failure the method returns before the last-batch fields are set, so they still describe
    // the batch before this one.
    if (Result<void> written = WireEvent(std::move(pending), wire_, out.events.emplace_back()); !written) {
      return written.error();
    }
  }
  batch.pending.clear();
  batch.index.clear();
  if (!facts.titles.empty()) out.titles = std::move(facts.titles);
  out.turn_end_line = facts.turn_end;
  // Taken before the losses are moved out, since the advance flag below still needs the answer.
  const bool lost_any = !facts.losses.empty();
  if (lost_any) out.capture_loss = std::move(facts.losses);
  out.repository = raw.repository;
  out.strict = raw.strict;
  out.observed_commits = raw.observed_commits;
  out.more_follows = raw.more_follows;

  // A batch whose lines were all rejected without a loss has no ids and does not advance the
  // projection. The flag must be set before ids is moved.
  last_batch_advances_ = !ids.empty() || lost_any;
  last_batch_ids_ = std::move(ids);
  last_batch_rejections_ = std::move(facts.rejections);
  return out;
}

// Runs in a fixed order: events are queued and usage applied as they come, then amendments, which
// can therefore target events of the same line, then backfills. The index stores positions in
// pending, so entries may be appended but not removed or reordered while it is in use. Backfills
// get no index entry, so later usage and amendments do not find them.
bool CanonicalBatchAssembler::ProjectLine(Batch& batch, std::string_view line, int32_t number,
                                          const json::DateTimeOffset& received, std::vector<Rejection>* rejections) {
  std::shared_ptr<const ProjectionResult> result = projector_.Project(line, number, received, *context_);
  if (!result) return false;
  if (result->rejected()) {
    if (rejections != nullptr) rejections->push_back(Rejection{number, *result->rejected()});
    return false;
  }
  std::vector<Pending> backfills;
  // Moved out of a result the projector keeps no hold on, copied otherwise.
  std::vector<CanonicalEvent> events = ProjectionResult::TakeEvents(result);
  for (CanonicalEvent& event : events) {
    // Usage is an instruction and not an event to send. It reaches events queued before it, from
    // this line or earlier ones in the batch.
    if (const auto* usage = std::get_if<UsageApplied>(&event.payload)) {
      if (std::optional<Pending> backfill = ApplyUsage(*usage, event, number, batch)) {
        backfills.push_back(std::move(*backfill));
      }
      continue;
    }
    // The size before the append is the position the new entry will get. The id is read here
    // because the event is moved below.
    batch.index[event.event_id] = batch.pending.size();
    // Built in place from the event.
    Pending& entry = batch.pending.emplace_back();
    // The line number must be read before the event is moved from.
    entry.line = event.line_number.value_or(number);
    entry.event = std::move(event);
  }
  for (const EventAmendment& amendment : result->amendments()) Amend(batch, amendment);
  for (Pending& backfill : backfills) batch.pending.push_back(std::move(backfill));
  return true;
}

// Splits the targets of a usage report: those waiting in the batch are stamped in place, those the
// server holds go into one backfill, and those in neither are passed over. Returns nothing when no
// target is persisted.
std::optional<CanonicalBatchAssembler::Pending> CanonicalBatchAssembler::ApplyUsage(const UsageApplied& usage,
                                                                                     const CanonicalEvent& carrier,
                                                                                     int32_t number,
                                                                                     Batch& batch) const {
  std::vector<const UsageTarget*> persisted;
  if (usage.targets) {
    for (const UsageTarget& target : *usage.targets) {
      if (persisted_.contains(target.event_id)) persisted.push_back(&target);
    }
    // A separate pass, because one persisted target marks the usage as an echo on all pending
    // ones. With A persisted and B pending, B is stamped as an echo and the backfill lists A.
    for (const UsageTarget& target : *usage.targets) {
      auto found = batch.index.find(target.event_id);
      if (found == batch.index.end()) continue;
      Pending& entry = batch.pending[found->second];
      entry.event = Stamped(entry.event, usage, target.is_echo || !persisted.empty());
    }
  }
  if (persisted.empty()) return std::nullopt;
  return Pending{Backfill(usage, carrier, persisted), number, std::nullopt};
}

// Rebuilds projection state from one held line. Loss records and lines ruled lost count as
// replayed without being projected; a line still undecided after the decider, or with no decider,
// returns false and changes nothing.
bool CanonicalBatchAssembler::Replay(std::string_view line, int32_t number, const json::DateTimeOffset& received,
                                     const LineCaptureDecider* decider, const CancelToken& cancel) {
  if (CaptureLossLine::Is(line)) return true;
  LineCapture capture = CaptureRule::Of(line);
  if (capture == LineCapture::kUndecided && decider) capture = decider->Decide(line, cancel);
  if (capture == LineCapture::kLost) return true;
  if (capture == LineCapture::kUndecided) return false;
  Batch batch;
  // The batch is thrown away afterwards; the effect on the context and the ids is what matters. A
  // rejected line gives no ids and still counts as replayed.
  ProjectLine(batch, line, number, received, nullptr);
  std::vector<json::Guid> ids;
  ids.reserve(batch.pending.size());
  for (const Pending& pending : batch.pending) ids.push_back(pending.event.event_id);
  // Marked at once, as no acknowledgement follows a replay. Usage on a later line that targets
  // these events then becomes a backfill.
  Persisted(ids, !ids.empty());
  return true;
}

// Records the ids in both the projection context and persisted_, which ApplyUsage consults. All
// ids are marked before the new batch begins.
void CanonicalBatchAssembler::Persisted(const std::vector<json::Guid>& ids, bool advance) {
  for (const json::Guid& id : ids) {
    context_->MarkPersisted(id);
    persisted_.insert(id);
  }
  if (advance) context_->BeginBatch();
}

// Without this, a second acknowledgement would mark the same ids and advance the projection again.
void CanonicalBatchAssembler::ResetLastBatch() {
  last_batch_ids_.clear();
  last_batch_rejections_.clear();
  last_batch_advances_ = false;
}

// Consumes the pending entry. On an error `out` is left partly filled and must not be sent.
Result<void> WireEvent(CanonicalBatchAssembler::Pending&& pending, json::Escaping wire, CanonicalBatchEvent& out) {
  CanonicalEvent& event = pending.event;
  Result<json::JsonElement> payload = CanonicalEventJson::Element(event.payload, wire);
  if (!payload) return payload.error();
  out.type = std::string(event.event_type);
  out.payload = std::move(*payload);
  out.event_id = event.event_id;
  out.line = pending.line;
  out.timestamp = event.timestamp;
  out.record_timestamp = event.record_timestamp.ToOptional();
  out.caused_by = std::move(event.caused_by);
  if (event.usage) {
    Result<json::JsonElement> usage = CanonicalEventJson::MessageElement(*event.usage, wire);
    if (!usage) return usage.error();
    out.usage = std::move(*usage);
  }
  out.usage_is_echo = event.usage_is_echo;
  out.cache_creation_tokens = event.cache_creation_tokens;
  if (event.vendor_metadata && !event.vendor_metadata->empty()) {
    out.vendor_metadata.emplace();
    for (const auto& [key, value] : *event.vendor_metadata) {
      // The text is written as a JSON string and parsed back, so that quotes and control
      // characters are escaped properly.
      json::Writer writer(json::ContextOptions());
      writer.String(value);
      Result<json::JsonElement> element = json::ParseElement(writer.text());
      if (!element) return element.error();
      out.vendor_metadata->Set(key, std::move(*element));
    }
  }
  if (event.vendor_metadata_values && !event.vendor_metadata_values->empty()) {
    // The object may already exist from the text values above, and emplacing it again would
    // discard them.
    if (!out.vendor_metadata) out.vendor_metadata.emplace();
    for (const auto& [key, value] : *event.vendor_metadata_values) {
      // Written as bare literals, so true and 42 parse as a JSON boolean and number and not as
      // strings.
      std::string text = std::holds_alternative<bool>(value) ? (std::get<bool>(value) ? "true" : "false")
                                                             : std::to_string(std::get<int64_t>(value));
      Result<json::JsonElement> element = json::ParseElement(text);
      if (!element) return element.error();
      out.vendor_metadata->Set(key, std::move(*element));
    }
  }
  if (event.attachments && !event.attachments->empty()) {
    std::vector<CanonicalBatchAttachment> attachments;
    attachments.reserve(event.attachments->size());
    for (const TranscriptAttachment& attachment : *event.attachments) {
      attachments.push_back(CanonicalBatchAttachment{attachment.id, attachment.message_id, attachment.block_index,
                                                     attachment.file_name, attachment.content_type,
                                                     json::Bytes{attachment.data}});
    }
    out.attachments = AttachmentsOrNull(std::move(attachments));
  }
  out.stamp = std::move(pending.stamp);
  return {};
}

}  // namespace drav
