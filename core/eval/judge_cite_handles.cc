/*
 * Writes the short handles a judge cites and turns cited handles back into references through the
 * ledger. Expansion keeps the order of first citation and counts what it had to leave out.
 */
#include "core/eval/judge_cite_handles.h"

#include <optional>
#include <unordered_set>

namespace drav {

std::string JudgeCiteHandles::Seeded(int32_t number) { return "o" + std::to_string(number); }

std::string JudgeCiteHandles::OneShot(int32_t number) { return "e" + std::to_string(number); }

std::string JudgeCiteHandles::Row(std::string_view page_handle, int32_t row) {
  std::string handle(page_handle);
  handle += '.';
  handle += std::to_string(row);
  return handle;
}

JudgeCiteHandles::Expansion JudgeCiteHandles::Expand(const std::vector<std::string>& handles, const JudgeLedger& ledger,
                                                     int32_t max) {
  Expansion expansion;
  std::unordered_set<std::string_view> seen;
  std::unordered_set<std::string> taken;
  for (const std::string& handle : handles) {
    if (!seen.insert(handle).second) continue;
    std::optional<std::string> reference = ledger.TryExpand(handle);
    if (!reference) {
      ++expansion.dropped;
      continue;
    }
    // Two handles can lead to one reference. Repeats aren't counted as dropped, even when the
    // reference itself fell beyond `max`: it is recorded as taken before the limit is tested.
    if (taken.contains(*reference)) continue;
    taken.insert(*reference);
    if (static_cast<int64_t>(expansion.references.size()) < max) {
      expansion.references.push_back(std::move(*reference));
    } else {
      ++expansion.dropped;
    }
  }
  return expansion;
}

}  // namespace drav
