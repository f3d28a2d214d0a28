#pragma once

// The short handles a judge cites evidence by ("o1" for a seeded page, "e12"
// for an entry of a one-shot trace, "o1.3" for the third row of a page), and
// turning the handles of a judge's answer into evidence reference texts.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "eval/judge_ledger.h"

namespace drav {

class JudgeCiteHandles {
 public:
  // The most references one answer's citations give.
  static constexpr int32_t kMaxCitations = 200;

  static std::string Seeded(int32_t number);
  static std::string OneShot(int32_t number);
  static std::string Row(std::string_view page_handle, int32_t row);

  struct Expansion {
    std::vector<std::string> references;  // in first-cited order, each once
    // Handles that matched nothing, or whose reference came over `max`.
    int32_t dropped = 0;

    bool operator==(const Expansion&) const = default;
  };
  // A handle repeated is looked at once; a second handle for a reference
  // already taken is neither taken nor dropped.
  static Expansion Expand(const std::vector<std::string>& handles, const JudgeLedger& ledger, int32_t max);
};

}  // namespace drav
