#pragma once

// Publication that never replaces what stands at the target.

#include <string>

#include "core/base/error.h"

namespace drav {

// Publishes a finished temporary at `target` without ever replacing it:
// a hard link, or renameat2(RENAME_NOREPLACE) where links are unsupported.
// True when the file now stands at `target` (the temporary is gone); false
// when the target already existed (the temporary is left for the caller).
// Of several concurrent publishers of one target exactly one gets true.
struct ExclusivePublish {
  static Result<bool> TryMove(const std::string& temporary, const std::string& target);
};

}  // namespace drav
