/*
 * Answers each call with an empty optional, so that the policy has nothing to say about it.
 */
#include "core/policy/hosted_policy_seam.h"

namespace drav {

boost::asio::awaitable<Result<std::optional<ClaudeHostedPolicyResult>>> NoHostedPolicySeam::EvaluateAsync(
    ClaudeHostedPermissionCall, const PolicySnapshot&, PermissionRefusalLedger&, bool, CancelToken) {
  co_return std::optional<ClaudeHostedPolicyResult>();
}

}  // namespace drav
