#pragma once

// Reads a pull-request reference as agents and people write it: a GitHub
// pull-request URL, a GitLab merge-request URL (on any host) or the short
// form owner/repository#number.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drav {

struct PrRefParser {
  // True with the owner (for GitLab the whole group path), the repository and
  // the number when the trimmed text is one of the three forms and the number
  // fits in 32 bits; otherwise false with both texts empty and the number 0.
  // Safe from any thread; each match runs under the pattern engine's budget.
  static bool TryParse(std::optional<std::string_view> text, std::string& owner, std::string& repo,
                       int32_t& number);
};

}  // namespace drav
