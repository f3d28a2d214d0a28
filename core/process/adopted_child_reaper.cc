/*
 * Kills, waits for and reaps orphans this process has adopted, either on demand for those carrying
 * a mark or in a slow periodic sweep. EndMarkedOrphansAsync passes the kill list of
 * KillMarkedOrphansAsync to AwaitProcessesEnded under one deadline and then reaps; RunAsync loops
 * on its own until it is cancelled.
 */
#include "core/process/adopted_child_reaper.h"

#include <algorithm>
#include <iterator>

#include "core/process/process_tree.h"
#include "core/process/reparented_children.h"

namespace drav {

boost::asio::awaitable<bool> AwaitProcessesEnded(std::vector<std::pair<pid_t, std::string>> killed, const Clock& clock,
                                                 Clock::SteadyTime end) {
  for (const auto& [pid, token] : killed) {
    // The token is compared along with the pid, so a pid reused by another process counts as
    // ended. The check comes before the deadline, so processes already gone still answer true
    // after `end`.
    while (ProcessTree::Matches(pid, token)) {
      if (clock.SteadyNow() >= end || !co_await clock.Wait(AdoptedChildReaper::kEndPollInterval)) co_return false;
    }
  }
  co_return true;
}

boost::asio::awaitable<std::vector<std::pair<pid_t, std::string>>> KillMarkedOrphansAsync(std::string mark,
                                                                                          const Clock& clock,
                                                                                          Clock::SteadyTime end) {
  std::vector<std::pair<pid_t, std::string>> killed;
  ReparentedChildren::EmptyEnvironments seen_empty;
  for (;;) {
    ReparentedChildren::MarkedSweep sweep = ReparentedChildren::KillMarked(mark, seen_empty);
    std::move(sweep.killed.begin(), sweep.killed.end(), std::back_inserter(killed));
    if (sweep.unsettled == 0) break;
    // Reaped, an exited one is not listed again, and what it left is.
    ReparentedChildren::ReapExited();
    // Running out of time is not an error: the processes killed so far are still answered.
    if (clock.SteadyNow() >= end || !co_await clock.Wait(AdoptedChildReaper::kEndPollInterval)) break;
  }
  co_return killed;
}

boost::asio::awaitable<bool> EndMarkedOrphansAsync(std::string mark, const Clock& clock,
                                                   std::chrono::milliseconds window) {
  // Both phases share this deadline: with a window of 1000 ms, 300 ms spent sweeping leaves 700 ms
  // for the wait.
  const Clock::SteadyTime end = clock.SteadyNow() + window;
  const bool ended =
      co_await AwaitProcessesEnded(co_await KillMarkedOrphansAsync(std::move(mark), clock, end), clock, end);
  ReparentedChildren::ReapExited();
  co_return ended;
}

boost::asio::awaitable<void> AdoptedChildReaper::RunAsync(CancelToken stopping) const {
  if (!ReparentedChildren::Adopting()) co_return;
  while (!stopping.IsCancelled()) {
    ReparentedChildren::ReapExited();
    if (!co_await clock_.Wait(kSweepInterval, stopping)) break;
  }
}

}  // namespace drav
