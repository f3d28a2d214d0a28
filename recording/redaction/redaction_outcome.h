#pragma once

// What redacting one line gives: the line to use, or why it is lost.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drav {

enum class RedactionLossReason : uint8_t {
  kInputLimit = 0,
  kMalformedInput = 1,
  kRegexTimeout = 2,
  kRecordBudget = 3,
  kOutputLimit = 4,
};

// "input_limit", "malformed_input", "regex_timeout", "record_budget", "output_limit".
std::string_view RedactionLossReasonWireName(RedactionLossReason reason);

struct RedactionOutcome {
  // The input itself when nothing changed, the rewritten JSON line, the
  // plain-text redaction of a line that is not JSON, or a fixed loss line.
  std::string line;
  // Absent when the line was redacted as JSON; MalformedInput with the
  // plain-text redaction in `line`; else the line is lost.
  std::optional<RedactionLossReason> loss;
  // Sizes of the input line as decoded (an invalid UTF-8 byte is U+FFFD).
  int32_t input_utf16_length = 0;
  int32_t input_utf8_bytes = 0;

  bool operator==(const RedactionOutcome&) const = default;
};

}  // namespace drav
