#pragma once

// The clean-up the vendor line-signal readers apply to a session title they
// find in a transcript line.

#include <optional>
#include <string>
#include <string_view>

namespace drav {

struct HarnessTitleText {
  // Runs of white space and control characters (U+0000-U+001F,
  // U+007F-U+009F) become one blank, at most 200 UTF-16 units are kept (no
  // surrogate pair split), then trimmed; none when absent or empty.
  static std::optional<std::string> Normalize(const std::optional<std::string_view>& text);
};

}  // namespace drav
