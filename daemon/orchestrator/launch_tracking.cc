#include "daemon/orchestrator/launch_tracking.h"

#include <algorithm>
#include <utility>

namespace drav {

CancellableLaunch::CancellableLaunch(boost::asio::any_io_executor executor, LaunchKind kind,
                                     std::weak_ptr<CancellableLaunchMap> table, std::string agent_id)
    : kind_(kind), settled_(std::move(executor)), table_(std::move(table)), agent_id_(std::move(agent_id)) {}

void CancellableLaunch::Cancel() {
  if (!disposed_.load()) cancellation_.Cancel();
}

bool CancellableLaunch::TryStart() {
  started_.exchange(1);
  return !IsCancelled();
}

bool CancellableLaunch::Abandon() { return finished_.exchange(1) == 0; }

void CancellableLaunch::Dispose() {
  if (disposed_.exchange(true)) return;
  // The table's entry may be the last owner of this launch: it is kept until
  // the launch has settled.
  std::shared_ptr<CancellableLaunch> entry;
  if (std::shared_ptr<CancellableLaunchMap> map = std::exchange(table_, {}).lock()) {
    auto found = map->find(agent_id_);
    if (found != map->end()) {
      auto mine = std::find_if(found->second.begin(), found->second.end(),
                               [this](const auto& listed) { return listed.get() == this; });
      if (mine != found->second.end()) {
        entry = std::move(*mine);
        found->second.erase(mine);
      }
      if (found->second.empty()) map->erase(found);
    }
  }
  finished_.exchange(1);
  settled_.TrySet(Done{});
}

std::shared_ptr<CancellableLaunch> CancellableLaunchTable::Track(const std::string& agent_id, LaunchKind kind) {
  auto launch = std::make_shared<CancellableLaunch>(executor_, kind, launches_, agent_id);
  (*launches_)[agent_id].push_back(launch);
  return launch;
}

std::vector<std::shared_ptr<CancellableLaunch>> CancellableLaunchTable::For(const std::string& agent_id) const {
  auto found = launches_->find(agent_id);
  if (found == launches_->end()) return {};
  return found->second;
}

}  // namespace drav
