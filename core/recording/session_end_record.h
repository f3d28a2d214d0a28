#pragma once

// The session-end record: one file per session and recorded process
// incarnation in the watcher directory, by which the processes that may end
// a session (daemons, watchers) agree which one posts the session end, and
// remember that it was posted. Named "<canonical id>.<pid>-<first 16 hex of
// sha256(start token)>.session-end"; two lines without a final line feed:
// the state ("claimed", "posted", "settled") and the time of the change
// (2026-03-04T05:06:07.0000000+00:00). A record that cannot be kept never
// blocks a session end: claiming fails open.

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/fs/atomic_write.h"
#include "core/process/process_start_token.h"
#include "core/recording/watcher_paths.h"

namespace drav {

enum class SessionEndClaim { kClaimed = 0, kFinished = 1, kHeld = 2 };

struct SessionEndState {
  std::optional<std::string> state;
  std::optional<std::chrono::system_clock::time_point> time;

  bool operator==(const SessionEndState&) const = default;
};

struct SessionEndRecord {
  static constexpr std::chrono::seconds kHeldFor{30};
  static constexpr std::chrono::hours kPruneAfter{24 * 30};

  // None for an id or incarnation that names no plain file name.
  static std::optional<std::string> PathOf(const WatcherPaths& paths, std::string_view session_id,
                                           const ProcessIncarnation& incarnation);
  // A record is replaced through `writes`. MarkPosted and Settle answer
  // whether the record now says so.
  static SessionEndClaim TryClaim(AtomicWriteCalls& writes, const WatcherPaths& paths, std::string_view session_id,
                                  const ProcessIncarnation& incarnation, std::chrono::system_clock::time_point now);
  static bool MarkPosted(AtomicWriteCalls& writes, const WatcherPaths& paths, std::string_view session_id,
                         const ProcessIncarnation& incarnation, std::chrono::system_clock::time_point now);
  static bool Settle(AtomicWriteCalls& writes, const WatcherPaths& paths, std::string_view session_id,
                     const ProcessIncarnation& incarnation, std::chrono::system_clock::time_point now);
  static bool IsSettled(const WatcherPaths& paths, std::string_view session_id, const ProcessIncarnation& incarnation);
  static SessionEndState Read(const std::string& path);
  static SessionEndClaim TakeOverIfStale(AtomicWriteCalls& writes, const std::string& path,
                                         std::chrono::system_clock::time_point now);
  static std::string Encode(std::string_view state, std::chrono::system_clock::time_point now);
  // The record's state and time from its text.
  static SessionEndState Parse(std::string_view text);
  // Deletes records older than 30 days, but those of live sessions.
  static void Prune(const WatcherPaths& paths, std::chrono::system_clock::time_point now,
                    const std::set<std::string>& live_session_ids);
};

}  // namespace drav
