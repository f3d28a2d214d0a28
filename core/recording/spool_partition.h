#pragma once

// The part of a spool root that belongs to one server: a folder named after
// the server's canonical URL, so that each server's files are kept apart and
// the ways of writing one server share a folder. Also the file operations
// every spool shares: listing by pattern, reading and rewriting line files,
// appending, and freezing a live file under a new name.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/fs/atomic_write.h"

namespace drav {

// The outcome of posting one spooled item.
enum class DrainOutcome {
  kDelivered = 0,      // accepted: removed from the spool
  kDrop = 1,           // removed undelivered (refused for good, disabled, quarantined)
  kTransientStop = 2,  // kept, with everything after it; the session's drain stops
};

struct SpoolPartition {
  static constexpr std::chrono::hours kExpiry{24 * 30};

  std::string directory;    // the root joined with DirectoryName(url)
  std::string legacy_root;  // the root itself

  static SpoolPartition Server(const std::string& root, std::optional<std::string_view> server_url);
  // "none" without a URL; else the first 16 lower-case hexadecimal digits of
  // the SHA-256 of the canonical URL (the URL as given when it has none).
  static std::string DirectoryName(std::optional<std::string_view> server_url);

  // Moves every file directly in the legacy root into the partition, never
  // replacing one: a taken name is moved under `rename(name)` when that
  // gives one, else the file stays. Errors leave files where they are.
  void AdoptLegacyFiles(const std::function<std::optional<std::string>(std::string_view name)>& rename) const;
  // A file directly in the legacy root, else directly in the partition,
  // matches `pattern` ("*" is the wildcard).
  bool AnyFileMatches(std::string_view pattern) const;
  // Deletes every file under the legacy root (all partitions, the markers in
  // their subdirectories) last written more than 30 days before the clock's
  // now, but never a ".drain-lease". Errors skip the file.
  void DeleteExpired(std::chrono::system_clock::time_point now) const;
  // Creates the partition (and the root) owner-only.
  Result<void> EnsureDirectory() const;
};

struct SpoolFiles {
  // Names of the entries but directories directly in `directory` that match
  // `pattern` ("*" is the wildcard), in listing order.
  static Result<std::vector<std::string>> List(const std::string& directory, std::string_view pattern);
  // When the file was created (its modification time where the file system
  // keeps no birth time), in nanoseconds since the epoch; 0 when unknown.
  static int64_t CreatedAt(const std::string& path);
  // The file's lines, split at "\n", "\r\n" or "\r". Links are not followed.
  static Result<std::vector<std::string>> ReadLines(const std::string& path);
  // Replaces the file by `lines`, each followed by a line feed (0600),
  // through `writes`, or deletes it when there are none.
  static Result<void> Rewrite(AtomicWriteCalls& writes, const std::string& path, const std::vector<std::string>& lines);
  // Appends `bytes` in one write, creating the file 0600 when missing; never
  // through a link. Other processes append to the same file and a drain
  // renames it away to freeze it, so the write happens under the file's own
  // lock (FileLock::LockForAppend) and lands in the file that `path` names.
  // `make_room(length)`, called under that lock before the write, may
  // replace the file (trimming it); it answers whether it did, and the
  // append then goes to the replacement.
  static Result<void> Append(const std::string& path, std::string_view bytes,
                             const std::function<bool(int64_t length)>& make_room = {});
  // Waits until no appender holds the file at `path`, which the caller has
  // just renamed there (out of the appenders' way): true once every write
  // that had begun into it has ended; false when one still held it after
  // `wait`, and the file must not be read as complete yet.
  static boost::asio::awaitable<Result<bool>> AwaitAppendersAsync(std::string path, std::chrono::nanoseconds wait,
                                                                  const Clock& clock, CancelToken cancel);
  // The file's length; 0 when it does not exist.
  static Result<int64_t> Length(const std::string& path);
  // Renames `from` to `to` without replacing anything; false when `to` exists.
  static Result<bool> MoveNoReplace(const std::string& from, const std::string& to);
  // Deletes the file; a missing one is no error.
  static Result<void> Delete(const std::string& path);
};

}  // namespace drav
