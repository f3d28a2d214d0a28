#pragma once

// Codex reports the commands it runs as one command line that usually wraps
// the real script in a shell ("/bin/zsh -lc 'git status'"). Wherever we show
// or judge such a command we first unwrap it, so that people and policies
// see the script itself. Only a restricted quoting is understood (spaces
// between words, single quotes, double quotes without expansions); anything
// else leaves the command as it is. Pure; callable from any thread.
//
// Distinct from the transcript layer's drav::CodexShellCommand, which finds
// shell-command markup in rollout messages.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drav::codex {

struct CodexShellCommand {
  // The inner script of "<shell> -c|-lc <script>" when the line has exactly
  // these three words, the shell (after its last "/") is bash, zsh or sh and
  // the script is not empty; else `command` unchanged.
  static std::string Script(std::string_view command);
  // The words of `command`; none when it uses anything outside the
  // restricted quoting.
  static std::optional<std::vector<std::string>> Words(std::string_view command);
  // Whether a character (a code point) may appear unquoted.
  static bool IsBare(char32_t c);
};

}  // namespace drav::codex
