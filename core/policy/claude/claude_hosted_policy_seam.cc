/*
 * Decides a hosted permission call in two stages: the policy engine first, and the judge only when
 * the engine returns kNone. EvaluateAsync normalises the call, evaluates it and hands both results
 * to PolicyJudgeConsultation::HookAnswer, which forms the reply. ConsultAsync supplies the request
 * as a deferred build, so that the transcript read happens inside the consultation. RecordRefusal
 * feeds the ledger whose entries Merge later joins with the transcript's for the judge.
 */
#include "core/policy/claude/claude_hosted_policy_seam.h"

#include <set>
#include <utility>

#include "core/async/thread_pool.h"
#include "core/policy/claude/claude_action_normalizer.h"
#include "core/policy/policy_judge_consultation.h"
#include "core/policy/policy_wire.h"

namespace drav {

namespace asio = boost::asio;

asio::awaitable<Result<std::optional<ClaudeHostedPolicyResult>>> ClaudeHostedPolicySeam::EvaluateAsync(
    ClaudeHostedPermissionCall call, const PolicySnapshot& snapshot, PermissionRefusalLedger& ledger, bool unattended,
    CancelToken cancel) {
  const CanonicalAction action = ClaudeActionNormalizer::Normalize(call.tool_name, call.tool_input, call.cwd);
  const PolicyEvaluation evaluation = PolicyEngine::Evaluate(snapshot, action, unattended);
  std::optional<PolicyJudgeResult> judged;
  if (evaluation.outcome == PolicyOutcome::kNone) {
    // An empty optional is a successful result meaning that policy has no say here; no decision
    // event is made for it.
    if (!snapshot.JudgeEnabled() || ClaudeJudgeLane::IsHumanInteraction(call.tool_name)) {
      co_return std::optional<ClaudeHostedPolicyResult>();
    }
    judged = co_await ConsultAsync(call, snapshot, action, ledger, cancel);
  }
  // `judged` stays empty when a rule decided, which tells the two cases apart.
  co_return std::optional<ClaudeHostedPolicyResult>(PolicyJudgeConsultation::HookAnswer(
      call, kVendor, kSeam, snapshot, unattended, PolicyWire::ToWire(action, redactor_), evaluation, judged, clock_));
}

asio::awaitable<PolicyJudgeResult> ClaudeHostedPolicySeam::ConsultAsync(const ClaudeHostedPermissionCall& call,
                                                                        const PolicySnapshot& snapshot,
                                                                        const CanonicalAction& action,
                                                                        PermissionRefusalLedger& ledger,
                                                                        CancelToken cancel) {
  // The transcript read blocks on file I/O: it runs on the pool, and its
  // time counts against the judge's budget.
  PolicyJudgeConsultation::RequestBuild build = [&]() -> asio::awaitable<PolicyJudgeRequestV1> {
    IClaudeJudgeDeclarations& declarations = declarations_;
    // `call` is captured by reference: this coroutine stays suspended until the read ends, so the
    // caller's object must live that long.
    ClaudeJudgeDeclarations read = co_await RunOnPool([&declarations, &call] {
      return declarations.Read(call.transcript_path, call.tool_use_id, call.session_id, call.cwd);
    });
    co_return PolicyJudgeConsultation::Request(call.session_id, call.agent_id, kVendor, kSeam, snapshot,
                                               PolicyWire::ToWire(action, redactor_), std::move(read.turns),
                                               Merge(read.refusals, ledger.Declare(call.session_id)));
  };
  const PolicyJudgeConsultation::Parts parts{gateway_, clock_, logger_, kLogJudgeThrew, budget_};
  co_return co_await PolicyJudgeConsultation::ConsultAsync(parts, call.agent_id, std::move(build), cancel);
}

// Normalises the call just as EvaluateAsync does, so the ledger holds the same form of action that
// the rules judged.
void ClaudeHostedPolicySeam::RecordRefusal(PermissionRefusalLedger& ledger, const ClaudeHostedPermissionCall& call) {
  const CanonicalAction action = ClaudeActionNormalizer::Normalize(call.tool_name, call.tool_input, call.cwd);
  ledger.Record(call.session_id, call.tool_use_id, std::nullopt, call.tool_name, action, std::nullopt);
}

PolicyJudgeRefusalsV1 ClaudeHostedPolicySeam::Merge(const PolicyJudgeRefusalsV1& transcript,
                                                    const PolicyJudgeRefusalsV1& ledger) {
  PolicyJudgeRefusalsV1 merged{.source = transcript.source};
  std::set<std::string, std::less<>> seen;
  size_t kept = 0;
  // The ledger goes first, so its entry wins when both sides hold the same tool use id, and its
  // entries are the last to be cut by the cap.
  for (const PolicyJudgeRefusalsV1* part : {&ledger, &transcript}) {
    for (const PolicyJudgeDeclaredRefusalV1& entry : part->entries) {
      if (!seen.insert(entry.tool_use_id).second) continue;
      ++kept;
      if (merged.entries.size() < kMaxMergedRefusals) merged.entries.push_back(entry);
    }
  }
  // `kept` counts distinct ids, including those past the cap. With 20 from the ledger and 15 new
  // ones from the transcript it is 35: 32 entries are stored and the set is marked incomplete.
  // Repeated ids alone do not make it incomplete.
  merged.complete = kept <= kMaxMergedRefusals && transcript.complete && ledger.complete;
  return merged;
}

}  // namespace drav
