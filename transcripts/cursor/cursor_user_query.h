#pragma once

// The person's own words inside the prompt Cursor records: an optional run
// of image wrappers and a time-stamp element, then one "<user_query>"
// element that ends the text. Positions are byte offsets into the UTF-8 text.

#include <cstddef>
#include <string_view>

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
};

}  // namespace drav
