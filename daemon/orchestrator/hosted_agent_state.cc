/*
 * Tells the followers of a registration in the order they were added, going through a copy so that
 * a change to the list cannot upset the iteration.
 */
#include "daemon/orchestrator/hosted_agent_state.h"

#include <algorithm>

namespace drav {

void RegistrationFollowers::Unfollow(IRegistrationFollower& follower) { std::erase(followers_, &follower); }

boost::asio::awaitable<void> RegistrationFollowers::ReRegisterAgentsAsync() {
  // A follower that leaves meanwhile is not told.
  const std::vector<IRegistrationFollower*> followers = followers_;
  for (IRegistrationFollower* follower : followers) {
    // While an earlier follower was awaited this one may have left, and its pointer may no longer
    // be used.
    if (std::find(followers_.begin(), followers_.end(), follower) == followers_.end()) continue;
    co_await follower->ReRegisterAgentsAsync();
  }
}

void RegistrationFollowers::AfterRegistration() {
  const std::vector<IRegistrationFollower*> followers = followers_;
  for (IRegistrationFollower* follower : followers) follower->AfterRegistration();
}

}  // namespace drav
