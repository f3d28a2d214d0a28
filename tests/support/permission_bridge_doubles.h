/*
 * Stands in for the permission server, the policy seam, the decision event queue and the bridge
 * address, so that a test can drive a permission request without a daemon. A request starts with a
 * begin, which yields a server id, and then waits on that id in the pending registry until the
 * test resolves it there. Answering or settling through the server only writes to its call log and
 * returns a preset outcome, so it never wakes a waiter. The other doubles record what they are
 * handed or give fixed answers. Nothing here takes a lock.
 */
#pragma once

// Doubles of the loopback bridge's collaborators: a server whose request
// ids and begin failures are scripted and whose decisions the test resolves
// through the real pending registry, a seam whose answers are scripted, and
// a queue of the policy decision events. Loop-only.

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/policy/hosted_policy_seam.h"
#include "daemon/permissions/hook_permission_requests.h"
#include "daemon/permissions/permission_bridge_address.h"
#include "daemon/permissions/pending_decisions.h"
#include "daemon/permissions/permission_request_server.h"

namespace drav::testing_support {

class ScriptedPermissionServer final : public IPermissionRequestServer {
 public:
  // The next begins' answers, in turn; after them "srv-<n>".
  std::deque<Result<std::string>> begins;
  // Shared by respond and settle: both return this value whatever the id or decision, so a test
  // that needs different outcomes has to change it between the calls.
  RespondOutcome respond_outcome;
  // "begin <session>", "respond <server id> <behaviour>", "settle <server
  // id> <behaviour> <by>", in order.
  std::vector<std::string> calls;
  // The test resolves waits here directly, because neither respond nor settle passes its decision
  // on to this registry.
  PendingPermissionRegistry decisions;

  // Session ids reach the call log, while the tool name, input, suggestions and cancel token are
  // ignored.
  boost::asio::awaitable<Result<std::string>> BeginPermissionRequestAsync(
      std::string session_id, std::optional<std::string>, std::optional<json::JsonElement>,
      std::optional<json::JsonElement>, CancelToken, std::function<bool()> abandoned) override {
    // An empty callback counts as not abandoned. The check comes before the log and the counter,
    // so an abandoned begin leaves no trace and uses up no scripted answer.
    if (abandoned && abandoned()) {
      co_return Error::Make(PermissionRequestReason::kPermissionRequestAbandoned, std::string(kPermissionRequestAbandonedMessage));
    }
    calls.push_back("begin " + session_id);
    // Scripted begins count too, failures included: after two scripted answers the third begin
    // returns "srv-3", not "srv-1".
    ++begun_;
    if (begins.empty()) co_return "srv-" + std::to_string(begun_);
    // Copied out before the pop, which destroys the element that front() refers to.
    Result<std::string> next = begins.front();
    begins.pop_front();
    co_return next;
  }
  boost::asio::awaitable<Result<PermissionDecision>> AwaitDecisionAsync(std::string server_request_id,
                                                                        CancelToken cancel) override {
    co_return co_await decisions.AwaitDecisionAsync(std::move(server_request_id), std::move(cancel));
  }
  // Begin and wait in one call, built from the two methods above, so scripted failures and the
  // call log apply here as well.
  boost::asio::awaitable<Result<PermissionDecision>> RequestPermissionAsync(
      std::string session_id, std::optional<std::string> tool_name, std::optional<json::JsonElement> tool_input,
      std::optional<json::JsonElement> suggestions, CancelToken cancel) override {
    // The empty callback switches the abandonment check off. The token is passed as a copy because
    // the wait below needs it again.
    Result<std::string> id = co_await BeginPermissionRequestAsync(std::move(session_id), std::move(tool_name),
                                                                  std::move(tool_input), std::move(suggestions),
                                                                  cancel, {});
    // A failed begin ends here with its own error, and nothing is awaited in the registry.
    if (!id) co_return id.error();
    co_return co_await AwaitDecisionAsync(*id, cancel);
  }
  boost::asio::awaitable<RespondOutcome> RespondToPermissionAsync(std::string, std::string server_request_id,
                                                                  PermissionDecision decision) override {
    calls.push_back("respond " + server_request_id + " " + decision.behavior);
    co_return respond_outcome;
  }
  boost::asio::awaitable<RespondOutcome> SettleAsync(std::string, std::string server_request_id,
                                                     PermissionDecision decision, std::string settled_by) override {
    calls.push_back("settle " + server_request_id + " " + decision.behavior + " " + settled_by);
    co_return respond_outcome;
  }

 private:
  int begun_ = 0;
};

// Answers every evaluation with `answer` (none: the policy has nothing to
// say); records the calls and refusals it saw.
class ScriptedPolicySeam final : public IHostedPolicySeam {
 public:
  // The default returns a successful result holding no policy answer, which differs from an error.
  // A test replaces the callable to allow, refuse or fail, and it must not be left empty, since
  // each evaluation calls it.
  std::function<Result<std::optional<ClaudeHostedPolicyResult>>(const ClaudeHostedPermissionCall&, bool unattended)>
      answer = [](const ClaudeHostedPermissionCall&, bool) {
        return Result<std::optional<ClaudeHostedPolicyResult>>(std::optional<ClaudeHostedPolicyResult>());
      };
  std::vector<ClaudeHostedPermissionCall> evaluated;
  std::vector<ClaudeHostedPermissionCall> refused;

  boost::asio::awaitable<Result<std::optional<ClaudeHostedPolicyResult>>> EvaluateAsync(
      ClaudeHostedPermissionCall call, const PolicySnapshot&, PermissionRefusalLedger&, bool unattended,
      CancelToken) override {
    // Stored before the callable runs, so a call is on record even when its scripted answer is an
    // error.
    evaluated.push_back(call);
    co_return answer(call, unattended);
  }
  void RecordRefusal(PermissionRefusalLedger&, const ClaudeHostedPermissionCall& call) override {
    refused.push_back(call);
  }
};

class RecordingPolicyDecisionEvents final : public IPolicyDecisionEvents {
 public:
  // Agent id and event, in the order they were queued.
  std::vector<std::pair<std::string, PolicyDecisionEventV1>> events;
  void Enqueue(const std::string& agent_id, PolicyDecisionEventV1 event) override {
    events.emplace_back(agent_id, std::move(event));
  }
};

// No permission bridge runs: launched agents get no bridge address and no
// reviewer is registered.
class NoPermissionBridge final : public IPermissionBridgeAddress {
 public:
  std::optional<std::string> BaseUrl() const override { return std::nullopt; }
  std::optional<std::string> AgentBaseUrl(const std::string&) override { return std::nullopt; }
  // Fails with an error, unlike the two address lookups, which report the absence as an empty
  // optional.
  Result<std::string> RegisterReviewerToken(ReviewerGrant) override {
    return Error::Make(ErrorReason::kInvalidOperation, std::string(kNotStarted));
  }
  void RevokeReviewerToken(std::string_view) override {}
  Result<std::optional<ReviewContextGeneration>> PublishReviewerContext(std::string_view,
                                                                       ReviewContextGeneration) override {
    return Error::Make(ErrorReason::kInvalidOperation, "reviewer_context_token_revoked");
  }
};

}  // namespace drav::testing_support
