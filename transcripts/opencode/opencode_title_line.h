#pragma once

// Whether a line of an OpenCode transcript (written by our live-ingest
// plug-in) carries the session's title: {"type":"session_title","title":…}
// with a title that is not OpenCode's placeholder.

#include <string_view>

namespace drav {

struct OpenCodeTitleLine {
  // A "session_title" line whose raw "title" is a string that is neither
  // blank nor a placeholder. Lines without the quoted word "session_title"
  // are not parsed. Never fails.
  static bool CarriesTitle(std::string_view line);
  // "New session - " followed by four decimal digits (of any script) and
  // "-", at the start of the text: the title OpenCode gives a session before
  // it has one.
  static bool IsPlaceholder(std::string_view title);
};

}  // namespace drav
