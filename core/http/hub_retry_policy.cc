#include "core/http/hub_retry_policy.h"

#include <algorithm>

namespace drav {

std::vector<std::chrono::milliseconds> HubRetryPolicy::DefaultLadder() {
  using std::chrono::seconds;
  return {seconds(1), seconds(2), seconds(5), seconds(10), seconds(30)};
}

HubRetryPolicy::HubRetryPolicy(StopPredicate stop, std::optional<std::vector<std::chrono::milliseconds>> ladder)
    : stop_(std::move(stop)), ladder_(ladder ? std::move(*ladder) : DefaultLadder()) {
  if (ladder_.empty()) throw std::invalid_argument("A ladder needs at least one step. (Parameter 'ladder')");
}

std::optional<std::chrono::milliseconds> HubRetryPolicy::NextRetryDelay(const RetryContext& context) const {
  if (context.failure && stop_ && stop_(*context.failure)) return std::nullopt;
  return Delay(context.previous_retry_count);
}

std::chrono::milliseconds HubRetryPolicy::Delay(long long previous_retry_count) const {
  auto last = static_cast<long long>(ladder_.size()) - 1;
  return ladder_[static_cast<size_t>(std::clamp(previous_retry_count, 0LL, last))];
}

}  // namespace drav
