#pragma once

// The canonical transcript batch: the vendor-neutral upload of a session's
// lines as projected events, titles and capture losses, with the raw
// batch's repository facts and commits; and the server's two answers about
// it (whether it takes canonical batches, and how it took one).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/contracts/transcript_upload_records.h"
#include "core/json/json.h"

namespace drav {

// The signals of one transcript line.
struct CanonicalBatchLine {
  int32_t number = 0;
  std::optional<std::string> uuid;
  std::optional<std::string> parent_uuid;
  std::optional<std::string> record_type;
  // The record's own time stamp text, unparsed.
  std::optional<std::string> timestamp;

  bool operator==(const CanonicalBatchLine&) const = default;
  static constexpr auto kJson = json::Record(
      "CanonicalBatchLine", json::Member("number", &CanonicalBatchLine::number),
      json::Member("uuid", &CanonicalBatchLine::uuid).OmitWhenNull(),
      json::Member("parent_uuid", &CanonicalBatchLine::parent_uuid).OmitWhenNull(),
      json::Member("record_type", &CanonicalBatchLine::record_type).OmitWhenNull(),
      json::Member("timestamp", &CanonicalBatchLine::timestamp).OmitWhenNull());
};

struct CanonicalBatchAttachment {
  json::Guid id;
  json::Guid message_id;
  int32_t block_index = 0;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  // Written as null when absent, like the file name and the content type.
  std::optional<json::Bytes> data;

  bool operator==(const CanonicalBatchAttachment&) const = default;
  static constexpr auto kJson = json::Record(
      "CanonicalBatchAttachment", json::Member("id", &CanonicalBatchAttachment::id),
      json::Member("message_id", &CanonicalBatchAttachment::message_id),
      json::Member("block_index", &CanonicalBatchAttachment::block_index),
      json::Member("file_name", &CanonicalBatchAttachment::file_name),
      json::Member("content_type", &CanonicalBatchAttachment::content_type),
      json::Member("data", &CanonicalBatchAttachment::data));
};

// How a person-authored message reached the agent. Only two forms are ever
// built, by StampFor: a dispatch (id and agent) or `local` alone.
struct CanonicalBatchStamp {
  std::optional<json::Guid> dispatch_id;
  std::optional<std::string> agent_id;
  bool local = false;

  bool operator==(const CanonicalBatchStamp&) const = default;
  static constexpr auto kJson = json::Record(
      "CanonicalBatchStamp", json::Member("dispatch_id", &CanonicalBatchStamp::dispatch_id).OmitWhenNull(),
      json::Member("agent_id", &CanonicalBatchStamp::agent_id).OmitWhenNull(),
      json::Member("local", &CanonicalBatchStamp::local).OmitWhenDefault());
};

// One canonical event. The raw members (payload, usage, vendor metadata)
// are kept byte for byte as the projection produced them.
struct CanonicalBatchEvent {
  std::string type;
  json::JsonElement payload;
  json::Guid event_id;
  int32_t line = 0;
  json::DateTimeOffset timestamp;
  std::optional<std::string> record_timestamp;
  std::optional<std::string> caused_by;
  std::optional<json::JsonElement> usage;
  bool usage_is_echo = false;
  std::optional<int64_t> cache_creation_tokens;
  std::optional<json::Map<json::JsonElement>> vendor_metadata;
  // Null when the event has none; build it with AttachmentsOrNull so that
  // an empty list is never written.
  std::optional<std::vector<CanonicalBatchAttachment>> attachments;
  std::optional<CanonicalBatchStamp> stamp;

  bool operator==(const CanonicalBatchEvent&) const = default;
  static constexpr auto kJson = json::Record(
      "CanonicalBatchEvent", json::Member("type", &CanonicalBatchEvent::type).Required(),
      json::Member("payload", &CanonicalBatchEvent::payload).Required(),
      json::Member("event_id", &CanonicalBatchEvent::event_id).Required(),
      json::Member("line", &CanonicalBatchEvent::line).Required(),
      json::Member("timestamp", &CanonicalBatchEvent::timestamp).Required(),
      json::Member("record_timestamp", &CanonicalBatchEvent::record_timestamp).OmitWhenNull(),
      json::Member("caused_by", &CanonicalBatchEvent::caused_by).OmitWhenNull(),
      json::Member("usage", &CanonicalBatchEvent::usage).OmitWhenNull(),
      json::Member("usage_is_echo", &CanonicalBatchEvent::usage_is_echo).OmitWhenDefault(),
      json::Member("cache_creation_tokens", &CanonicalBatchEvent::cache_creation_tokens).OmitWhenNull(),
      json::Member("vendor_metadata", &CanonicalBatchEvent::vendor_metadata).OmitWhenNull(),
      json::Member("attachments", &CanonicalBatchEvent::attachments).OmitWhenNull(),
      json::Member("stamp", &CanonicalBatchEvent::stamp).OmitWhenNull());
};

// A title found in a line: kind "auto" or "rename".
struct CanonicalBatchTitle {
  std::optional<std::string> kind;
  std::optional<std::string> title;
  std::optional<json::DateTimeOffset> own_time;
  bool legacy = false;
  int32_t line = 0;

