#pragma once

// Makes text from the server or from a person inert before it goes into an
// agent's prompt: no control characters, no line structure, no angle
// brackets that could open or close a tag of the prompt, and a bounded
// length.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace drav {

struct NextWorkUntrustedText {
  // Control characters (Cc) become spaces, every run of white space one
  // space, the ends are trimmed, "<" and ">" become U+2039 and U+203A, and
  // the result is cut to `maximum` UTF-16 units (never inside a surrogate
  // pair) with trailing white space trimmed again. Absent text, or a
  // maximum of 0 or less, gives empty text. Malformed bytes become U+FFFD.
  static std::string Render(std::optional<std::string_view> text, std::ptrdiff_t maximum);
};

}  // namespace drav
