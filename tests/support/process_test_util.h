#pragma once

// Small waits shared by the process tests: conditions polled until a
// deadline, never a fixed sleep.

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "core/process/process_start_token.h"

namespace drav::testing_support {

inline constexpr std::chrono::seconds kProcessTestDeadline{20};

// Polls `condition`, running `io` meanwhile when given.
inline bool WaitFor(const std::function<bool()>& condition, boost::asio::io_context* io = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + kProcessTestDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (io != nullptr) {
      io->restart();
      io->run_for(std::chrono::milliseconds(5));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return true;
}

// Neither running nor a zombie.
inline bool IsGone(pid_t pid) { return !ProcessStartToken::ForPid(pid).has_value(); }

// No process at all, not even an unreaped zombie.
inline bool IsReaped(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace drav::testing_support
