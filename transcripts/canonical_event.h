#pragma once

// The canonical event model: one vendor-neutral event of a recorded session
// with the records that travel with it, and the contract by which a vendor
// transcript parser turns one transcript line into such events.
//
// Schema messages (schema/tolvane/agent/v2) are held by shared pointer, so
// that this header needs no generated code; the records are immutable once
// built and shared freely. Equality compares payloads and usage by value
// (the schema's presence-blind rule), lists and maps by identity.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.h"
#include "core/json/values.h"
#include "transcripts/side_events.h"

namespace google::protobuf {
class Message;
class Struct;
}  // namespace google::protobuf

namespace tolvane::agent::v2 {
class TokenUsage;
class SessionStarted;
class UserMessageReceived;
class AssistantTextGenerated;
class AssistantToolCallsGenerated;
class AssistantThinkingGenerated;
class ToolResultReceived;
class InterruptIssued;
class SubagentStarted;
class SubagentCompleted;
class OrderedStruct;
}  // namespace tolvane::agent::v2

namespace drav {

namespace schema = ::tolvane::agent::v2;

// One target of applied usage.
struct UsageTarget {
  json::Guid event_id;
  std::optional<std::string> event_type;
  std::optional<std::string> tool_name;
  bool is_echo = false;
  bool operator==(const UsageTarget&) const = default;
};

// One turn's usage applied to events of earlier lines; never sent itself.
struct UsageApplied {
  std::shared_ptr<const schema::TokenUsage> usage;
  json::Guid anchor_event_id;
  std::optional<int64_t> cache_creation_tokens;
  std::shared_ptr<const std::vector<UsageTarget>> targets;
  bool operator==(const UsageApplied& other) const;
};

// The eighteen payload types, in the order of the event-type table.
using CanonicalPayload =
    std::variant<std::shared_ptr<schema::UserMessageReceived>, std::shared_ptr<schema::AssistantTextGenerated>,
                 std::shared_ptr<schema::AssistantThinkingGenerated>,
                 std::shared_ptr<schema::AssistantToolCallsGenerated>, std::shared_ptr<schema::ToolResultReceived>,
                 std::shared_ptr<schema::SessionStarted>, UsageApplied, std::shared_ptr<schema::SubagentCompleted>,
                 std::shared_ptr<schema::SubagentStarted>, ContextCompactedEvent, UserMessageRetractedEvent,
                 CodexUsageBackfilledEvent, KiroUsageBackfill, MuseUsageBackfill,
                 std::shared_ptr<schema::InterruptIssued>, AntigravityUsageBackfill, CopilotUsageBackfill,
                 CopilotSessionMetrics>;

// Payloads compare by value; schema messages by the schema's equality.
bool PayloadEquals(const CanonicalPayload& a, const CanonicalPayload& b);

// One binary attachment of an event.
struct TranscriptAttachment {
  json::Guid id;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::vector<uint8_t> data;
  json::Guid message_id;
  int32_t block_index = 0;
  bool operator==(const TranscriptAttachment&) const = default;
};

// A typed vendor fact: a 64-bit integer or a boolean.
using VendorMetadataValue = std::variant<int64_t, bool>;

// A record's time text exactly as its line wrote it, or none. The text is
// held in the object itself (every ISO 8601 form a transcript writes fits
// kInlineBytes), so that making or copying an event's time allocates
// nothing; a longer text is one shared immutable copy that the holders own
// together. It views nothing outside itself: it may outlive the line.
class RecordTimeText {
 public:
  static constexpr size_t kInlineBytes = 38;

  RecordTimeText() = default;
  RecordTimeText(std::nullopt_t) {}                          // NOLINT: stands for the optional text
  RecordTimeText(std::string_view text) { Assign(text); }    // NOLINT: as above
  RecordTimeText(const char* text) { Assign(text); }         // NOLINT: as above
  RecordTimeText(const std::string& text) { Assign(text); }  // NOLINT: as above
  RecordTimeText(const std::optional<std::string>& text) {   // NOLINT: as above
    if (text) Assign(*text);
  }
  RecordTimeText(const std::optional<std::string_view>& text) {  // NOLINT: as above
    if (text) Assign(*text);
  }

  void emplace(std::string_view text) { Assign(text); }
  bool has_value() const { return present_; }
  explicit operator bool() const { return present_; }
  // The text; empty when there is none.
  std::string_view operator*() const {
    return long_ ? std::string_view(*long_) : std::string_view(inline_.data(), size_);
  }
  std::string value_or(std::string_view fallback) const { return std::string(present_ ? **this : fallback); }
  // The same as the optional text the wire forms hold.
  std::optional<std::string> ToOptional() const;

  bool operator==(const RecordTimeText& other) const { return present_ == other.present_ && **this == *other; }
  bool operator==(std::nullopt_t) const { return !present_; }
  bool operator==(std::string_view text) const { return present_ && **this == text; }
  bool operator==(const char* text) const { return present_ && **this == text; }
  bool operator==(const std::string& text) const { return present_ && **this == text; }
  bool operator==(const std::optional<std::string>& text) const { return text ? *this == *text : !present_; }

 private:
  void Assign(std::string_view text);

