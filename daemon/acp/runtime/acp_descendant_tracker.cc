/*
 * Samples the process tree below a running child into the incarnation's descendants list, then
 * kills from that list and polls until the processes are gone. Start spawns the sampling loop,
 * StopAsync cancels it and waits for its end, and ReapAsync works on whatever the list holds by
 * then, so stopping first gives it the final sample. ReapOrphansAsync does not use the list: it
 * finds processes by the child's mark.
 */
#include "daemon/acp/runtime/acp_descendant_tracker.h"

#include <algorithm>

#include "core/process/adopted_child_reaper.h"
#include "daemon/acp/runtime/acp_runtime_internal.h"

namespace drav {

using acp_runtime_detail::Hold;

void AcpDescendantTracker::Start(const std::shared_ptr<AcpIncarnation>& incarnation, CancelToken cancel) {
  const std::optional<AcpReconnectSupport>& support = state_.options.reconnect;
  // An already set tracking_cancel makes a second Start a no-op; nothing here resets it, even
  // after StopAsync.
  if (!support || !support->process_tree || incarnation->tracking_cancel) return;
  incarnation->tracking_cancel.emplace(CancelSource::LinkedTo(cancel));
  incarnation->tracking_done = std::make_shared<Event>(state_.executor);
  Spawn(state_.executor, "acp descendant tracker",
        Hold(state_.owner.lock(), TrackAsync(incarnation, incarnation->tracking_cancel->Token()),
             incarnation->tracking_done));
}

void AcpDescendantTracker::Merge(AcpIncarnation& incarnation) {
  // Dereferenced unchecked: Start spawns the loop only when the support is present.
  const AcpReconnectSupport& support = *state_.options.reconnect;
  const pid_t pid = incarnation.child->Pid();
  if (!support.process_tree || pid <= 0) return;
  std::vector<std::pair<pid_t, std::string>> found = (*support.process_tree)->Descendants(pid);
  if (found.empty()) return;
  std::vector<std::pair<pid_t, std::string>> merged = incarnation.descendants;
  for (auto& entry : found) {
    // Entries are only added, so a process that has since left the tree stays killable. Pid and
    // token are compared together: a reused pid with a new token becomes a second entry.
    if (std::find(merged.begin(), merged.end(), entry) == merged.end()) merged.push_back(std::move(entry));
  }
  incarnation.descendants = std::move(merged);
}

boost::asio::awaitable<void> AcpDescendantTracker::TrackAsync(std::shared_ptr<AcpIncarnation> incarnation,
                                                              CancelToken cancel) {
  const Clock& clock = state_.options.reconnect->clock;
  try {
    while (!incarnation->child->HasExited()) {
      Merge(*incarnation);
      // The shutdown ends tracking too.
      if (cancel.IsCancelled() || state_.shutdown.IsCancelled() || !co_await clock.Wait(kTrackingInterval, cancel)) {
        // One last sample catches what started since the previous one, such as a process begun 30
        // ms into a wait cancelled at 40 ms.
        Merge(*incarnation);
        break;
      }
    }
  } catch (const std::exception&) {
    incarnation->tracking_failed = true;
  }
}

boost::asio::awaitable<void> AcpDescendantTracker::StopAsync(std::shared_ptr<AcpIncarnation> incarnation) {
  if (!incarnation || !incarnation->tracking_cancel) co_return;
  incarnation->tracking_cancel->Cancel();
  co_await incarnation->tracking_done->Wait();
}

boost::asio::awaitable<bool> AcpDescendantTracker::ReapAsync(std::shared_ptr<AcpIncarnation> incarnation) {
  if (!state_.options.reconnect) co_return true;
  const AcpReconnectSupport& support = *state_.options.reconnect;
  // Copied because the waits below suspend, and the list could change meanwhile.
  const std::vector<std::pair<pid_t, std::string>> known = incarnation->descendants;
  if (!support.process_tree) co_return true;
  for (const auto& [pid, token] : known) (*support.process_tree)->Kill(pid, token);
  // The deadline runs on the injected monotonic clock.
  const Clock::SteadyTime deadline = support.clock.get().SteadyNow() + support.terminate_window;
  auto any_alive = [&] {
    for (const auto& [pid, token] : known) {
      if ((*support.process_tree)->IsAlive(pid, token)) return true;
    }
    return false;
  };
  while (any_alive()) {
    // Checked after any_alive, so processes already gone count as success even with the window
    // used up.
    if (support.clock.get().SteadyNow() >= deadline) co_return false;
    co_await support.clock.get().Wait(kTrackingInterval);
  }
  // After failed sampling the list may be incomplete, so an empty result proves nothing.
  co_return !incarnation->tracking_failed;
}

boost::asio::awaitable<bool> AcpDescendantTracker::ReapOrphansAsync(std::shared_ptr<AcpIncarnation> incarnation) {
  if (!incarnation || !incarnation->child) co_return true;
  // Its children are handed to us when it exits.
  (void)co_await incarnation->child->WaitForExitAsync(std::chrono::nanoseconds(kOrphanWait));
  // Runs even if the child has not exited in time; the two waits can add up to about 10 seconds.
  co_return co_await EndMarkedOrphansAsync(incarnation->child->Child()->Mark(), state_.clock, kOrphanWait);
}

}  // namespace drav
