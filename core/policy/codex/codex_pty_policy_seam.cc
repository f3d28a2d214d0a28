/*
 * Decides a Codex permission call in two stages: the policy engine judges the normalized action,
 * and ConsultAsync asks the judge when no rule decided and the snapshot enables it.
 * PolicyJudgeConsultation does the shared work of both the consultation and the answer.
 * RecordRefusal fills the ledger that a later consultation declares to the judge.
 */
#include "core/policy/codex/codex_pty_policy_seam.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/fs/secure_random.h"
#include "core/policy/codex/codex_hook_actions.h"
#include "core/policy/policy_judge_consultation.h"
#include "core/policy/policy_wire.h"

namespace drav {

namespace asio = boost::asio;

asio::awaitable<Result<std::optional<ClaudeHostedPolicyResult>>> CodexPtyPolicySeam::EvaluateAsync(
    ClaudeHostedPermissionCall call, const PolicySnapshot& snapshot, PermissionRefusalLedger& ledger, bool unattended,
    CancelToken cancel) {
  const CanonicalAction action = CodexHookActions::Normalize(call.tool_name, call.tool_input, call.cwd);
  const PolicyEvaluation evaluation = PolicyEngine::Evaluate(snapshot, action, unattended);
  std::optional<PolicyJudgeResult> judged;
  if (evaluation.outcome == PolicyOutcome::kNone) {
    // An empty optional, not a result with kNone: the judge was not asked, so there is no decision
    // event either.
    if (!snapshot.JudgeEnabled()) co_return std::optional<ClaudeHostedPolicyResult>();
    judged = co_await ConsultAsync(call, snapshot, action, ledger, cancel);
  }
  co_return std::optional<ClaudeHostedPolicyResult>(PolicyJudgeConsultation::HookAnswer(
      call, kVendor, kSeam, snapshot, unattended, PolicyWire::ToWire(action, redactor_), evaluation, judged, clock_));
}

asio::awaitable<PolicyJudgeResult> CodexPtyPolicySeam::ConsultAsync(const ClaudeHostedPermissionCall& call,
                                                                    const PolicySnapshot& snapshot,
                                                                    const CanonicalAction& action,
                                                                    PermissionRefusalLedger& ledger,
                                                                    CancelToken cancel) {
  // Captures by reference, so it must not run after this coroutine ends; `call` and `action` live
  // in the frame of EvaluateAsync, which is suspended meanwhile. The ledger is read when the
  // builder runs, not here.
  PolicyJudgeConsultation::RequestBuild build = [&]() -> asio::awaitable<PolicyJudgeRequestV1> {
    co_return PolicyJudgeConsultation::Request(call.session_id, call.agent_id, kVendor, kSeam, snapshot,
                                               PolicyWire::ToWire(action, redactor_), std::nullopt,
                                               ledger.Declare(call.session_id));
  };
  const PolicyJudgeConsultation::Parts parts{gateway_, clock_, logger_, kLogJudgeThrew, budget_};
  co_return co_await PolicyJudgeConsultation::ConsultAsync(parts, call.agent_id, std::move(build), cancel);
}

void CodexPtyPolicySeam::RecordRefusal(PermissionRefusalLedger& ledger, const ClaudeHostedPermissionCall& call) {
  const CanonicalAction action = CodexHookActions::Normalize(call.tool_name, call.tool_input, call.cwd);
  std::string tool_use_id;
  if (call.tool_use_id) {
    tool_use_id = *call.tool_use_id;
  } else {
    // The ledger keeps no entry for a call without an id, hence a made-up one: 10 characters of
    // prefix and 32 digits, well under its limit of 128. Being new each time, it does not count as
    // a repeat.
    std::string digits = RandomGuid().ToString();
    digits.erase(std::remove(digits.begin(), digits.end(), '-'), digits.end());
    tool_use_id = std::string(kToolUseIdPrefix) + digits;
  }
  ledger.Record(call.session_id, tool_use_id, std::nullopt, call.tool_name, action, std::nullopt);
}

}  // namespace drav
