/*
 * Decides a Codex permission call by the policy rules first and by the server's judge when no rule
 * covers it, and builds both the judge request and the decision event here. EvaluateAsync
 * normalizes and evaluates the call, lets ConsultAsync replace a kNone outcome, and wraps the
 * final outcome in an event. Failures of the consultation end as a pass-through result, not as an
 * error. RecordRefusal adds to the ledger whose entries later requests declare.
 */
#include "core/policy/codex_pty_policy_seam.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "core/fs/secure_random.h"
#include "core/policy/codex_hook_actions.h"
#include "core/policy/policy_wire.h"

namespace drav {

namespace asio = boost::asio;

asio::awaitable<Result<std::optional<ClaudeHostedPolicyResult>>> CodexPtyPolicySeam::EvaluateAsync(
    ClaudeHostedPermissionCall call, const PolicySnapshot& snapshot, PermissionRefusalLedger& ledger, bool unattended,
    CancelToken cancel) {
  const CanonicalAction action = CodexHookActions::Normalize(call.tool_name, call.tool_input, call.cwd);
  const PolicyEvaluation evaluation = PolicyEngine::Evaluate(snapshot, action, unattended);
  std::optional<PolicyJudgeResult> judged;
  PolicyOutcome outcome = evaluation.outcome;
  if (outcome == PolicyOutcome::kNone) {
    // Nothing to report: no rule matched and no judge was asked, so the caller gets neither an
    // outcome nor an event.
    if (!snapshot.JudgeEnabled()) co_return std::optional<ClaudeHostedPolicyResult>();
    judged = co_await ConsultAsync(call, snapshot, action, ledger, cancel);
    // Only allow, ask and deny are taken from the judge; whatever else its result holds counts as
    // kNone, which leaves the call to the person.
    outcome = judged->outcome == PolicyOutcome::kAllow || judged->outcome == PolicyOutcome::kAsk ||
                      judged->outcome == PolicyOutcome::kDeny
                  ? judged->outcome
                  : PolicyOutcome::kNone;
  }
  const PolicyWire::OutcomeTexts texts = PolicyWire::TextsOf(outcome);
  // The event carries the redacted form of the action. `matched_rules` comes from the engine even
  // when the judge decided the outcome.
  PolicyDecisionArgs args{.session_id = call.session_id,
                          .agent_id = call.agent_id,
                          .vendor = std::string(kVendor),
                          .seam = std::string(kSeam),
                          .snapshot = &snapshot,
                          .tighten_only = unattended,
                          .requested_outcome = texts.requested,
                          .effective_outcome = texts.effective,
                          .action = PolicyWire::ToWire(action, redactor_),
                          .matched_rules = PolicyWire::ToWire(evaluation.matched_rules)};
  // Set only when the judge was asked, so that an event decided by a rule names no consultation.
  if (judged) {
    args.failure_class = judged->failure_class;
    args.judge = judged->consultation;
  }
  // The outcome can still be kNone here, after a judge that passed the call through; the event
  // then records that it was asked.
  co_return std::optional<ClaudeHostedPolicyResult>(
      ClaudeHostedPolicyResult{outcome, PolicyWire::Decision(std::move(args), clock_)});
}

asio::awaitable<PolicyJudgeResult> CodexPtyPolicySeam::ConsultAsync(const ClaudeHostedPermissionCall& call,
                                                                    const PolicySnapshot& snapshot,
                                                                    const CanonicalAction& action,
                                                                    PermissionRefusalLedger& ledger,
                                                                    CancelToken cancel) {
  std::string failure;
  // Covers building the request as well as the await, so a throw from redaction or the ledger also
  // ends as a pass-through.
  try {
    PolicyJudgeRequestV1 request{.session_id = call.session_id,
                                 .agent_id = call.agent_id,
                                 .vendor = std::string(kVendor),
                                 .seam = std::string(kSeam),
                                 .snapshot_id = snapshot.id,
                                 .engine_version = std::string(PolicyWire::kEngineVersion),
                                 .action = PolicyWire::ToWire(action, redactor_),
                                 .turns = std::nullopt,
                                 .refusals = ledger.Declare(call.session_id),
                                 .snapshot = PolicyWire::ToUpload(call.session_id, snapshot)};
    // The builder owns the request and hands out a copy on each call, so it can run more than once
    // with different budgets. The refusals and the snapshot stay as they were when the request was
    // built.
    PolicyJudgeRequestBuild build = [request = std::move(request)](int32_t budget_ms) {
      PolicyJudgeRequestV1 copy = request;
      copy.budget_ms = budget_ms;
      return copy;
    };
    Result<PolicyJudgeResult> answer = co_await gateway_.ConsultAsync(std::move(build), budget_, cancel);
    if (answer) co_return *answer;
    // A returned error and a thrown exception meet in `failure` and share the log line and the
    // result below.
    failure = answer.error().message;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  logger_.Log(kLogJudgeThrew, call.agent_id, failure);
  co_return PolicyJudgeResult::PassThrough(judge_failure::kError);
}

void CodexPtyPolicySeam::RecordRefusal(PermissionRefusalLedger& ledger, const ClaudeHostedPermissionCall& call) {
  const CanonicalAction action = CodexHookActions::Normalize(call.tool_name, call.tool_input, call.cwd);
  std::string tool_use_id;
  if (call.tool_use_id) {
    tool_use_id = *call.tool_use_id;
  } else {
    // An id is needed for the ledger to keep the entry at all. Erasing the dashes leaves the 32
    // digits of the GUID.
    std::string digits = RandomGuid().ToString();
    digits.erase(std::remove(digits.begin(), digits.end(), '-'), digits.end());
    tool_use_id = std::string(kToolUseIdPrefix) + digits;
  }
  ledger.Record(call.session_id, tool_use_id, std::nullopt, call.tool_name, action, std::nullopt);
}

}  // namespace drav
