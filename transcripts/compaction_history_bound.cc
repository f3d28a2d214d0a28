/*
 * Measures a compaction's history by its source text, then either copies it whole or marks it
 * truncated and records its size. For an oversized array, Build also asks
 * CompactionEntriesWithinBudget for a reduced history and counts the original entries.
 */
#include "transcripts/compaction_history_bound.h"

#include <algorithm>
#include <limits>

#include "core/json/writer.h"

namespace drav {

ContextCompactedEvent CompactionHistoryBound::Build(const std::optional<JsonNode>& history,
                                                    std::optional<std::string> encrypted_content) {
  ContextCompactedEvent event;
  event.encrypted_content = std::move(encrypted_content);
  if (!history || !history->IsDefined()) return event;
  const auto measured = static_cast<int64_t>(history->source().size());
  if (measured <= kBudget) {
    event.replacement_history = history->ToElement();
    return event;
  }
  const bool is_array = history->kind() == JsonNode::Kind::kArray;
  // An oversized value of another kind keeps no history, only the flag and the size.
  if (is_array) event.replacement_history = CompactionEntriesWithinBudget(*history);
  event.replacement_history_truncated = true;
  event.replacement_history_bytes =
      static_cast<int32_t>(std::min<int64_t>(measured, std::numeric_limits<int32_t>::max()));
  if (is_array) event.replacement_history_entries = static_cast<int32_t>(history->Items().size());
  return event;
}

std::optional<json::JsonElement> CompactionHistoryBound::CompactionEntriesWithinBudget(const JsonNode& history) {
  json::Writer writer(json::ContextOptions());
  writer.BeginArray();
  for (const JsonNode& entry : history.Items()) {
    if (JsonElementExtensions::Str(entry, "type") != "compaction") continue;
    writer.JsonText(entry.source());
    // Stops at the first entry that overruns, so the output stays near the budget however long the
    // array is.
    if (!writer.ok() || static_cast<int64_t>(writer.text().size()) > kBudget) return std::nullopt;
  }
  writer.EndArray();
  // The closing bracket counts too: 65,536 bytes before it pass the loop but make 65,537 here. An
  // array without compaction entries yields an empty array, not none.
  if (!writer.ok() || static_cast<int64_t>(writer.text().size()) > kBudget) return std::nullopt;
  auto kept = json::ParseElement(writer.text());
  if (!kept) return std::nullopt;
  return *kept;
}

}  // namespace drav
