#pragma once

// Whether a text is made only of whole frames: blocks opened and closed by
// given tags, as harnesses wrap what they inject into a transcript.

#include <optional>
#include <string_view>

namespace drav {

struct WholeFrame {
  // The trimmed text is one or more blocks opened by `opener` and closed by
  // `closer`, separated by white space only; a last block may be unclosed.
  static bool Is(const std::optional<std::string_view>& text, std::string_view opener, std::string_view closer);
  // `span` opens with `opener` as a whole tag name.
  static bool OpensWith(std::string_view span, std::string_view opener);
};

}  // namespace drav
