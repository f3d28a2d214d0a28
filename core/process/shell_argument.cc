/*
 * Turns one argument into a single shell word, passing plain text through and single-quoting the
 * rest.
 */
#include "core/process/shell_argument.h"

#include <algorithm>

namespace drav {

bool ShellArgument::IsSafe(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '+':
    case ',':
    case '-':
    case '.':
    case '/':
    case ':':
    case '=':
    case '@':
    case '_':
      return true;
    default:
      return false;
  }
}

std::string ShellArgument::Quote(std::string_view argument) {
  if (!argument.empty() && std::all_of(argument.begin(), argument.end(), IsSafe)) return std::string(argument);
  std::string quoted;
  quoted.reserve(argument.size() + 2);
  quoted.push_back('\'');
  for (char c : argument) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes the quote, adds an escaped one
      // and reopens: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('\'');
  return quoted;
}

}  // namespace drav