  bool operator==(const CanonicalBatchTitle&) const = default;
  static constexpr auto kJson = json::Record(
      "CanonicalBatchTitle", json::Member("kind", &CanonicalBatchTitle::kind),
      json::Member("title", &CanonicalBatchTitle::title),
      json::Member("own_time", &CanonicalBatchTitle::own_time).OmitWhenNull(),
      json::Member("legacy", &CanonicalBatchTitle::legacy).OmitWhenDefault(),
      json::Member("line", &CanonicalBatchTitle::line));
};

// A line whose content was lost at capture, with its whole text.
struct CanonicalBatchCaptureLoss {
  int32_t line = 0;
  std::optional<std::string> raw;

  bool operator==(const CanonicalBatchCaptureLoss&) const = default;
  static constexpr auto kJson =
      json::Record("CanonicalBatchCaptureLoss", json::Member("line", &CanonicalBatchCaptureLoss::line),
                   json::Member("raw", &CanonicalBatchCaptureLoss::raw));
};

struct CanonicalTranscriptBatch {
  // A batch read without "format" is format 1.
  int32_t format = 1;
  std::string session_id;
  std::optional<std::string> agent_id;
  std::string vendor;
  std::vector<CanonicalBatchLine> lines;
  std::vector<CanonicalBatchEvent> events;
  std::optional<std::vector<CanonicalBatchTitle>> titles;
  std::optional<int32_t> turn_end_line;
  std::optional<std::vector<CanonicalBatchCaptureLoss>> capture_loss;
  std::optional<RepositoryPayload> repository;
  bool strict = false;
  std::optional<std::vector<ObservedCommit>> observed_commits;
  bool more_follows = false;

  bool operator==(const CanonicalTranscriptBatch&) const = default;
  static constexpr auto kJson = json::Record(
      "CanonicalTranscriptBatch", json::Member("format", &CanonicalTranscriptBatch::format),
      json::Member("session_id", &CanonicalTranscriptBatch::session_id).Required(),
      json::Member("agent_id", &CanonicalTranscriptBatch::agent_id).OmitWhenNull(),
      json::Member("vendor", &CanonicalTranscriptBatch::vendor).Required(),
      json::Member("lines", &CanonicalTranscriptBatch::lines).Required(),
      json::Member("events", &CanonicalTranscriptBatch::events).Required(),
      json::Member("titles", &CanonicalTranscriptBatch::titles).OmitWhenNull(),
      json::Member("turn_end_line", &CanonicalTranscriptBatch::turn_end_line).OmitWhenNull(),
      json::Member("capture_loss", &CanonicalTranscriptBatch::capture_loss).OmitWhenNull(),
      json::Member("repository", &CanonicalTranscriptBatch::repository).OmitWhenNull(),
      json::Member("strict", &CanonicalTranscriptBatch::strict).OmitWhenDefault(),
      json::Member("observed_commits", &CanonicalTranscriptBatch::observed_commits).OmitWhenNull(),
      json::Member("more_follows", &CanonicalTranscriptBatch::more_follows).OmitWhenDefault());
};

// The server's statement of the canonical format it takes.
struct CanonicalCapabilities {
  int32_t canonical_format = 0;

  bool operator==(const CanonicalCapabilities&) const = default;
  static constexpr auto kJson = json::ValueRecord(
      "CanonicalCapabilities", json::Member("canonical_format", &CanonicalCapabilities::canonical_format));
};

// The server's answer to one canonical batch; `{}` means acknowledged.
struct CanonicalSendResult {
  int32_t next_line_number = 0;
  bool unsupported = false;

  bool operator==(const CanonicalSendResult&) const = default;
  static constexpr auto kJson =
      json::ValueRecord("CanonicalSendResult", json::Member("next_line_number", &CanonicalSendResult::next_line_number),
                        json::Member("unsupported", &CanonicalSendResult::unsupported));
};

// The canonical format this daemon writes; a server that states another
// takes none of its batches.
inline constexpr int32_t kCanonicalFormat = 1;

inline bool TakesCanonicalBatches(const CanonicalCapabilities& capabilities) {
  return capabilities.canonical_format == kCanonicalFormat;
}

// The written stamp of a line's stamp: a dispatch (a non-zero dispatch id,
// a non-empty agent id, not local) or a local input (no dispatch id, no
// agent id at all, local). Any other shape stamps nothing.
std::optional<CanonicalBatchStamp> StampFor(const LineStamp& stamp);

// An event's attachments as written: none rather than an empty list.
std::optional<std::vector<CanonicalBatchAttachment>> AttachmentsOrNull(std::vector<CanonicalBatchAttachment> attachments);

}  // namespace drav
