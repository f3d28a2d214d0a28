#pragma once

// The wildcard matcher of every approval-rule field (command tokens, paths,
// hosts, servers, tools).

#include <string_view>

namespace drav {

struct GlobPattern {
  // True when `text` matches `pattern` as a whole, case-sensitively: "*"
  // matches any run (also none), "?" exactly one UTF-16 code unit (a
  // character outside the Basic Multilingual Plane is two), every other
  // character itself. A "*" in the pattern is always the wildcard.
  static bool IsMatch(std::string_view pattern, std::string_view text);
};

}  // namespace drav
