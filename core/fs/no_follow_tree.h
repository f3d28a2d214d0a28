#pragma once

// Deletion that never follows a link.

#include <string>

#include "core/base/error.h"

namespace drav {

// Deletes a file, a link or a directory tree without ever following a link:
// a link to a directory is removed as a link, the directory it points to is
// left alone. Failures (permission refused, entries appearing meanwhile) are
// reported.
struct NoFollowTree {
  static Result<void> Delete(const std::string& path);
};

}  // namespace drav
