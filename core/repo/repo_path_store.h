#pragma once

// `repos.json`: the local repositories the user has worked in, each with the
// time it was last used, latest first. A tolerant reader that tells every
// way the file can be broken, a locked writer that never silently overwrites
// a file it failed to read, and a content fingerprint for watchers.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "core/base/error.h"
#include "core/config/config_root.h"
#include "core/json/json.h"
#include "core/async/clock.h"
#include "core/logging/log.h"

namespace drav {

struct RepoEntry {
  std::string path;  // the repository's main root, absolute, no trailing separator
  json::DateTimeOffset last_used;

  bool operator==(const RepoEntry&) const = default;
  static constexpr auto kJson =
      json::Record("RepoEntry", json::Member("path", &RepoEntry::path).Required(),
                   json::Member("last_used", &RepoEntry::last_used).Required());
};

struct RepoStoreFingerprint {
  std::string content_hash;  // lower-case hex SHA-256 of the file's bytes
  bool operator==(const RepoStoreFingerprint&) const = default;
};

class RepoPathStore {
 public:
  static constexpr std::string_view kFileName = "repos.json";
  static constexpr int kAttempts = 25;
  static constexpr std::chrono::milliseconds kRetryPause{20};

  enum class ReadStatus { kMissing = 0, kOk = 1, kCorrupt = 2, kUnreadable = 3 };
  struct ReadResult {
    ReadStatus status = ReadStatus::kMissing;
    std::optional<std::vector<RepoEntry>> entries;  // empty for kMissing, none when broken
    bool operator==(const ReadResult&) const = default;
  };
  // Edits the list in place; true when it changed it.
  using Mutation = std::function<bool(std::vector<RepoEntry>&)>;

  RepoPathStore(ConfigRoot root, const Clock& clock, Logger logger);

  const std::string& path() const { return path_; }

  // Blocking; never fails.
  ReadResult Read() const;
  // Read() on the worker pool; broken and missing files give an empty list.
  boost::asio::awaitable<std::vector<RepoEntry>> LoadAsync() const;
  // The paths, most recently used first.
  boost::asio::awaitable<std::vector<std::string>> GetSortedPathsAsync() const;
  // Records the main repository of `directory` as used now.
  boost::asio::awaitable<Result<bool>> AddAsync(std::string directory) const;

  // The locked read-modify-write; blocking (run it off the event loop).
  Result<bool> WriteLocked(const Mutation& mutation) const;
  Result<bool> Add(std::string_view directory) const;

  // Under the lock only: the entries to edit. A corrupt file, or anything
  // but a file in its place, is moved aside (".corrupt-<UTC
  // yyyyMMddHHmmss>-<32 hex>") with a warning and an empty list returned;
  // a file that cannot be read is refused and left as it is.
  Result<std::vector<RepoEntry>> ReadForWrite() const;
  // Under the lock only: writes the entries, latest first.
  Result<void> Save(std::vector<RepoEntry> entries) const;

  // One entry per main repository root, the latest time kept, in order of
  // first appearance.
  static std::vector<RepoEntry> Collapse(const std::vector<RepoEntry>& entries);
  // The main repository root of `directory`: absolute, normalised, no
  // trailing separator.
  static std::string KeyOf(std::string_view directory);

  std::optional<RepoStoreFingerprint> Fingerprint() const;

 private:
  ConfigRoot root_;
  const Clock& clock_;
  Logger logger_;
  std::string path_;
};

}  // namespace drav
