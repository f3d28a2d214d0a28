#pragma once

// Where Cursor keeps its files. Cursor reads no variable for its home: every
// location lies under the user's home directory itself.

#include <string>

namespace drav {

struct CursorPaths {
  // The user's home directory, the base of ~/.cursor.
  std::string home;

  bool operator==(const CursorPaths&) const = default;
};

}  // namespace drav
