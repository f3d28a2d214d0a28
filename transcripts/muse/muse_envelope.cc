/*
 * Collects what the events of one run event have in common and puts it on each of them. Build
 * fills the envelope from the record, its payload and the run event; Event then wraps a payload
 * with those fields, and PayloadTime dates a message from the same record. Offsets are in ticks of
 * 100 ns, which lets events of one record follow each other in time. The metadata map is constant
 * once made, so envelopes and events can share it.
 */
#include "transcripts/muse/muse_envelope.h"

#include <utility>

#include "core/base/round_trip_time.h"
#include "transcripts/transcript_text.h"

namespace drav {

namespace {
// 9999-12-31T23:59:59.999999Z is the last microsecond accepted.
constexpr int64_t kMuseRecordedAtLimitMicros = 253'402'300'800'000'000;
}  // namespace

std::optional<json::DateTimeOffset> MuseEnvelope::RecordedAt(std::optional<int64_t> micros) {
  if (!micros || *micros < 0 || *micros >= kMuseRecordedAtLimitMicros) return std::nullopt;
  // A microsecond is 10 ticks, so 1'000'000 becomes 10'000'000 ticks after the epoch. The limit
  // above keeps the product within int64.
  return json::DateTimeOffset{json::DateTimeOffset::kUnixEpochTicks + *micros * 10, 0};
}

MuseEnvelope MuseEnvelope::Build(const JsonNode& record, const JsonNode& payload, const JsonNode& run_event,
                                 const json::DateTimeOffset& fallback_time,
                                 std::shared_ptr<const std::map<std::string, std::string>>& last_metadata) {
  using Ext = JsonElementExtensions;
  const JsonMembers record_members(record);
  const JsonMembers payload_members(payload);
  MuseEnvelope envelope;
  envelope.run_id = Ext::Str(payload_members, "run_id");
  envelope.recorded = RecordedAt(Ext::Num(record_members, "recorded_at"));
  // The fallback goes into `timestamp` alone; `recorded` stays empty, which is how PayloadTime
  // tells that the record had no time.
  envelope.timestamp = envelope.recorded.value_or(fallback_time);
  if (envelope.recorded) {
    envelope.record_timestamp =
        FormatRoundTripUtcTicks(envelope.recorded->utc_ticks - json::DateTimeOffset::kUnixEpochTicks);
  }
  envelope.sequence = Ext::Num(record_members, "sequence");
  envelope.run_event = run_event;

  auto task_id = Ext::Str(payload_members, "task_id");
  // The payload's task id wins, even an empty one; the run event is asked only when the payload
  // has none.
  if (!task_id) task_id = Ext::Str(run_event, "task_id");
  // Without either id the metadata stays null, and `last_metadata` is kept for a later run event
  // that names the same run and task again.
  if (!envelope.run_id && !task_id) return envelope;
  const auto holds = [](const std::map<std::string, std::string>& metadata, const char* key,
                        const std::optional<std::string>& value) {
    const auto entry = metadata.find(key);
    // An absent id must be absent from the map too. Otherwise an event with run "r" and no task
    // would share the map of run "r" and task "t" and seem to belong to that task.
    return value ? entry != metadata.end() && entry->second == *value : entry == metadata.end();
  };
  if (last_metadata && holds(*last_metadata, "$muse_run_id", envelope.run_id) &&
      holds(*last_metadata, "$muse_task_id", task_id)) {
    envelope.vendor_metadata = last_metadata;
    return envelope;
  }
  std::map<std::string, std::string> metadata;
  if (envelope.run_id) metadata.emplace("$muse_run_id", *envelope.run_id);
  if (task_id) metadata.emplace("$muse_task_id", std::move(*task_id));
  envelope.vendor_metadata = std::make_shared<const std::map<std::string, std::string>>(std::move(metadata));
  last_metadata = envelope.vendor_metadata;
  return envelope;
}

bool MuseEnvelope::PayloadTime(int64_t ticks, google::protobuf::Timestamp& out) const {
  if (!recorded) return false;
  TranscriptTime::Stamp(json::DateTimeOffset{recorded->utc_ticks + ticks, 0}, out);
  return true;
}

std::shared_ptr<const std::map<std::string, VendorMetadataValue>> MuseEnvelope::Values(bool turn_failed) const {
  if (!sequence && !turn_failed) return nullptr;
  auto values = std::make_shared<std::map<std::string, VendorMetadataValue>>();
  if (sequence) values->emplace("$muse_sequence", *sequence);
  if (turn_failed) values->emplace("$muse_turn_failed", true);
  return values;
}

CanonicalEvent MuseEnvelope::Event(CanonicalPayload payload, const json::Guid& event_id,
                                   std::shared_ptr<const schema::TokenUsage> usage, int64_t ticks) const {
  CanonicalEvent event =
      CanonicalEvent::Of(std::move(payload), event_id,
                         json::DateTimeOffset{timestamp.utc_ticks + ticks, timestamp.offset_minutes}, record_timestamp);
  event.usage = std::move(usage);
  event.vendor_metadata = vendor_metadata;
  // Leaves out the mark of a failed turn; Values(true) makes the map that has it.
  event.vendor_metadata_values = Values(false);
  return event;
}

}  // namespace drav
