#pragma once

// Whether a line of a Pi session file sets the session's title: an entry
// {"type":"session_info","name":<title>}.

#include <string_view>

namespace drav {

struct PiTitleLine {
  // A "session_info" entry whose "name" is a string that is not blank. Lines
  // without the quoted word "session_info" are not parsed. Never fails.
  static bool CarriesTitle(std::string_view line);
};

}  // namespace drav
