#pragma once

// Bounds the history a compaction event carries: up to 64 KiB (measured as
// the vendor wrote it, white space and escapes included) travels whole; a
// larger array is cut down to its compaction entries when those fit, and
// dropped otherwise; the event then says it was cut, how large the history
// was and how many entries it had.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/values.h"
#include "transcripts/json_element_extensions.h"
#include "transcripts/side_events.h"

namespace drav {

struct CompactionHistoryBound {
  // Bytes of UTF-8 text; a size equal to it is within it.
  static constexpr int64_t kBudget = 65'536;

  // Sets only the history, the encrypted content (passed through) and the
  // truncation fields. The kept history is an owned copy.
  static ContextCompactedEvent Build(const std::optional<JsonNode>& history,
                                     std::optional<std::string> encrypted_content);
  // The compaction entries of an array (objects whose last "type" member is
  // the string "compaction"), written compactly with the conservative
  // escaping, when that text fits the budget; else none.
  static std::optional<json::JsonElement> CompactionEntriesWithinBudget(const JsonNode& history);
};

}  // namespace drav
