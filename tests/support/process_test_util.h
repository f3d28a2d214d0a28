#pragma once

// Small waits shared by the process tests: conditions polled until a
// deadline, never a fixed sleep.

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/process/proc_stat.h"
#include "core/process/process_start_token.h"
#include "core/process/process_tree.h"
#include "tests/support/wait_until.h"

namespace drav::testing_support {

inline constexpr std::chrono::seconds kProcessTestDeadline{20};

// Polls `condition` through the one WaitUntil, running `io`'s ready
// handlers before each look when given.
inline bool WaitFor(const std::function<bool()>& condition, boost::asio::io_context* io = nullptr) {
  return WaitUntil(
      [&] {
        if (io != nullptr) {
          io->restart();
          io->poll();
        }
        return condition();
      },
      kProcessTestDeadline);
}

// Neither running nor a zombie.
inline bool IsGone(pid_t pid) { return !ProcessStartToken::ForPid(pid).has_value(); }

// No process at all, not even an unreaped zombie.
inline bool IsReaped(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// The zombies among `parent`'s children, from the process table.
inline std::vector<pid_t> ZombieChildren(pid_t parent) {
  std::vector<pid_t> zombies;
  for (pid_t pid : ListProcessIds()) {
    const std::optional<ProcStat> stat = ReadProcStat(pid);
    if (stat && stat->parent_pid == parent && stat->state == 'Z') zombies.push_back(pid);
  }
  return zombies;
}

// Shell text that leaves `sleep 300` in a session of its own, with `env` (a
// VAR=value prefix, or empty) in its environment, and writes its pid to
// `pid_file` only once the sleep is there. Until its exec, a child carries
// the script's own environment, run mark and process group, so a script
// that exited before it got that far would leave a process that the end of
// its own run rightly ends as its own.
inline std::string LeaveSleepInOwnSessionScript(const std::string& pid_file, const std::string& env = "") {
  const std::string fifo = pid_file + ".fifo";
  const std::string next = pid_file + ".next";
  return "mkfifo '" + fifo + "' && { (" + env + (env.empty() ? "" : " ") +
         "setsid sh -c 'echo $$ > \"$0\"; exec sleep 300' '" + fifo + "' </dev/null >/dev/null 2>&1 &); read pid < '" +
         fifo + "'; rm -f '" + fifo + "'; echo \"$pid\" > '" + next + "'; mv '" + next + "' '" + pid_file + "'; }";
}

// For `pid`, a process `parent` adopted and should have left running: kills
// it and answers what was wrong, empty when it ran as `parent`'s child and
// `parent` reaped it once it ended and has no zombie child left.
inline std::string KillAdoptedOrphan(pid_t pid, pid_t parent, std::chrono::milliseconds limit) {
  // The parent may reap it at any moment: the kill goes to this incarnation only.
  const std::optional<std::string> token = ProcessStartToken::ForPid(pid);
  const std::optional<ProcStat> stat = ReadProcStat(pid);
  if (!token || !stat || stat->IsGone()) return "it is not running";
  if (stat->parent_pid != parent) return "its parent is " + std::to_string(stat->parent_pid);
  if (!ProcessTree::SignalIfSame(pid, *token, SIGKILL)) return "it cannot be killed";
  if (!WaitUntil([&] { return IsReaped(pid); }, limit)) return "it was not reaped once it ended";
  if (!WaitUntil([&] { return ZombieChildren(parent).empty(); }, limit)) return "zombie children are left";
  return "";
}

// For `pid`, an orphan `parent` adopted that should end with the run that
// left it: answers what was wrong, empty when it was killed and reaped
// within `limit` and `parent` has no zombie child left. One still running
// then is killed (while it is the same process).
inline std::string EndedAdoptedOrphan(pid_t pid, pid_t parent, std::chrono::milliseconds limit) {
  const std::optional<std::string> token = ProcessStartToken::ForPid(pid);
  if (!WaitUntil([&] { return IsReaped(pid); }, limit)) {
    if (token) ProcessTree::SignalIfSame(pid, *token, SIGKILL);
    return "it was not killed and reaped";
  }
  if (!WaitUntil([&] { return ZombieChildren(parent).empty(); }, limit)) return "zombie children are left";
  return "";
}

}  // namespace drav::testing_support
