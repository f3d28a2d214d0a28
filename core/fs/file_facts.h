#pragma once

// What one stat of a file or directory tells that a change to it moves,
// for callers that keep what they found from a file while it stays as it
// was: which file it is, its length and mode, and its modification and
// status change times (ns since 1970). A directory's times move when an
// entry is added to it, removed from it or renamed in it; a file replaced
// by rename is another file.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace drav {

struct FileFacts {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  uint32_t mode = 0;
  bool operator==(const FileFacts&) const = default;

  // How long ago a file must have been last modified for facts taken then
  // to tell every later change: one modified within the last moments may be
  // modified again within the same tick of the file system's clock, which
  // leaves its facts as they were.
  static constexpr int64_t kSettledNs = 2'000'000'000;
  // Whether facts taken at `looked` (read before the stat) tell every later
  // change.
  bool SettledAt(std::chrono::system_clock::time_point looked) const;
};

// The facts of what `path` names; with `follow_links` false, of a link
// itself. None when it cannot be examined.
std::optional<FileFacts> FileFactsAt(const std::string& path, bool follow_links = true);
// The same from a stat already taken.
FileFacts FileFactsOf(const struct stat& info);

}  // namespace drav
