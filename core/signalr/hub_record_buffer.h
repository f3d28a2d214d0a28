#pragma once

// The records of the JSON hub protocol as they come in WebSocket messages: a
// message may hold several records and a record may span several messages.
// A record longer than the buffer's bound is never held whole: it is skipped
// to its end, keeping only its first and last bytes, which tell what it was.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/http/websocket_opener.h"

namespace drav::signalr {

// A record over the bound, skipped but for its first bytes (`head`,
// at most kDroppedMessageHeadBytes) and its last ones (`end`, read through
// KeptEnd), without its separator.
struct SkippedRecord {
  std::string head;
  std::string end;
};

class HubRecordBuffer {
 public:
  // `max_record_bytes`: the bound of one record, separator excluded.
  explicit HubRecordBuffer(size_t max_record_bytes) : max_record_bytes_(max_record_bytes) {}

  // Adds a message. Only the new message is searched for separators, so many
  // small messages cost no rescans of what is held. Returns the records that
  // passed the bound (in this message or across several) and ended
  // in it; one still being skipped is not held (skipping()). A message the
  // socket dropped (over its own bound) is taken to end the record it was cut
  // in, as the server's messages each end their records: what followed that
  // record in the same message is lost with it.
  std::vector<SkippedRecord> Append(WebSocketMessage message);

  // Every complete record held, without separators, in order; an unfinished
  // tail stays.
  std::vector<std::string> TakeRecords();
  // The first complete record held, without its separator, the rest staying;
  // none when there is none. `from`: a size() known to hold no separator, so
  // that only what came after it is searched.
  std::optional<std::string> TakeFirst(size_t from);

  // Bytes held.
  size_t size() const { return buffer_.size(); }
  // A record over the bound is being skipped to its end.
  bool skipping() const { return skipped_.has_value(); }

 private:
  size_t max_record_bytes_;
  std::string buffer_;  // complete records, then an unfinished one
  // The ends of the record being skipped; none while no record is skipped.
  std::optional<SkippedRecord> skipped_;
};

}  // namespace drav::signalr
