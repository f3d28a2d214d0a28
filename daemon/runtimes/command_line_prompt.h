#pragma once

// Whether a launch prompt can ride on the vendor's command line: only a
// single slash command ("/compact", "/review 123") stays there; any other
// prompt is pasted once the program is up.

#include <string_view>

namespace drav {

class CommandLinePrompt {
 public:
  // One slash command: a slash, a name starting with a letter or digit, then
  // optionally a blank or tab and arguments without line breaks; white space
  // around it allowed.
  static bool StaysInline(std::string_view prompt);
};

}  // namespace drav
