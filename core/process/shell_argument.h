#pragma once

// Quoting of one argument for a POSIX shell command line, for the few places
// that must hand a command to a shell (a login-shell probe, a line shown to
// the user to paste).

#include <string>
#include <string_view>

namespace drav {

struct ShellArgument {
  // ASCII letters, digits and + , - . / : = @ _ : characters no POSIX shell
  // gives a meaning to anywhere in a word.
  static bool IsSafe(char c);

  // A non-empty argument of safe characters only is returned as it is; any
  // other (the empty one included) is wrapped in single quotes, each single
  // quote inside written as '\''. The shell reads the result back as exactly
  // one word equal to `argument`. An argument holding a NUL byte cannot
  // reach a program through a command line at all; the caller must refuse it.
  static std::string Quote(std::string_view argument);
};

}  // namespace drav
