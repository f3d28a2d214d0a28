#pragma once

// What an independent snapshot is compared by: every listed file of the
// source checkout with its length, SHA-256 digest and permission bits, keyed
// by its repository-relative path. Two paths are the same key when the
// destination cannot tell them apart (letter case on a case-insensitive file
// system), so a collision is found before anything is copied.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/worktrees/review_context_manifest.h"

namespace drav {

inline constexpr int kSnapshotMaxCwdPieces = 32;
inline constexpr int64_t kSnapshotMaxReservedBytes = 65536;
inline constexpr size_t kSnapshotMaxFiles = 50000;
inline constexpr int64_t kSnapshotMaxTotalBytes = 2147483648LL;
inline constexpr int64_t kSnapshotDisclosureScanLimit = 1048576;
inline constexpr std::string_view kReasonSourceChanged = "borrowed_snapshot_source_changed";
// The first line of a Git LFS pointer file (version 1), with its line feed.
inline constexpr std::string_view kLfsPointerVersionLine = "version https://git-lfs.github.com/spec/v1\n";

struct SnapshotFile {
  int64_t length = 0;
  std::array<unsigned char, 32> hash{};
  std::optional<uint32_t> mode;
  bool operator==(const SnapshotFile&) const = default;
};

class SourceManifest {
 public:
  explicit SourceManifest(bool case_sensitive = true) : case_sensitive_(case_sensitive) {}

  bool case_sensitive() const { return case_sensitive_; }
  size_t size() const { return entries_.size(); }
  // False (nothing added) when the path is already present under this
  // manifest's comparison.
  bool Add(std::string path, SnapshotFile file);
  const SnapshotFile* Find(std::string_view path) const;
  // In the order they were added.
  const std::vector<std::pair<std::string, SnapshotFile>>& entries() const { return entries_; }

 private:
  std::string Key(std::string_view path) const;

  bool case_sensitive_ = true;
  std::vector<std::pair<std::string, SnapshotFile>> entries_;
  std::map<std::string, size_t> index_;
};

struct SnapshotExclusionPlan {
  std::string git_relative_cwd;
  std::vector<std::string> vendor_config_paths;
  ReservedPathTable reserved;
  std::vector<std::string> snapshot_exclusions;
  bool operator==(const SnapshotExclusionPlan&) const = default;
};

}  // namespace drav
