#pragma once

// The records of capture integrity in their JSON form: the capture-loss
// marker that stands in for a lost transcript line, and the held line kept
// on disk while its redaction is retried. Both are written compact, with
// snake_case names and nothing left out (an absent agent id is null).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/json/json.h"
#include "recording/redaction/redaction_outcome.h"

namespace drav {

struct CaptureLossMarker {
  static constexpr std::string_view kType = "drav_capture_loss";
  static constexpr int32_t kVersion = 1;

  std::string type{kType};
  int32_t version = kVersion;
  std::string reason;
  int32_t input_utf16_length = 0;
  int32_t input_utf8_bytes = 0;

  bool operator==(const CaptureLossMarker&) const = default;
  static constexpr auto kJson =
      json::Record("CaptureLossMarker", json::Member("type", &CaptureLossMarker::type),
                   json::Member("version", &CaptureLossMarker::version),
                   json::Member("reason", &CaptureLossMarker::reason).Required(),
                   json::Member("input_utf16_length", &CaptureLossMarker::input_utf16_length).Required(),
                   json::Member("input_utf8_bytes", &CaptureLossMarker::input_utf8_bytes).Required());

  static CaptureLossMarker Make(std::string reason, int32_t input_utf16_length, int32_t input_utf8_bytes);
  // The wire name of a loss reason; any value outside the five throws
  // std::out_of_range naming "reason".
  static std::string_view ReasonName(RedactionLossReason reason);
  // The marker line: one compact JSON object, type first.
  std::string Line() const;
};

// One line whose redaction ran out of time, held back until a retry
// releases it. The line's text is never stored, only its hash.
struct HeldLine {
  std::string session_id;
  std::optional<std::string> agent_id;
  int32_t line_number = 0;
  // 64 lower-case hex digits of the SHA-256 of the line's UTF-8 bytes.
  std::string line_sha256;
  // "regex_timeout" or "record_budget": the latest attempt's loss.
  std::string reason;
  // Retries that ended without releasing the line.
  int32_t attempts = 0;
  // The earliest start of the next retry, in UTC.
  json::DateTimeOffset next_attempt_at;

  bool operator==(const HeldLine&) const = default;
  static constexpr auto kJson = json::ValueRecord(
      "HeldLine", json::Member("session_id", &HeldLine::session_id).Required(),
      json::Member("agent_id", &HeldLine::agent_id), json::Member("line_number", &HeldLine::line_number).Required(),
      json::Member("line_sha256", &HeldLine::line_sha256).Required(),
      json::Member("reason", &HeldLine::reason).Required(), json::Member("attempts", &HeldLine::attempts).Required(),
      json::Member("next_attempt_at", &HeldLine::next_attempt_at).Required());
};

std::string WriteHeldLine(const HeldLine& held);
Result<HeldLine> ReadHeldLine(std::string_view text);

}  // namespace drav
