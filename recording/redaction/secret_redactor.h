#pragma once

// Turns one transcript line into the text that may leave the machine, or
// says why the line is lost. A line is read as JSON and rewritten token by
// token: string values under secret-looking names become "[REDACTED]",
// every other string value passes the secret pattern families, a property
// name that is itself a secret becomes "[REDACTED]-<n>". A line that needs
// no change comes back as the very same string; a line that is not one JSON
// value is redacted as plain text and flagged MalformedInput. Limits (input
// and output size, the budget, the match time-outs) end in a lost outcome
// with one of two fixed loss lines, never in a partly redacted line.
// Thread-safe: every call has state of its own.

#include <string>
#include <string_view>

#include "recording/redaction/redaction_budget.h"
#include "recording/redaction/redaction_outcome.h"
#include "recording/redaction/secret_patterns.h"

namespace drav {

class SecretRedactor {
 public:
  static constexpr size_t kInputLimitBytes = 4'194'304;
  static constexpr size_t kOutputLimitBytes = 4'194'304;
  static constexpr size_t kPlainTextLimitUnits = 65'536;
  // Containers at this depth or deeper make the line lost.
  static constexpr int kMaxDepth = 1000;
  static constexpr std::string_view kOversizeLossLine =
      R"({"type":"redacted_oversize_line","reason":"line exceeded SecretRedactor size limit"})";
  static constexpr std::string_view kUnparsableLossLine =
      R"({"type":"redacted_unparsable_line","reason":"redacted line was no longer valid JSON"})";

  // With a budget of 1 s on the system's monotonic clock and the main set.
  static RedactionOutcome RedactLineWithOutcome(std::string line);
  // `line` is moved into the outcome when nothing changes. Bytes that are
  // not UTF-8 are read as U+FFFD.
  static RedactionOutcome RedactLineWithOutcome(std::string line, const RedactionBudget& budget,
                                                const SecretPatterns& patterns);
};

}  // namespace drav
