#pragma once

// Views of a test's owned lines, for the calls that take a read pass's lines
// (which are views into the blocks the pass read).

#include <string>
#include <string_view>
#include <vector>

namespace drav::testing_support {

inline std::vector<std::string_view> LineViews(const std::vector<std::string>& lines) {
  return std::vector<std::string_view>(lines.begin(), lines.end());
}

}  // namespace drav::testing_support
