#pragma once

// What Codex writes into a user message besides the person's words: the
// prelude blocks it injects ahead of the message (instructions, environment
// context, permission notes) and the frame of a shell command the person
// ran directly.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/text_pattern.h"

namespace drav {

struct CodexPrelude {
  // The leading run of prelude blocks, each with the white space after it,
  // anchored at the start of the text (possibly empty); no capture group.
  static const TextPattern& LeadingPrelude();
  // The text without its leading run of complete prelude blocks (and the
  // white space around them); "" when what is left still opens a block.
  static std::string StripLeading(std::string_view text);
  // After leading white space the text opens one of the six blocks.
  static bool StartsWithPrelude(const std::optional<std::string_view>& text);
  // The text is not blank and nothing but prelude.
  static bool IsMatch(const std::optional<std::string_view>& text);
  // Some content item kind does not begin with "user." (the harness added it).
  static bool HasHarnessPart(std::span<const std::string> kinds);
};

struct CodexShellCommand {
  // The trimmed text is only whole "<user_shell_command>" frames.
  static bool IsMatch(const std::optional<std::string_view>& text);
  // The trimmed text between the first "<command>" and the first
  // "</command>"; none when either is missing, the closing tag comes first,
  // or nothing but white space is between them.
  static std::optional<std::string> Command(std::string_view text);
};

}  // namespace drav
