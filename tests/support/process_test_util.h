#pragma once

// Small waits shared by the process tests: conditions polled until a
// deadline, never a fixed sleep.

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/process/proc_stat.h"
#include "core/process/process_start_token.h"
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

}  // namespace drav::testing_support
