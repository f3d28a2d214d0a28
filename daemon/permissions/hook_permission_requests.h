#pragma once

// The hooks' permission requests: a tool call that Claude Code or Codex
// asks about before it runs, posted to the loopback bridge, answered with
// the vendor's reply JSON (allow, deny, or "{}" to let the vendor decide by
// itself). A call is attributed to a hosted agent; an unattended agent is
// never put to a person; the approval policy (and the server's judge, for
// what no rule covers) decides what it can at once; what stays undecided
// is put to the local approval interfaces and the server at the same time,
// the first answer winning. A call under an agent's own token is that
// agent's or denied at once; one under the daemon's token that no hosted
// agent owns is put to the server alone. Loop-only.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/spawn.h"
#include "core/contracts/policy_records.h"
#include "core/contracts/relay_records.h"
#include "core/json/values.h"
#include "core/logging/log.h"
#include "core/policy/hosted_policy_seam.h"
#include "core/policy/permission_refusal_ledger.h"
#include "daemon/permissions/hook_policy_seams.h"
#include "daemon/permissions/permission_hooks.h"
#include "daemon/permissions/permission_prompt_broker.h"
#include "daemon/permissions/permission_request_server.h"
#include "daemon/permissions/permission_server_leg.h"
#include "daemon/permissions/reviewer_grants.h"
#include "daemon/runtimes/permission_prompts.h"

namespace drav {

// Where the policy decisions of the hooks' calls are reported (the
// server's agent-run events).
class IPolicyDecisionEvents {
 public:
  virtual ~IPolicyDecisionEvents() = default;
  // Never waits, never fails.
  virtual void Enqueue(const std::string& agent_id, PolicyDecisionEventV1 event) = 0;
};

// A route's answer: a status, and the JSON body of a 200.
struct HookAnswer {
  int status = 404;
  std::string json;
  bool operator==(const HookAnswer&) const = default;
};

// The vendors' reply bodies.
struct HookReplyJson {
  static constexpr std::string_view kPassThrough = "{}";
  // Claude Code: "updatedPermissions" only on an allow that asks to
  // remember it, "message" only on a deny; Codex: the behaviour and the
  // deny message only.
  static std::string Build(const PermissionDecision& decision, std::string_view vendor,
                           const std::optional<json::JsonElement>& suggestions, std::string_view tool_name);
};

class HookPermissionRequests {
 public:
  static constexpr LogMessage kLogRequestPermissionFailed{
      1180344130, LogLevel::kWarning, "LogRequestPermissionFailed",
      "RequestPermission via SignalR failed for session {SessionId}; falling back to deny: {Error}"};
  static constexpr LogMessage kLogUnattendedRequestDenied{
      1180344131, LogLevel::kInformation, "LogUnattendedRequestDenied",
      "Denied {ToolName} for unattended agent {AgentId}: nothing but a person could allow it"};
  static constexpr LogMessage kLogUnattendedPolicyEvaluationFailed{
      1180344132, LogLevel::kWarning, "LogUnattendedPolicyEvaluationFailed",
      "Policy evaluation failed for unattended agent {AgentId}; the permission request is denied: {Error}"};
  static constexpr LogMessage kLogPolicyEvaluationFailed{
      1180344133, LogLevel::kWarning, "LogPolicyEvaluationFailed",
      "Policy evaluation failed for agent {AgentId}; the permission request takes the human lane: {Error}"};
  static constexpr LogMessage kLogPendingOutOfBounds{
      1180344134, LogLevel::kDebug, "LogPendingOutOfBounds",
      "Permission request for session {SessionId} was attributed but exceeds the pending bounds; server-only path"};
  static constexpr LogMessage kLogYieldedToCodexAutoReview{
      1180344135, LogLevel::kDebug, "LogYieldedToCodexAutoReview",
      "Left {ToolName} for agent {AgentId} to Codex auto-review: no drav policy decided it"};
  static constexpr LogMessage kLogReservedChannelToolAutoApproved{
      1180344137, LogLevel::kDebug, "LogReservedChannelToolAutoApproved",
      "Auto-approved reserved flow-channel tool {ToolName} for unattended participant session {SessionId} "
      "(vendor={Vendor}) without surfacing a prompt"};
  static constexpr LogMessage kLogReviewerToolDenied{
      1180344138, LogLevel::kWarning, "LogReviewerToolDenied",
      "Denied out-of-allowlist tool {ToolName} for unattended participant session {SessionId}"};
  static constexpr LogMessage kLogReviewerYieldedToCodexAutoReview{
      1180344139, LogLevel::kInformation, "LogReviewerYieldedToCodexAutoReview",
      "Left {ToolName} to Codex auto-review for unattended participant session {SessionId}"};
  static constexpr LogMessage kLogReviewerSessionUnproven{
      1180344141, LogLevel::kWarning, "LogReviewerSessionUnproven",
      "Denied a request from reviewer {AgentId} naming session {SessionId}, which the daemon does not hold as its "
      "own"};
  static constexpr LogMessage kLogPromptNotRegistered{1180344142, LogLevel::kWarning, "LogPromptNotRegistered",
                                                      "Permission request {RequestId} could not be registered: "
                                                      "{Error}"};
  static constexpr LogMessage kLogForeignAgentDenied{
      1180344143, LogLevel::kWarning, "LogForeignAgentDenied",
      "Denied {ToolName} asked under agent {AgentId}'s bridge token for session {SessionId}: the request is not that "
      "live agent's"};
  static constexpr LogMessage kLogRefusalNoteFailed{1180344136, LogLevel::kDebug, "LogRefusalNoteFailed",
                                                    "Recording a hosted refusal for session {SessionId} failed: "
                                                    "{Error}"};

