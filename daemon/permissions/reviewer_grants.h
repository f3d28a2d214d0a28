#pragma once

// The capabilities of unattended reviewer agents on the loopback bridge:
// each reviewer gets a token of its own ("http://127.0.0.1:<port>/<token>")
// that lets it read its review context, relay its flow result and flow
// messages to the server, and have its permission requests decided by the
// reviewer rules. Grants are kept under the SHA-256 of their token, so no
// lookup compares a secret; a revoked token finds nothing (404 on every
// route). Nothing is persisted. Loop-only.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/logging/log.h"
#include "core/policy/permission_refusal_ledger.h"
#include "daemon/permissions/permission_hooks.h"

namespace drav {

// One generation of a reviewer's review context.
struct ReviewContextGeneration {
  std::string id;
  std::string storage_path;
  std::string json_utf8;
  bool operator==(const ReviewContextGeneration&) const = default;
};

// What a reviewer's use of its token tells its agent.
class IReviewerActivity {
 public:
  virtual ~IReviewerActivity() = default;
  virtual void Advance() = 0;
};

// The server's reply to a relayed flow submission.
struct FlowRelayReply {
  int status = 200;
  std::string body;
  bool operator==(const FlowRelayReply&) const = default;
};

// Sends a reviewer's flow submission to the server.
class IFlowSubmitForwarder {
 public:
  virtual ~IFlowSubmitForwarder() = default;
  // `server_path` is "/api/flows/reviewer/result" or
  // "/api/flows/participant/message"; the body is relayed as it came.
  virtual boost::asio::awaitable<Result<FlowRelayReply>> ForwardAsync(std::string server_path, std::string body,
                                                                      CancelToken cancel) = 0;
};

struct ReviewerGrant {
  std::vector<std::string> allowlist_servers;
  std::optional<ReviewContextGeneration> review_context;
  // None: the reviewer's use is not tracked.
  std::shared_ptr<IReviewerActivity> activity;
  std::optional<AttributedAgent> agent;
  // None: the reviewer is in no review flow (its relays get 404).
  std::shared_ptr<IFlowSubmitForwarder> forwarder;
  std::shared_ptr<PermissionRefusalLedger> refusals = std::make_shared<PermissionRefusalLedger>();
};

class ReviewerGrants {
 public:
  static constexpr size_t kTokenLength = 32;
  // A warning each time the count of tokens ever handed out (with the
  // bridge's own) reaches a multiple of this.
  static constexpr size_t kPrefixWarningStep = 1024;

  static constexpr LogMessage kLogReviewerPrefixHighWater{
      1180344150, LogLevel::kWarning, "LogReviewerPrefixHighWater",
      "Local permission bridge has {PrefixCount} listener prefixes; revoked reviewer prefixes are retained until the "
      "daemon stops"};

  explicit ReviewerGrants(Logger logger) : logger_(std::move(logger)) {}

  // A fresh token, different from `own_token` and every live one, under
  // which `grant` is kept.
  std::string Register(const std::string& own_token, ReviewerGrant grant);
  // Ignores a token that is unknown, revoked or not a token at all.
  void Revoke(std::string_view url_or_token);
  // Replaces the grant's review context; the one it had.
  Result<std::optional<ReviewContextGeneration>> Publish(std::string_view url_or_token,
                                                         ReviewContextGeneration context);
  // The live grant of `token`; none for any other text.
  std::shared_ptr<const ReviewerGrant> Find(std::string_view token) const;
  // Whether `grant` is still the one kept under `token`.
  bool IsLive(std::string_view token, const std::shared_ptr<const ReviewerGrant>& grant) const;

  // The token of a capability URL or of a bare token: the path without
  // its "/" at both ends. None for blank input.
  static std::optional<std::string> ExtractToken(std::string_view url_or_token);

  // A tool of the result-channel server ("mcp__drav_flow_result__...", or
  // the bare reserved name), which a reviewer may always call.
  static bool IsReservedChannelTool(std::string_view tool_name);
  // A tool the reviewer's allowlisted servers offer as safe to call
  // unattended. Server ids compare with case, "-" and "_" alike.
  static bool IsReviewerToolAllowed(std::string_view vendor, std::string_view tool_name,
                                    const std::vector<std::string>& allowlist);

 private:
  Logger logger_;
  // By the SHA-256 of the token.
  std::map<std::string, std::shared_ptr<const ReviewerGrant>, std::less<>> grants_;
  size_t prefixes_ = 1;
};

}  // namespace drav
