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
  // Renames `source` to `target` in one step that refuses to replace: of
  // several processes renaming one source (each to a target of its own)
  // exactly one succeeds. False when the target exists; an error (reason
  // "not_found") when the source is gone, taken by another.
  static Result<bool> TryRename(const std::string& source, const std::string& target);
};

}  // namespace drav
