/*
 * Holds plain value structs, each carrying a constexpr kJson table that pairs its JSON keys with
 * pointers to its fields, and the Write overloads that turn them into text. A caller fills a
 * record and passes it to Write, which gives back either the text or an error.
 * CodexUsageBackfillTarget alone has no Write overload, since it goes out inside the targets of a
 * CodexUsageBackfilledEvent. A field reaches the JSON through its table entry, so a new field
 * needs both a declaration and an entry. The records share no state and may be written in any
 * order.
 */
#pragma once

// The payload records that are not schema messages: a context compaction,
// a retracted user message, usage reported after the fact and Copilot's
// session metrics. Each is written through the JSON contract codec by its
// member table (keys and the always / when-present / when-true rules), with
// the conservative escaping; the system never reads them back.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/json/json.h"

namespace drav {

// Its table mixes the rules: the first two keys are written even when their fields are unset,
// while the others are left out when they have nothing to tell.
struct ContextCompactedEvent {
  std::optional<json::JsonElement> replacement_history;
  std::optional<std::string> encrypted_content;
  // OmitWhenDefault drops the key when this is false, so a consumer must take a missing key as
  // false.
  bool replacement_history_truncated = false;
  std::optional<int32_t> replacement_history_bytes;
  std::optional<int32_t> replacement_history_entries;
  // Unset and zero differ here: an unset count drops its key, while a count of 0 is a value and is
  // written.
  std::optional<int64_t> pre_tokens;
  std::optional<int64_t> post_tokens;
  std::optional<std::string> trigger;

  bool operator==(const ContextCompactedEvent&) const = default;
  // The key strings stand apart from the C++ names. Renaming a field leaves the JSON alone, but
  // changing a string changes what consumers receive.
  static constexpr auto kJson = json::Record(
      "ContextCompactedEvent",
      json::Member("replacement_history", &ContextCompactedEvent::replacement_history),
      json::Member("encrypted_content", &ContextCompactedEvent::encrypted_content),
      json::Member("replacement_history_truncated", &ContextCompactedEvent::replacement_history_truncated)
          .OmitWhenDefault(),
      json::Member("replacement_history_bytes", &ContextCompactedEvent::replacement_history_bytes).OmitWhenNull(),
      json::Member("replacement_history_entries", &ContextCompactedEvent::replacement_history_entries)
          .OmitWhenNull(),
      json::Member("pre_tokens", &ContextCompactedEvent::pre_tokens).OmitWhenNull(),
      json::Member("post_tokens", &ContextCompactedEvent::post_tokens).OmitWhenNull(),
      json::Member("trigger", &ContextCompactedEvent::trigger).OmitWhenNull());
};

struct UserMessageRetractedEvent {
  // Plain rather than optional, and the one member in these tables marked Required, so set it
  // before the record is written.
  json::Guid message_id;

  bool operator==(const UserMessageRetractedEvent&) const = default;
  static constexpr auto kJson = json::Record(
      "UserMessageRetractedEvent", json::Member("message_id", &UserMessageRetractedEvent::message_id).Required());
};

// Describes one event that the usage in the enclosing record applies to.
struct CodexUsageBackfillTarget {
  std::string event_id;
  std::string event_type;
  std::optional<std::string> tool_name;
  // Has no omit rule, so false is written out too, unlike replacement_history_truncated above.
  bool is_echo = false;

