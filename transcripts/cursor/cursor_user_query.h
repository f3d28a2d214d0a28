#pragma once

// The person's own words inside the prompt Cursor records: an optional run
// of image wrappers and a time-stamp element, then one "<user_query>"
// element that ends the text. Positions are byte offsets into the UTF-8 text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/values.h"

namespace drav {

struct CursorUserQuery {
  struct Found {
    size_t start = 0;
    size_t length = 0;
    // The text of the "<timestamp>" element when there was one.
    std::string_view timestamp_text;
  };
  // The query's place in `text`, or false.
  static bool TryFindQuery(std::string_view text, Found& found);

  // The query and its time when the text is wrapped; else the whole text
  // and no time. The query views `text`.
  static std::pair<std::string_view, std::optional<json::DateTimeOffset>> Parse(std::string_view text);
  // "Tuesday, Dec 15, 2026, 9:05 PM (UTC+1)" (a full month name too, or a
  // bare "(UTC)"), read in English names; a day name that does not fit the
  // date gives none. A text without the "(UTC…)" suffix is read as an ISO
  // 8601 time (no offset: local time).
  static std::optional<json::DateTimeOffset> ParseTimestamp(std::string_view text);
  // "+1", "-05:30", "" (zero): in minutes, within ±14:00.
  static std::optional<int> ParseOffset(std::string_view text);
};

}  // namespace drav
