#pragma once

// Whether a session's watcher process still runs, and the spawn lock under
// which only one process at a time decides about (and starts) a session's
// watcher. Answers lean to safety: a pid file that exists but cannot be read
// counts as a live watcher; a process whose state cannot be looked up is not
// gone.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/base/error.h"
#include "core/fs/unique_fd.h"
#include "core/recording/watcher_paths.h"

namespace drav {

struct WatcherLiveness {
  // The session's pid file names a process (first line: pid; second line, if
  // any: its start token) that is not gone. A missing file: false.
  static bool PidAlive(const WatcherPaths& paths, std::string_view session_id);
  // The process of `pid` no longer runs, or (with a start token) the pid now
  // belongs to another process.
  static bool IsGone(int pid, std::string_view start_token);

  // The session's spawn lock, taken at once or not at all (another process
  // holds it, or the id names no plain file): none then.
  static std::optional<UniqueFd> TrySpawnLock(const WatcherPaths& paths, std::string_view session_id);

  // A spawn lock file that can hold no lock (a directory, a link, a file
  // this user cannot open) is moved aside (MoveAside), its bytes kept, so
  // that the next try makes a fresh one: the new path, or the error of
  // moving it. None when the lock file is missing or sound.
  static std::optional<Result<std::string>> SetAsideDamagedSpawnLock(const WatcherPaths& paths,
                                                                     std::string_view session_id,
                                                                     std::chrono::system_clock::time_point now);

  // Runs `action` (an awaitable) while holding the session's spawn lock and
  // answers true; answers false without running it when the lock is busy.
  // The lock is released when the action ends, also by an exception.
  template <typename Action>
  static boost::asio::awaitable<bool> WithSpawnLock(const WatcherPaths& paths, std::string_view session_id,
                                                    Action action) {
    std::optional<UniqueFd> lock = TrySpawnLock(paths, session_id);
    if (!lock) co_return false;
    co_await action();
    co_return true;
  }
};

}  // namespace drav