  std::shared_ptr<const std::string> long_;  // set only for a text over kInlineBytes
  std::array<char, kInlineBytes> inline_{};
  uint8_t size_ = 0;
  bool present_ = false;
};

// For test failures: the text, or "(none)".
std::ostream& operator<<(std::ostream& out, const RecordTimeText& text);

struct CanonicalEvent {
  // Always CanonicalEventTypes::Of(payload): a name of the event-type table,
  // which lives as long as the program, so no event holds a copy.
  std::string_view event_type;
  CanonicalPayload payload;
  json::Guid event_id;
  json::DateTimeOffset timestamp;
  RecordTimeText record_timestamp;
  std::optional<std::string> caused_by;
  std::shared_ptr<const schema::TokenUsage> usage;
  bool usage_is_echo = false;
  std::optional<int64_t> cache_creation_tokens;
  std::shared_ptr<const std::vector<TranscriptAttachment>> attachments;
  std::shared_ptr<const std::map<std::string, std::string>> vendor_metadata;
  std::shared_ptr<const std::map<std::string, VendorMetadataValue>> vendor_metadata_values;
  // The line the event belongs to when not the projected one.
  std::optional<int32_t> line_number;

  // Times compare as instants; lists and maps by identity.
  bool operator==(const CanonicalEvent& other) const;

  // An event of `payload`, its type named from it, with its id and times.
  static CanonicalEvent Of(CanonicalPayload payload, const json::Guid& id, const json::DateTimeOffset& at,
                           const RecordTimeText& record_timestamp);
};

// Fields to merge into the `extensions` entry `slug` of an earlier event.
struct EventAmendment {
  json::Guid target_event_id;
  std::string slug;
  std::shared_ptr<const google::protobuf::Struct> extension;
  bool operator==(const EventAmendment& other) const;
};

// The result of projecting one line: built only through Of and Reject.
class ProjectionResult {
 public:
  // Events in sending order; no events gives the one shared empty result.
  static std::shared_ptr<const ProjectionResult> Of(std::vector<CanonicalEvent> events);
  static std::shared_ptr<const ProjectionResult> Of(EventAmendment amendment);
  static std::shared_ptr<const ProjectionResult> Reject(std::string reason);
  // A copy of the shared empty result that records a resumed session.
  static std::shared_ptr<const ProjectionResult> Restarted(json::DateTimeOffset at);

  const std::vector<CanonicalEvent>& events() const { return events_; }
  // The events of `result`, moved out of it when the caller is its only
  // holder (no one else can see them go), else copied.
  static std::vector<CanonicalEvent> TakeEvents(std::shared_ptr<const ProjectionResult>& result);
  const std::vector<EventAmendment>& amendments() const { return amendments_; }
  const std::optional<std::string>& rejected() const { return rejected_; }
  const std::optional<json::DateTimeOffset>& restarted_at() const { return restarted_at_; }

  // The shared reasons of every projector.
  static constexpr std::string_view kEmptyLine = "empty line";
  static constexpr std::string_view kNotAnObject = "not a JSON object";
  static constexpr std::string_view kNotJsonPrefix = "not JSON: ";

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  // For make_shared alone (only the builders above can make a Key), so that
  // a result and its count are one allocation.
  explicit ProjectionResult(Key) {}

 private:
  std::vector<CanonicalEvent> events_;
  std::vector<EventAmendment> amendments_;
  std::optional<std::string> rejected_;
  std::optional<json::DateTimeOffset> restarted_at_;
};

// A session title seen in a line.
struct TitleSighting {
  std::optional<std::string> kind;
  std::optional<std::string> title;
  std::optional<json::DateTimeOffset> own_time;
  bool legacy = false;
  bool operator==(const TitleSighting&) const = default;
};

// What a signal reader takes from one raw line without projecting it.
struct LineSignals {
  std::optional<std::string> uuid;
  std::optional<std::string> parent_uuid;
  std::optional<std::string> record_type;
  std::optional<std::string> timestamp;
  std::optional<TitleSighting> title;
  bool ends_turn = false;
  bool operator==(const LineSignals&) const = default;

  // The one shared instance for a line that reports nothing.
  static std::shared_ptr<const LineSignals> Empty();
};

// What one projector keeps for one transcript across its lines; used by one
// batch assembly at a time.
class TranscriptContext {
 public:
  virtual ~TranscriptContext() = default;
  // A new batch begins (the server acknowledged the last one).
  virtual void BeginBatch() {}
  // The server holds the event `event_id`.
  virtual void MarkPersisted(const json::Guid& event_id) { (void)event_id; }
};

// A vendor's projector: one immutable shared instance per vendor.
class ITranscriptProjection {
 public:
  virtual ~ITranscriptProjection() = default;
  virtual std::unique_ptr<TranscriptContext> CreateContext(const std::optional<std::string>& session_id,
                                                           const std::optional<std::string>& agent_id) const = 0;
  // Never fails on line content: a bad line is a rejected result.
  virtual std::shared_ptr<const ProjectionResult> Project(std::string_view line, int32_t line_number,
                                                          const json::DateTimeOffset& fallback_time,
                                                          TranscriptContext& context) const = 0;
};

// A vendor's per-line signal reader: one immutable shared instance.
class ILineSignalReader {
 public:
  virtual ~ILineSignalReader() = default;
  virtual std::shared_ptr<const LineSignals> Read(std::string_view line, const std::optional<std::string>& session_id,
                                                  const std::optional<std::string>& agent_id) const = 0;
};

struct CanonicalEventTypes {
  // The event type name of a payload: every alternative has one.
  static std::string_view Of(const CanonicalPayload& payload);
  // The same for a bare schema message; "No canonical event type for
  // SessionEnded" (and the like) for a message outside the table.
  static Result<std::string> Of(const google::protobuf::Message& message);
};

}  // namespace drav
