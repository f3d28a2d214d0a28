#include "eval/judge_cite_handles.h"

#include <charconv>
#include <cstring>
#include <optional>
#include <unordered_set>

namespace drav {
namespace {

// `prefix` and the number, made in one string: the digits are written in
// place (a handle fits the string's own buffer), and none of its bytes is
// read back, which would wait on the byte stores just made.
[[gnu::always_inline]] inline std::string Numbered(std::string_view prefix, int32_t number) {
  constexpr size_t kDigits = 11;  // "-2147483648"
  std::string handle;
  handle.resize(prefix.size() + kDigits);
  std::memcpy(handle.data(), prefix.data(), prefix.size());
  const char* const end = std::to_chars(handle.data() + prefix.size(), handle.data() + handle.size(), number).ptr;
  handle.resize(static_cast<size_t>(end - handle.data()));
  return handle;
}

}  // namespace

std::string JudgeCiteHandles::Seeded(int32_t number) { return Numbered("o", number); }

std::string JudgeCiteHandles::OneShot(int32_t number) { return Numbered("e", number); }

std::string JudgeCiteHandles::Row(std::string_view page_handle, int32_t row) {
  std::string handle;
  handle.reserve(page_handle.size() + 1);
  handle.append(page_handle);
  handle += '.';
  char digits[12];
  handle.append(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, row).ptr - digits));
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
