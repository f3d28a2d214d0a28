#pragma once

// Cleaning of terminal output that becomes a label people read: escape
// sequences, stray control characters and replacement characters removed.

#include <optional>
#include <string>
#include <string_view>

namespace drav {

struct TerminalText {
  // Control sequences, then operating-system commands (both also when cut
  // off at the end), then control characters other than tab, line feed and
  // carriage return, then runs of U+FFFD removed, in that order; the result
  // trimmed of (Unicode) white space. Absent or empty text gives "".
  static std::string Clean(const std::optional<std::string_view>& text);
  // The first line of the cleaned text holding a letter or a decimal digit,
  // its white-space runs collapsed to one blank, trimmed; none when no line
  // holds one.
  static std::optional<std::string> FirstMeaningfulLine(const std::optional<std::string_view>& text);
};

}  // namespace drav
