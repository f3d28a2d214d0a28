#pragma once

// Process trees read from /proc, and kills that never hit a stranger: every
// operation that signals a pid first checks its start token.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fs/unique_fd.h"

namespace drav {

class ProcessTree {
 public:
  // Descendants() stops after this many pids have been seen.
  static constexpr size_t kMaxDescendants = 4096;
  // Passes of listing and killing children before the root is killed, so that
  // children forked meanwhile are caught.
  static constexpr int kKillPasses = 4;

  // The pids whose parent is `pid` (zombies included); empty when unknown.
  static std::vector<pid_t> Children(pid_t pid);

  // (pid, start token) of every live descendant, breadth first; empty unless
  // `pid` still carries `token`, before and after the walk.
  static std::vector<std::pair<pid_t, std::string>> Descendants(pid_t pid, std::string_view token);

  // Kills the process and all its descendants with SIGKILL, children first.
  // Non-positive pids, our own pid and token mismatches are ignored; nothing
  // is reported.
  static void Kill(pid_t pid);
  static void Kill(pid_t pid, std::string_view token);

  // True only when `pid` is positive and still carries `token`.
  static bool Matches(pid_t pid, std::string_view token);

  // Sends `signal` to `pid` only while it still carries `token`. The process
  // is pinned through a pidfd before the token is checked, so one that ends
  // and hands its pid on between the check and the signal is never reached
  // (without pidfds the check comes just before the signal). Whether it was
  // sent.
  static bool SignalIfSame(pid_t pid, std::string_view token, int signal);
  // Sends `signal` through a pidfd, which names one process for good: once
  // that process has been reaped nothing is sent, whoever has its pid now.
  static bool Signal(const UniqueFd& pidfd, int signal);
};

}  // namespace drav
