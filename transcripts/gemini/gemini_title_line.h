#pragma once

// Whether a line of a Gemini chat log sets the session's title: a record
// whose "$set" object holds a "summary".

#include <string_view>

namespace drav {

struct GeminiTitleLine {
  // The root's "$set" is an object whose "summary" is a string that is not
  // blank. Lines without the quoted word "summary" are not parsed. Never
  // fails.
  static bool CarriesTitle(std::string_view line);
};

}  // namespace drav
