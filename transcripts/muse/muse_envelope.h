#pragma once

// What every event made from one Muse run event shares: the record's time
// (when it carries a usable one), the run and task ids as vendor metadata,
// the record's sequence, the run event itself, and the arena its messages
// are made in (filled in place: a message built apart would be copied in).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/json/values.h"
#include "transcripts/canonical_event.h"
#include "transcripts/json_element_extensions.h"
#include "transcripts/line_arena.h"

namespace google::protobuf {
class Timestamp;
}

namespace drav {

struct MuseEnvelope {
  std::optional<std::string> record_timestamp;
  std::shared_ptr<const std::map<std::string, std::string>> vendor_metadata;
  // An empty run id counts as present.
  std::optional<std::string> run_id;
  std::optional<json::DateTimeOffset> recorded;
  json::DateTimeOffset timestamp;
  std::optional<int64_t> sequence;
  JsonNode run_event;
  LineArena arena;

  // `last_metadata` is the vendor metadata of the run event before, shared
  // when this one names the same run and task (runs seldom change), and
  // set to this one's.
  static MuseEnvelope Build(const JsonNode& record, const JsonNode& payload, const JsonNode& run_event,
                            const json::DateTimeOffset& fallback_time,
                            std::shared_ptr<const std::map<std::string, std::string>>& last_metadata);
  // A `recorded_at` count of microseconds since 1970 as a UTC time; none
  // when absent, negative or past the end of year 9999.
  static std::optional<json::DateTimeOffset> RecordedAt(std::optional<int64_t> micros);
  // Sets `out` to the record time plus `ticks` of 100 ns; false (and `out`
  // untouched) when the record has no usable time.
  bool PayloadTime(int64_t ticks, google::protobuf::Timestamp& out) const;
  // "$muse_sequence" and, for a failed turn, "$muse_turn_failed"; none when
  // empty.
  std::shared_ptr<const std::map<std::string, VendorMetadataValue>> Values(bool turn_failed) const;
  CanonicalEvent Event(CanonicalPayload payload, const json::Guid& event_id,
                       std::shared_ptr<const schema::TokenUsage> usage, int64_t ticks) const;
};

}  // namespace drav
