#pragma once

#include <string>

#include "core/base/error.h"

namespace drav {

// Lays a vendor's configuration directory under an agent's private one:
// files missing in the target are copied, existing ones always win,
// subdirectories without a ".git" entry are merged recursively. Symbolic
// links are never followed nor copied. Vendor directories hold login
// tokens, so directories are created 0700 and files 0600 (0700 when
// executable), each created exclusively.
struct FileSystemOverlay {
  static constexpr int kMaxDepth = 32;
  static Result<void> OverlayDirectory(const std::string& source, const std::string& target);
};

}  // namespace drav
