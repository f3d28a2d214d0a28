#include "core/signalr/hub_record_buffer.h"

#include <string_view>
#include <utility>

#include "core/signalr/hub_protocol.h"

namespace drav::signalr {
namespace {

// The end of the record a dropped message's kept end finishes.
std::string FirstRecordEnd(std::string_view tail) { return std::string(tail.substr(0, tail.find(kRecordSeparator))); }

}  // namespace

std::vector<SkippedRecord> HubRecordBuffer::Append(WebSocketMessage message) {
  std::vector<SkippedRecord> skipped;
  std::string_view text = message.text;
  if (skipped_) {
    const size_t end = text.find(kRecordSeparator);
    if (end == std::string_view::npos) {
      if (!message.dropped) {
        KeepEnd(skipped_->end, text);
        return skipped;
      }
      skipped_->end = FirstRecordEnd(message.tail);
      skipped.push_back(*std::exchange(skipped_, std::nullopt));
      return skipped;
    }
    KeepEnd(skipped_->end, text.substr(0, end));
    skipped.push_back(*std::exchange(skipped_, std::nullopt));
    text.remove_prefix(end + 1);
  } else if (!buffer_.empty()) {
    // Only a message that continues an open record is searched from its
    // start: most messages begin a record of their own.
    if (const size_t end = text.find(kRecordSeparator);
        end != std::string_view::npos && buffer_.size() + end > max_record_bytes_) {
      // The message ends a record begun before it that it takes past the
      // bound.
      SkippedRecord record{.head = buffer_.substr(0, kDroppedMessageHeadBytes)};
      KeepEnd(record.end, buffer_);
      KeepEnd(record.end, text.substr(0, end));
      buffer_ = std::string();
      skipped.push_back(std::move(record));
      text.remove_prefix(end + 1);
    }
  }
  const size_t last = text.rfind(kRecordSeparator);
  const size_t unfinished = last == std::string_view::npos ? buffer_.size() + text.size() : text.size() - last - 1;
  if (!message.dropped && unfinished <= max_record_bytes_) {
    buffer_ += text;
    return skipped;
  }
  // The records the message completes are kept; the one being read is cut.
  SkippedRecord record;
  if (last == std::string_view::npos) {
    record.head = std::exchange(buffer_, std::string());
    KeepEnd(record.end, record.head);
    record.head += text.substr(0, kDroppedMessageHeadBytes);
  } else {
    buffer_ += text.substr(0, last + 1);
    text.remove_prefix(last + 1);
    record.head = std::string(text.substr(0, kDroppedMessageHeadBytes));
  }
  if (record.head.size() > kDroppedMessageHeadBytes) record.head.resize(kDroppedMessageHeadBytes);
  if (message.dropped) {
    record.end = FirstRecordEnd(message.tail);
    skipped.push_back(std::move(record));
  } else {
    KeepEnd(record.end, text);
    skipped_ = std::move(record);
  }
  return skipped;
}

std::vector<std::string> HubRecordBuffer::TakeRecords() { return signalr::TakeRecords(buffer_); }

std::optional<std::string> HubRecordBuffer::TakeFirst(size_t from) {
  const size_t end = buffer_.find(kRecordSeparator, from);
  if (end == std::string::npos) return std::nullopt;
  std::string record = buffer_.substr(0, end);
  buffer_.erase(0, end + 1);
  return record;
}

}  // namespace drav::signalr
