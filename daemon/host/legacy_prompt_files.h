#pragma once

// Earlier daemons kept prompt files in "<state directory>/prompts"; nothing
// reads them any more, so start-up removes the directory once.

#include <string>

#include "core/base/error.h"

namespace drav {

struct LegacyPromptFiles {
  // Deletes "<state_directory>/prompts" with everything in it when it is a
  // directory; anything else (nothing there, a file) is left alone. A link
  // is removed as a link, never followed. A failure to delete is reported so
  // that the start-up step fails.
  static Result<void> Sweep(const std::string& state_directory);
};

}  // namespace drav
