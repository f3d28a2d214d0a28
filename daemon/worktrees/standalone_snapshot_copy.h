#pragma once

// The file copy of a standalone snapshot: every entry of the source except
// ".git" (any letter case, at every depth), the marker-named file and the
// directory holding the marker (the snapshot's own parent, when it lies
// inside the source). Links are recreated with the same target text only
// when the target is relative and never climbs above the source root, even
// on the way back in; the others are left out and reported.

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace drav {

// Told about each link left out of the copy.
class ISkippedLinkReport {
 public:
  virtual ~ISkippedLinkReport() = default;
  virtual void SkippedLink(const std::string& relative_path, const std::string& target) = 0;
};

struct StandaloneSnapshotCopy {
  static Result<void> CopySnapshotLevel(const std::string& source_directory, const std::string& destination_directory,
                                        const std::string& relative_prefix, const std::string& marker_name,
                                        ISkippedLinkReport& report);
  static bool IsAdmissibleLinkTarget(std::string_view relative_directory, std::string_view target);
  static bool NeverEscapes(std::string_view relative_directory, std::string_view target, std::string_view separators);
  static Result<void> CopyRegularFile(const std::string& source, const std::string& destination);
};

}  // namespace drav
