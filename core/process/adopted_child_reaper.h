#pragma once

// The sweep that reaps the orphans this process adopted as a child
// subreaper once they exit (ReparentedChildren::ReapExited). Runs ended by
// ProcessRunner reap their own killed orphans at once; this catches the
// rest, such as the orphans of a long-lived agent, so that none stays a
// zombie for long. Loop-only.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"

namespace drav {

// Completes once none of `killed` (pid, start token) carries its token any
// more (gone, or a zombie), or at `end` on `clock`; answers which.
boost::asio::awaitable<bool> AwaitProcessesEnded(std::vector<std::pair<pid_t, std::string>> killed, const Clock& clock,
                                                 Clock::SteadyTime end);

// Kills the adopted orphans that carry `mark` with their trees
// (ReparentedChildren::KillMarked), sweeping again every kEndPollInterval
// on `clock`, the exited reaped between sweeps, while a sweep left some
// that could not be told yet, until `end`; answers those killed (pid, start
// token).
boost::asio::awaitable<std::vector<std::pair<pid_t, std::string>>> KillMarkedOrphansAsync(std::string mark,
                                                                                          const Clock& clock,
                                                                                          Clock::SteadyTime end);

// Kills the adopted orphans that carry `mark` (KillMarkedOrphansAsync),
// waits up to `window` on `clock` for their end and reaps them. False when
// one outlived the window.
boost::asio::awaitable<bool> EndMarkedOrphansAsync(std::string mark, const Clock& clock,
                                                   std::chrono::milliseconds window);

class AdoptedChildReaper {
 public:
  static constexpr std::chrono::seconds kSweepInterval{5};
  // How often AwaitProcessesEnded looks.
  static constexpr std::chrono::milliseconds kEndPollInterval{20};

  explicit AdoptedChildReaper(const Clock& clock) : clock_(clock) {}

  // Sweeps every kSweepInterval until `stopping` is cancelled; ends at once
  // when this process is not a child subreaper, so it never wakes the loop
  // for nothing.
  boost::asio::awaitable<void> RunAsync(CancelToken stopping) const;

 private:
  const Clock& clock_;
};

}  // namespace drav
