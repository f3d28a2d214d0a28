#pragma once

// Text values put into Codex's "-c key=value" overrides, written as TOML
// basic strings so that quotation marks, backslashes and control characters
// stay one valid value.

#include <string>
#include <string_view>

namespace drav {

struct CodexToml {
  // The basic string, quotation marks included: \b \t \n \f \r \" \\ for
  // those characters, \uXXXX (upper-case hex) for the other codes below 32
  // and for 127; every other byte (all of UTF-8 beyond ASCII) unchanged.
  static std::string Quote(std::string_view text);
};

}  // namespace drav
