#pragma once

// The sources the daemon recorder tracks, each from its claim until it is
// forgotten, handed over or kept for the next daemon: this daemon's entry of
// each, the claim files of the watcher folder (taken under its spawn locks),
// the list of recorded sources that a restart reads, and the gate that every
// per-source step runs under, keyed by the recording key. It relies on the
// watcher folder and the state directory being this user's; it starts no
// recording itself. Loop-only.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/async/keyed_async_gate.h"
#include "core/config/config_root.h"
#include "core/logging/log.h"
#include "core/recording/recorder_claims.h"
#include "core/recording/watcher_paths.h"
#include "daemon/recording/recorded_source_list.h"
#include "recording/canonical/transcript_post.h"
#include "recording/recorded_source.h"

namespace drav {

// The outcome of one claim try.
enum class ClaimOutcome { kContended = 0, kTaken = 1, kHeldByWatcher = 2, kDisabled = 3 };
std::string_view ClaimOutcomeName(ClaimOutcome outcome);

// One source the daemon recorder tracks.
struct TrackedSource {
  enum EndState { kNone = 0, kHookFinishing = 1, kProcessExited = 2, kAttemptEnded = 3 };

  TrackedSource(boost::asio::any_io_executor executor, RecordedSource recorded)
      : source(std::move(recorded)), last_attempt_done(executor), settled(executor) {}

  // Only the first move away from kNone wins.
  bool MoveEnd(int to) {
    if (end_state != kNone) return false;
    end_state = to;
    return true;
  }
  bool IsLeaving() const { return attempt_ended || finishing || leaving; }

  RecordedSource source;
  Completion<Done> last_attempt_done;
  Completion<Done> settled;
  int end_state = kNone;
  // This daemon posts the session end when the terminal process exits.
  bool owns_session_end = true;
  bool ending_session = false;
  bool started = false;
  bool restored = false;
  bool attempt_ended = false;
  bool finishing = false;
  // The session was disabled: nothing of it is recorded again.
  bool leaving = false;
  bool drained_cleanly = false;
  // The recording ended itself on the transcript's "session.shutdown".
  bool ended_on_shutdown = false;
};

class TrackedSources {
 public:
  using Entry = std::shared_ptr<TrackedSource>;

  static constexpr int kClaimTries = 4;
  static constexpr std::chrono::milliseconds kClaimRetry{50};

  // `roots` and `time` outlive the object.
  TrackedSources(boost::asio::any_io_executor executor, std::string daemon_name, ConfigRoot config_root,
                 const std::string& state_directory, const TranscriptRoots& roots, const Clock& time,
                 AtomicWriteCalls& writes, Logger logger);

  Entry Find(const std::string& key) const;
  bool IsCurrent(const Entry& entry) const;
  // Every entry, in key order, as they are now.
  std::vector<Entry> Snapshot() const;
  // The person disabled the source's session.
  bool IsDisabled(const RecordedSource& source) const;
  // Its ids name plain files, and (`check_path`) its transcript is one a
  // recorder may read.
  bool Acceptable(const RecordedSource& source, bool check_path) const;

  Entry Track(RecordedSource source);
  // Drops the entry, its claim and its listing, and settles it.
  void Forget(const Entry& entry);
  // Drops the entry and its listing only (its claim is gone already).
  void Drop(const Entry& entry);

  // Tries the claim a few times while it is contended; the entry once taken
  // and listed.
  boost::asio::awaitable<Entry> TakeAsync(RecordedSource source, CancelToken cancel);
  // One try under the spawn lock; also whether this daemon held it before.
  boost::asio::awaitable<std::pair<ClaimOutcome, bool>> TakeOnceAsync(const RecordedSource& source);
  boost::asio::awaitable<void> LetGoOfOwnClaimAsync(std::string key, CancelToken cancel);

  KeyedAsyncGate& Gate() { return gate_; }
  RecorderClaims& Claims() { return claims_; }
  const RecorderClaims& Claims() const { return claims_; }
  RecordedSourceList& List() { return list_; }
  const WatcherPaths& Paths() const { return paths_; }

 private:
  void LogFailure(const std::string& key, const std::string& what) const;

  boost::asio::any_io_executor executor_;
  std::string daemon_name_;
  ConfigRoot config_root_;
  const TranscriptRoots& roots_;
  const Clock& time_;
  Logger logger_;
  WatcherPaths paths_;
  RecorderClaims claims_;
  RecordedSourceList list_;
  KeyedAsyncGate gate_;
  std::map<std::string, Entry> entries_;
};

}  // namespace drav
