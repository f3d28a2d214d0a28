#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/fs/file_util.h"

namespace drav {

// Whole-file replacement for the stores under the configuration root:
// a temporary "<name>.<16 hex digits>.tmp" beside the destination, renamed
// over it. Readers never see a half-written file; a failed replace leaves
// no temporary and the old content.
struct AtomicFile {
  // `mode` gives the exact permission bits; without it an existing file
  // keeps its bits and a new one is owner-only (0600). With `follow_links`
  // a symbolic link is kept and the file it points to is replaced. With
  // `flush` the content and the directory entry reach stable storage before
  // the call returns. The directory is not created.
  static Result<void> Replace(const std::string& target, std::string_view content,
                              std::optional<mode_t> mode = std::nullopt, bool follow_links = false,
                              bool flush = false);
  // Where leftovers of a crashed writer lie: the destination's directory and
  // the pattern "<file name>.*.tmp".
  static std::pair<std::string, std::string> Temporaries(const std::string& target, bool follow_links);
  // The final target of a link chain as a full path; otherwise, or when the
  // chain cannot be resolved, `path` unchanged.
  static std::string Destination(const std::string& path);
  // The permission bits of an existing file.
  static std::optional<mode_t> ExistingMode(const std::string& path);
  // Moves `source` over `target`, replacing it.
  static Result<void> Rename(const std::string& source, const std::string& target);
};

}  // namespace drav
