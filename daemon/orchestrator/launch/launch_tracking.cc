/*
 * Tracks launches by agent id so that they can be looked up and cancelled while they run. Each
 * launch carries an action that takes it out of the table. Dispose runs that action once and only
 * then settles the completion, so whoever waits for it finds the launch already gone from the
 * table.
 */
#include "daemon/orchestrator/launch/launch_tracking.h"

#include <algorithm>
#include <utility>

namespace drav {

CancellableLaunch::CancellableLaunch(boost::asio::any_io_executor executor, LaunchKind kind,
                                     std::function<void()> unregister)
    : kind_(kind), settled_(std::move(executor)), unregister_(std::move(unregister)) {}

void CancellableLaunch::Cancel() {
  if (!disposed_.load()) cancellation_.Cancel();
}

bool CancellableLaunch::TryStart() {
  // The start is recorded even when the launch was already cancelled and the answer is false.
  started_.exchange(1);
  return !IsCancelled();
}

bool CancellableLaunch::Abandon() { return finished_.exchange(1) == 0; }

void CancellableLaunch::Dispose() {
  if (disposed_.exchange(true)) return;
  std::function<void()> unregister = std::exchange(unregister_, nullptr);
  if (unregister) unregister();
  finished_.exchange(1);
  settled_.TrySet(Done{});
}

std::shared_ptr<CancellableLaunch> CancellableLaunchTable::Track(const std::string& agent_id, LaunchKind kind) {
  // The unregister action names the launch by address and holds the table
  // weakly: the table may go before a launch it lent out is disposed.
  std::weak_ptr<LaunchMap> weak = launches_;
  // The address is known only once the launch exists, so the action reads it through this shared
  // cell, filled in below. Capturing the shared launch itself would form a cycle.
  auto self = std::make_shared<const CancellableLaunch*>(nullptr);
  auto launch = std::make_shared<CancellableLaunch>(executor_, kind, [weak, agent_id, self]() {
    auto map = weak.lock();
    if (!map) return;
    auto found = map->find(agent_id);
    if (found == map->end()) return;
    std::erase_if(found->second, [&](const auto& entry) { return entry.get() == *self; });
    if (found->second.empty()) map->erase(found);
  });
  *self = launch.get();
  (*launches_)[agent_id].push_back(launch);
  return launch;
}

std::vector<std::shared_ptr<CancellableLaunch>> CancellableLaunchTable::For(const std::string& agent_id) const {
  auto found = launches_->find(agent_id);
  if (found == launches_->end()) return {};
  // This is a copy, so disposing one of these launches cannot disturb a caller's loop over them.
  return found->second;
}

}  // namespace drav