  bool operator==(const CodexUsageBackfillTarget&) const = default;
  static constexpr auto kJson = json::Record(
      "CodexUsageBackfillTarget", json::Member("event_id", &CodexUsageBackfillTarget::event_id),
      json::Member("event_type", &CodexUsageBackfillTarget::event_type),
      json::Member("tool_name", &CodexUsageBackfillTarget::tool_name),
      json::Member("is_echo", &CodexUsageBackfillTarget::is_echo));
};

// The counts that are plain integers start at 0 and cannot say "not reported"; the optional ones
// can, and their keys are written in either case.
struct CodexUsageBackfilledEvent {
  std::optional<std::string> model;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  std::optional<int64_t> reasoning_tokens;
  std::optional<int64_t> cache_write_tokens;
  std::optional<int64_t> model_context_window;
  // Takes precedence in PeakCandidateTokens. With input 100, cache read 50, no cache write and one
  // target the result is 150, but an occupancy of 120 makes it 120.
  std::optional<int64_t> occupancy_tokens;
  // Whether this is empty matters beyond the JSON: with no occupancy known, an empty list makes
  // PeakCandidateTokens 0 whatever the token counts are.
  std::vector<CodexUsageBackfillTarget> targets;

  // Never written: the occupancy when known; else, with targets, input plus
  // cache read plus cache write (absent counts 0); else 0.
  int64_t PeakCandidateTokens() const;

  // Compares field by field, the targets element by element and in order, which is why the target
  // struct needs an equality of its own.
  bool operator==(const CodexUsageBackfilledEvent&) const = default;
  static constexpr auto kJson = json::Record(
      "CodexUsageBackfilledEvent", json::Member("model", &CodexUsageBackfilledEvent::model),
      json::Member("input_tokens", &CodexUsageBackfilledEvent::input_tokens),
      json::Member("output_tokens", &CodexUsageBackfilledEvent::output_tokens),
      json::Member("cache_read_tokens", &CodexUsageBackfilledEvent::cache_read_tokens),
      json::Member("reasoning_tokens", &CodexUsageBackfilledEvent::reasoning_tokens),
      json::Member("cache_write_tokens", &CodexUsageBackfilledEvent::cache_write_tokens),
      json::Member("model_context_window", &CodexUsageBackfilledEvent::model_context_window),
      json::Member("occupancy_tokens", &CodexUsageBackfilledEvent::occupancy_tokens),
      json::Member("targets", &CodexUsageBackfilledEvent::targets));
};

// Cache writes are a plain count here, so none and unknown both read as 0, where the Codex record
// keeps them apart.
struct AntigravityUsageBackfill {
  std::optional<std::string> model;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_write_tokens = 0;

  bool operator==(const AntigravityUsageBackfill&) const = default;
  static constexpr auto kJson = json::Record(
      "AntigravityUsageBackfill", json::Member("model", &AntigravityUsageBackfill::model),
      json::Member("input_tokens", &AntigravityUsageBackfill::input_tokens),
      json::Member("output_tokens", &AntigravityUsageBackfill::output_tokens),
      json::Member("cache_read_tokens", &AntigravityUsageBackfill::cache_read_tokens),
      json::Member("cache_write_tokens", &AntigravityUsageBackfill::cache_write_tokens));
};

struct CopilotUsageBackfill {
  std::optional<std::string> model;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_write_tokens = 0;
  std::optional<int64_t> reasoning_tokens;
  // Held beside `model` under its own key; either may be set without the other.
  std::optional<std::string> session_model;
  std::optional<int64_t> request_count;
  // A double compared exactly by the defaulted equality: costs that differ in the last bit make
  // two records unequal, and a NaN makes a record unequal to itself.
  std::optional<double> request_cost;
  std::optional<int64_t> nano_aiu;

