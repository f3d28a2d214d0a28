#pragma once

// Whether a line a writer may still be appending to is a whole JSON record.

#include <string_view>

namespace drav {

struct JsonRecord {
  // True when `text`, trimmed of surrounding white space, is not empty and
  // parses as exactly one JSON document. Never fails: a parse error is false.
  static bool IsComplete(std::string_view text);
};

}  // namespace drav
