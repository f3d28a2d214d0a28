#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"

namespace drav {

// Helpers around whole-file replacement for the stores under the
// configuration root. The replacement itself is WriteFileAtomic
// (core/fs/atomic_write.h): a temporary "<name>.<16 hex digits>.tmp" beside the
// destination, renamed over it.
struct AtomicFile {
  // Where leftovers of a crashed writer lie: the destination's directory and
  // the pattern "<file name>.*.tmp".
  static std::pair<std::string, std::string> Temporaries(const std::string& target, bool follow_links);
  // The full paths of the files lying there now; none when the directory
  // cannot be listed.
  static std::vector<std::string> ListTemporaries(const std::string& target, bool follow_links);
  // The final target of a link chain as a full path; otherwise, or when the
  // chain cannot be resolved, `path` unchanged.
  static std::string Destination(const std::string& path);
  // The permission bits of an existing file.
  static std::optional<mode_t> ExistingMode(const std::string& path);
  // Moves `source` over `target`, replacing it.
  static Result<void> Rename(const std::string& source, const std::string& target);
};

}  // namespace drav
