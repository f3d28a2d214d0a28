#pragma once

// The compiled patterns several parts of the daemon share. Each accessor
// returns one process-wide instance, compiled on first use (thread-safe).
// All use the default options: case-sensitive, "." stops at a line feed,
// `\s` is any Unicode white space.

#include <string>
#include <string_view>

#include "core/base/text_pattern.h"

namespace drav {

struct DaemonTextPatterns {
  // Colour and cursor sequences, operating-system commands up to their bell,
  // character-set selections and mode settings.
  static const TextPattern& StripAnsiRegex();
  // The user-information part of a URL with its at-sign, after "://".
  static const TextPattern& UserInfo();
  // Any control sequence introduced by escape and "[".
  static const TextPattern& AnsiEscape();
  // The whole input is one slash command with optional arguments on its line.
  static const TextPattern& SlashCommand();
  // Like StripAnsiRegex, with "?" among parameters and the keypad switches.
  static const TextPattern& AnsiRegex();
  // The whole input is letters, digits, ".", "_", "/" and "-".
  static const TextPattern& PlainBranch();
};

// ReplaceMatches (core/base/text_pattern.h) replaces the matches of these.

// True when `pattern` matches somewhere in `subject`; for the anchored
// patterns above, whether the whole input matches.
bool Matches(const TextPattern& pattern, std::string_view subject);

}  // namespace drav
