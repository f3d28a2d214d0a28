#include "core/http/hub_retry_policy.h"

#include <algorithm>

namespace drav {

std::vector<std::chrono::milliseconds> HubRetryPolicy::DefaultLadder() {
  return {kDefaultLadder.begin(), kDefaultLadder.end()};
}

HubRetryPolicy::HubRetryPolicy(StopPredicate stop, std::optional<RetryLadder> ladder)
    : stop_(std::move(stop)), ladder_(ladder ? std::vector{ladder->first} : DefaultLadder()) {
  if (ladder) ladder_.insert(ladder_.end(), ladder->then.begin(), ladder->then.end());
}

std::optional<std::chrono::milliseconds> HubRetryPolicy::NextRetryDelay(const RetryContext& context) const {
  if (context.retry_reason && stop_ && stop_(*context.retry_reason)) return std::nullopt;
  return Delay(context.previous_retry_count);
}

std::chrono::milliseconds HubRetryPolicy::Delay(int64_t previous_retry_count) const {
  const auto last = static_cast<int64_t>(ladder_.size()) - 1;
  return ladder_[static_cast<size_t>(std::clamp<int64_t>(previous_retry_count, 0, last))];
}

}  // namespace drav