  // Every part is required and must outlive the routes.
  struct Parts {
    IPermissionHooks& hooks;
    PermissionPromptBroker& broker;
    IPermissionDecisionLog& decisions;
    IPermissionRequestServer& server;
    // The seam that judges each hook vendor's calls.
    const IHookPolicySeams& seams;
    IPolicyDecisionEvents& events;
    const Clock& clock;
    Logger logger;
  };

  explicit HookPermissionRequests(Parts parts);

  // The answer to a request under the daemon's own token, or under the
  // token of the agent `token_agent`, whose vendor ("claude" or "codex")
  // was accepted. Under an agent's token the request is that agent's or
  // denied at once. `cancel` fires when the bridge stops; `caller_gone`
  // also when the hook's request went away: a prompt waiting for it is
  // withdrawn ("withdrawn", "hook_gone") and the answer's status is 0
  // (nobody to answer). The bridge answers every refusal (4xx) and failure
  // (500) of this route with RejectOwn.
  // The server leg of a prompt runs in `tasks`.
  boost::asio::awaitable<HookAnswer> HandleAsync(std::string vendor, std::string_view body,
                                                 std::optional<std::string> token_agent, TaskScope& tasks,
                                                 CancelToken cancel, CancelToken caller_gone);
  // A session id longer than this is no vendor's.
  static constexpr size_t kMaxSessionIdBytes = 128;
  // The answer to a request under a reviewer's token: never put to a
  // person or the server. `live` tells whether the grant is still the
  // token's.
  boost::asio::awaitable<HookAnswer> HandleReviewerAsync(std::string vendor, std::string_view body,
                                                         std::shared_ptr<const ReviewerGrant> grant,
                                                         std::function<bool()> live, CancelToken cancel);
  // How long a reviewer's session may take to become attributable to it.
  static constexpr std::chrono::seconds kOwnSessionProofWindow{15};
  static constexpr std::chrono::milliseconds kOwnSessionProofPoll{200};

  // A refused or failed request under the own token: nothing declared to
  // the judge can be trusted to be complete any more.
  void RejectOwn() { own_ledger_.MarkAllIncomplete(); }

  PermissionRefusalLedger& own_ledger() { return own_ledger_; }
  struct Request;  // internal

 private:
  // None: a malformed request (400): also a session id of more than 128
  // bytes or of characters other than letters, digits, "-" and "_", a
  // "tool_input" that is neither an object nor null, or a NUL in its
  // "command". An error for a text member of another kind (500).
  Result<std::optional<Request>> Read(std::string vendor, std::string_view body) const;
  boost::asio::awaitable<bool> IsOwnSessionAsync(const std::string& agent_id, const std::string& session,
                                                 const std::function<bool()>& live, CancelToken cancel);
  boost::asio::awaitable<HookAnswer> OwnTokenAsync(const Request& request,
                                                   const std::optional<std::string>& token_agent, TaskScope& tasks,
                                                   CancelToken cancel, CancelToken caller_gone);
  // The vendor's seam's judgement of the call under `snapshot`; a failure
  // of the judge is an I/O error.
  boost::asio::awaitable<Result<std::optional<ClaudeHostedPolicyResult>>> EvaluatePolicyAsync(
      const Request& request, const std::string& agent_id, const PolicySnapshot& snapshot,
      PermissionRefusalLedger& ledger, bool unattended, CancelToken cancel);
  // An unattended agent's request: denied, or left to Codex's own reviewer.
  boost::asio::awaitable<HookAnswer> UnattendedAnswerAsync(const Request& request, const AttributedAgent& agent,
                                                           CancelToken cancel);
  // The agent's approval policy's answer when it allows or denies; else
  // none, with `hold_for_person` set when a person must decide.
  boost::asio::awaitable<std::optional<HookAnswer>> PolicyAnswerAsync(
      const Request& request, const AttributedAgent& agent, const std::optional<PermissionPendingDto>& pending,
      bool& hold_for_person, CancelToken cancel);
  // "deny", or none to leave the call to Codex's own reviewer.
  boost::asio::awaitable<std::optional<std::string>> UnattendedBehaviorAsync(const AttributedAgent& agent,
                                                                             PermissionRefusalLedger& ledger,
                                                                             const Request& request,
                                                                             CancelToken cancel);
  boost::asio::awaitable<HookAnswer> HumanLaneAsync(const Request& request, const AttributedAgent& agent,
                                                    PermissionPendingDto pending, TaskScope& tasks, CancelToken cancel,
                                                    CancelToken caller_gone);
  boost::asio::awaitable<HookAnswer> ServerOnlyAsync(const Request& request, CancelToken cancel);
  void RecordRefusal(PermissionRefusalLedger& ledger, const Request& request, const AttributedAgent* agent,
                     std::string_view behavior);
  void LogDecision(const std::string& agent_id, const Request& request, const std::string& outcome,
                   const std::string& source);
  HookAnswer Reply(const Request& request, const PermissionDecision& decision) const;

  IPermissionHooks& hooks_;
  PermissionPromptBroker& broker_;
  IPermissionDecisionLog& decisions_;
  IPermissionRequestServer& server_;
  const IHookPolicySeams& seams_;
  IPolicyDecisionEvents& events_;
  const Clock& clock_;
  Logger logger_;
  PermissionServerLeg server_leg_;
  PermissionRefusalLedger own_ledger_;
};

}  // namespace drav
