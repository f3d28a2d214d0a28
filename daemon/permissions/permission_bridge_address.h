#pragma once

// Where the hosted agents' hooks reach the daemon (the local permission
// bridge's base URL), and the capabilities it hands unattended reviewers.

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "daemon/permissions/reviewer_grants.h"

namespace drav {

class IPermissionBridgeAddress {
 public:
  static constexpr std::string_view kNotStarted = "LocalPermissionBridge not started";

  virtual ~IPermissionBridgeAddress() = default;
  virtual std::optional<std::string> BaseUrl() const = 0;
  // The base URL whose token stands for `agent_id` alone
  // ("http://127.0.0.1:<port>/<token>"): a hook request under it is that
  // agent's, whatever its body names. A new one replaces the agent's
  // earlier token. None while the bridge does not listen.
  virtual std::optional<std::string> AgentBaseUrl(const std::string& agent_id) = 0;
  // A reviewer's capability URL ("http://127.0.0.1:<port>/<token>"); fails
  // with kNotStarted while the bridge does not listen.
  virtual Result<std::string> RegisterReviewerToken(ReviewerGrant grant) = 0;
  // Ignores an unknown or malformed URL or token.
  virtual void RevokeReviewerToken(std::string_view url_or_token) = 0;
  // Makes `context` the registered reviewer's review context; answers the
  // one it replaced. Fails for a token that is not registered (any more).
  virtual Result<std::optional<ReviewContextGeneration>> PublishReviewerContext(std::string_view url_or_token,
                                                                               ReviewContextGeneration context) = 0;
};

}  // namespace drav
