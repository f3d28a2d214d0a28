#pragma once

// Pasting text into a vendor's terminal as one bracketed paste. The text
// loses its escape characters, so it can neither end the paste early nor
// carry control sequences of its own; the input log hashes this same cleaned
// form.

#include <string>
#include <string_view>

namespace drav {

class BracketedPaste {
 public:
  // ESC "[200~", Content(text), ESC "[201~".
  static std::string Frame(std::string_view text);
  // The text without any escape character (U+001B).
  static std::string Content(std::string_view text);
};

}  // namespace drav
