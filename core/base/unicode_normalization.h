#pragma once

// Unicode Normalization Form C for UTF-8 text, used by path containment
// checks: both sides are brought to NFC before comparing.

#include <cstddef>
#include <string>
#include <string_view>

namespace drav {

class UnicodeNormalization {
 public:
  // The NFC form of `text`. ASCII text is returned as is. Text that is not
  // valid UTF-8 is returned unchanged (it has no normal form).
  static std::string ToNfc(std::string_view text);
  static bool IsNfc(std::string_view text);
};

// Culture-independent lower case of UTF-8 text (simple case mapping, one code
// point at a time); invalid UTF-8 bytes are kept.
std::string ToLowerInvariant(std::string_view text);

// The number of user-perceived characters (extended grapheme clusters) of
// UTF-8 text: a letter with a combining accent, or an emoji of several code
// points, is one. An invalid byte counts as one.
size_t GraphemeCount(std::string_view text);

}  // namespace drav