  bool operator==(const CopilotUsageBackfill&) const = default;
  static constexpr auto kJson = json::Record(
      "CopilotUsageBackfill", json::Member("model", &CopilotUsageBackfill::model),
      json::Member("input_tokens", &CopilotUsageBackfill::input_tokens),
      json::Member("output_tokens", &CopilotUsageBackfill::output_tokens),
      json::Member("cache_read_tokens", &CopilotUsageBackfill::cache_read_tokens),
      json::Member("cache_write_tokens", &CopilotUsageBackfill::cache_write_tokens),
      json::Member("reasoning_tokens", &CopilotUsageBackfill::reasoning_tokens),
      json::Member("session_model", &CopilotUsageBackfill::session_model),
      json::Member("request_count", &CopilotUsageBackfill::request_count),
      json::Member("request_cost", &CopilotUsageBackfill::request_cost),
      json::Member("nano_aiu", &CopilotUsageBackfill::nano_aiu));
};

// Each field is optional, so a default-made record means that nothing was reported. When null,
// only request_id and cumulative_across_runs lose their keys; the other seven stay in the object.
struct CopilotSessionMetrics {
  std::optional<int64_t> total_nano_aiu;
  std::optional<double> total_premium_requests;
  std::optional<std::string> request_id;
  // Three states: unset drops the key, while false and true are both written.
  std::optional<bool> cumulative_across_runs;
  std::optional<json::Guid> run_marker;
  std::optional<int32_t> lines_added;
  std::optional<int32_t> lines_removed;
  // Set independently of the list below; nothing in this struct derives one from the other, so
  // whoever fills the record keeps them in agreement.
  std::optional<int32_t> files_modified_count;
  // An unset list and an empty one are different values, both for equality and for the writer,
  // which keeps the key in both cases.
  std::optional<std::vector<std::string>> files_modified;

  bool operator==(const CopilotSessionMetrics&) const = default;
  static constexpr auto kJson = json::Record(
      "CopilotSessionMetrics", json::Member("total_nano_aiu", &CopilotSessionMetrics::total_nano_aiu),
      json::Member("total_premium_requests", &CopilotSessionMetrics::total_premium_requests),
      json::Member("request_id", &CopilotSessionMetrics::request_id).OmitWhenNull(),
      json::Member("cumulative_across_runs", &CopilotSessionMetrics::cumulative_across_runs).OmitWhenNull(),
      json::Member("run_marker", &CopilotSessionMetrics::run_marker),
      json::Member("lines_added", &CopilotSessionMetrics::lines_added),
      json::Member("lines_removed", &CopilotSessionMetrics::lines_removed),
      json::Member("files_modified_count", &CopilotSessionMetrics::files_modified_count),
      json::Member("files_modified", &CopilotSessionMetrics::files_modified));
};

// Measured in credits instead of tokens. credits starts at 0 and is written even then, and the
// percentage keeps its key when unset.
struct KiroUsageBackfill {
  double credits = 0;
  std::optional<double> context_usage_percentage;

  bool operator==(const KiroUsageBackfill&) const = default;
  static constexpr auto kJson =
      json::Record("KiroUsageBackfill", json::Member("credits", &KiroUsageBackfill::credits),
                   json::Member("context_usage_percentage", &KiroUsageBackfill::context_usage_percentage));
};

// Has no fields, so any two are equal and its table lists no members. It still has a Write
// overload, so it can be handled like the other records.
struct MuseUsageBackfill {
  bool operator==(const MuseUsageBackfill&) const = default;
  static constexpr auto kJson = json::Record("MuseUsageBackfill");
};

// The side events' one JSON contract: compact, conservative escaping (every
// character outside printable ASCII and " < > & ' + ` as \uXXXX), numbers
// as numbers, raw values re-emitted compactly with numbers as written.
struct TranscriptEventJsonContext {
  // The overload is picked by the record's static type, so a new top-level record needs one here
  // as well as its kJson table. Failure comes back in the Result, which must be checked before the
  // text is used.
  static Result<std::string> Write(const ContextCompactedEvent& record);
  static Result<std::string> Write(const UserMessageRetractedEvent& record);
  static Result<std::string> Write(const CodexUsageBackfilledEvent& record);
  static Result<std::string> Write(const AntigravityUsageBackfill& record);
  static Result<std::string> Write(const CopilotUsageBackfill& record);
  static Result<std::string> Write(const CopilotSessionMetrics& record);
  static Result<std::string> Write(const KiroUsageBackfill& record);
  static Result<std::string> Write(const MuseUsageBackfill& record);
};

}  // namespace drav
