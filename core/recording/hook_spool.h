#pragma once

// The on-disk outbox of hook events for one server, shared with the tool's
// other processes: one live file per session ("<key>.jsonl", entries
// appended as {"route":…,"body":"<JSON as a string>"} lines), frozen by a
// drain under a name unique to the draining process ("<key>.ordered-<pid>-
// <n>") and posted later in order. Beside the entries: its markers
// (HookSpoolMarkers). Nothing here locks: appenders only append to live
// files, and one drain at a time (the drain lease) freezes, rewrites and
// deletes frozen files.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/config/config_root.h"
#include "core/fs/atomic_write.h"
#include "core/recording/hook_spool_markers.h"
#include "core/recording/spool_partition.h"

namespace drav {

struct HookSpoolEntry {
  std::string route;
  std::string body;

  bool operator==(const HookSpoolEntry&) const = default;
};

class HookSpool {
 public:
  static constexpr size_t kDefaultCapBytes = 1'048'576;
  // How long a drain waits for an appender still writing into a file it has
  // just frozen before it leaves the file to a later pass.
  static constexpr std::chrono::seconds kAppenderWait{5};

  using Post = std::function<boost::asio::awaitable<DrainOutcome>(std::string route, std::string body)>;
  using StopTest = std::function<bool()>;
  using FrozenName = std::function<std::string(std::string_view key)>;

  // `clock` (it serves the partition's expiry sweep) and `writes` (every
  // rewrite of a file and every marker goes through them) outlive this.
  HookSpool(ConfigRoot root, const Clock& clock, std::optional<std::string> server_url, AtomicWriteCalls& writes,
            size_t cap_bytes = kDefaultCapBytes);

  const SpoolPartition& Partition() const { return partition_; }
  const HookSpoolMarkers& Markers() const { return markers_; }

  // 500 and above, 401, 408 and 429: a refusal worth retrying. Any other
  // unsuccessful status is a refusal for good.
  static bool IsRetryable(int status);
  static std::optional<std::string> KeyFor(std::string_view id);
  static std::string EncodeKey(std::string_view id);
  static std::optional<std::string> DecodeKey(std::string_view text);
  static std::optional<std::string> SessionIdOf(std::string_view path);
  // "<key>.ordered-<pid>-<n>", unique within and across live processes.
  static std::string NewOrderedTempName(std::string_view key);

  std::optional<std::string> LivePathFor(std::string_view id) const;
  // Appends one entry, first dropping the oldest lines of the live file so
  // that it stays within the cap (the newest entry is always written).
  bool Append(std::string_view id, std::string_view route, std::string_view body) const;
  bool HasBacklog(std::string_view id) const;
  std::vector<std::string> SessionIdsWithBacklog() const;
  void AdoptLegacyFiles() const;
  // The partition's expiry sweep at the clock's now.
  void DeleteExpired() const { partition_.DeleteExpired(clock_.UtcNow()); }

  // Posts the session's entries in order up to the first "run-started" note
  // or the first entry of the other mode (terminal: session ends only).
  // Answers how many entries were passed.
  boost::asio::awaitable<int> DrainRoutesAsync(std::string id, bool terminal, Post post, StopTest stop,
                                               CancelToken cancel) const;
  // Delivers or discards the entries of the session's earlier runs and those
  // a newer run declared superseded. False when it stopped early.
  boost::asio::awaitable<bool> SettleEarlierRunsAsync(std::string id, FrozenName frozen_name, Post post, StopTest stop,
                                                      CancelToken cancel) const;

  // `post`, with the delivery of each "policy-snapshot" entry marked.
  Post RecordingDeliveries(Post post) const;

  void Discard(std::string_view id) const;

  // The pieces of the file format.
  static std::string RouteHead(std::string_view route);
  static bool IsTerminalRoute(std::string_view route);
  static std::optional<HookSpoolEntry> Entry(std::string_view line);
  static std::string EncodeEntry(std::string_view route, std::string_view body);
  static std::string EntryId(std::string_view route, std::string_view body);
  struct Note {
    std::vector<std::string> supersedes;
    bool lifts = false;
  };
  static Note NoteOf(std::string_view body);
  static int64_t TempSequence(std::string_view path);
  // The frozen files of a key, oldest first.
  std::vector<std::string> Temps(std::string_view key) const;

 private:
  std::vector<std::string> OrderedFiles(std::string_view key, bool with_draining) const;
  // Trims the live file at `path`, `length` bytes long, so that
  // `incoming_bytes` more fit under the cap; true when it replaced the file.
  bool EnsureUnderCap(const std::string& path, int64_t length, size_t incoming_bytes) const;
  // Posts the walk of one frozen file; answers (passed, lines left).
  static void ReportUnreadable(const std::string& path, const std::vector<std::string>& lines, size_t end);
  boost::asio::awaitable<std::pair<int, bool>> DrainFileAsync(const std::string& path, bool terminal, const Post& post,
                                                              const StopTest& stop, const CancelToken& cancel) const;

  ConfigRoot root_;
  const Clock& clock_;
  AtomicWriteCalls& writes_;
  SpoolPartition partition_;
  HookSpoolMarkers markers_;
  size_t cap_bytes_;
};

}  // namespace drav
