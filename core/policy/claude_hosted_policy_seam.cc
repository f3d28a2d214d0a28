/*
 * Answers a hosted permission call from policy rules, or from the judge when no rule matches, and
 * builds the decision event itself. EvaluateAsync normalises and evaluates the call, asks
 * ConsultAsync if the engine returned kNone, then fills PolicyDecisionArgs from whichever source
 * decided. ConsultAsync reads the transcript on the pool, assembles the request and gives the
 * gateway what is left of the budget. Its failures become a pass-through result, so EvaluateAsync
 * treats them like any other judge answer. RecordRefusal and Merge carry earlier refusals into
 * later consultations.
 */
#include "core/policy/claude_hosted_policy_seam.h"

#include <exception>
#include <set>
#include <utility>

#include "core/async/thread_pool.h"
#include "core/policy/claude_action_normalizer.h"
#include "core/policy/policy_wire.h"

namespace drav {

namespace asio = boost::asio;

asio::awaitable<Result<std::optional<ClaudeHostedPolicyResult>>> ClaudeHostedPolicySeam::EvaluateAsync(
    ClaudeHostedPermissionCall call, const PolicySnapshot& snapshot, PermissionRefusalLedger& ledger, bool unattended,
    CancelToken cancel) {
  const CanonicalAction action = ClaudeActionNormalizer::Normalize(call.tool_name, call.tool_input, call.cwd);
  const PolicyEvaluation evaluation = PolicyEngine::Evaluate(snapshot, action, unattended);
  std::optional<PolicyJudgeResult> judged;
  PolicyOutcome outcome = evaluation.outcome;
  if (outcome == PolicyOutcome::kNone) {
    // Both cases return success with no value, so the caller gets neither an outcome nor a
    // decision event.
    if (!snapshot.JudgeEnabled() || ClaudeJudgeLane::IsHumanInteraction(call.tool_name)) {
      co_return std::optional<ClaudeHostedPolicyResult>();
    }
    judged = co_await ConsultAsync(call, snapshot, action, ledger, cancel);
    // Only allow, ask and deny are taken over from the judge; any other outcome is reduced to
    // kNone. Unlike the early return above, the caller then still receives a result whose event
    // tells how the consultation went.
    outcome = judged->outcome == PolicyOutcome::kAllow || judged->outcome == PolicyOutcome::kAsk ||
                      judged->outcome == PolicyOutcome::kDeny
                  ? judged->outcome
                  : PolicyOutcome::kNone;
  }
  // Derived from the final outcome, after the judge has had its say, so the event's texts agree
  // with the outcome returned beside it.
  const PolicyWire::OutcomeTexts texts = PolicyWire::TextsOf(outcome);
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
  // These fields stay unset when a rule decided, so their presence marks an event the judge took
  // part in.
  if (judged) {
    args.failure_class = judged->failure_class;
    args.judge = judged->consultation;
  }
  co_return std::optional<ClaudeHostedPolicyResult>(
      ClaudeHostedPolicyResult{outcome, PolicyWire::Decision(std::move(args), clock_)});
}

asio::awaitable<PolicyJudgeResult> ClaudeHostedPolicySeam::ConsultAsync(const ClaudeHostedPermissionCall& call,
                                                                        const PolicySnapshot& snapshot,
                                                                        const CanonicalAction& action,
                                                                        PermissionRefusalLedger& ledger,
                                                                        CancelToken cancel) {
  // Filled by both failure paths, an error result and an exception, so that the single log and
  // pass-through at the end serve both.
  std::string failure;
  try {
    // Taken before the read, so that waiting for a pool thread is charged to the budget as well.
    const Clock::SteadyTime began = clock_.SteadyNow();
    // The transcript read blocks on file I/O: it runs on the pool, and its
    // time counts against the judge's budget.
    IClaudeJudgeDeclarations& declarations = declarations_;
    // The reference captures hold because this coroutine waits for the read; `call` must stay
    // alive until then.
    ClaudeJudgeDeclarations read = co_await RunOnPool([&declarations, &call] {
      return declarations.Read(call.transcript_path, call.tool_use_id, call.session_id, call.cwd);
    });
    // Only `turns` is moved out of `read`, so its refusals are still whole for Merge. The ledger
    // is consulted here, after the pool work, and not inside the pool lambda.
    PolicyJudgeRequestV1 request{.session_id = call.session_id,
                                 .agent_id = call.agent_id,
                                 .vendor = std::string(kVendor),
                                 .seam = std::string(kSeam),
                                 .snapshot_id = snapshot.id,
                                 .engine_version = std::string(PolicyWire::kEngineVersion),
                                 .action = PolicyWire::ToWire(action, redactor_),
                                 .turns = std::move(read.turns),
                                 .refusals = Merge(read.refusals, ledger.Declare(call.session_id)),
                                 .snapshot = PolicyWire::ToUpload(call.session_id, snapshot)};
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.SteadyNow() - began);
    // Clamped so that a slow read cannot give a negative budget: of 5000 ms, a read of 1200 ms
    // leaves 3800, and one of 6000 ms leaves 0. The gateway is called even with 0.
    const std::chrono::milliseconds remaining = std::max(budget_ - spent, std::chrono::milliseconds(0));
    // The budget is filled in only when the gateway calls this. It owns the request and hands out
    // a copy, so it depends on no local of this coroutine and can be called again with another
    // value.
    PolicyJudgeRequestBuild build = [request = std::move(request)](int32_t budget_ms) {
      PolicyJudgeRequestV1 copy = request;
      copy.budget_ms = budget_ms;
      return copy;
    };
    Result<PolicyJudgeResult> answer = co_await gateway_.ConsultAsync(std::move(build), remaining, cancel);
    if (answer) co_return *answer;
    failure = answer.error().message;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Reached only on failure, since a good answer has already returned above.
  logger_.Log(kLogJudgeThrew, call.agent_id, failure);
  co_return PolicyJudgeResult::PassThrough(judge_failure::kError);
}

// Stores the normalised action, not the raw input, so a refusal is kept in the form the rules work
// on.
void ClaudeHostedPolicySeam::RecordRefusal(PermissionRefusalLedger& ledger, const ClaudeHostedPermissionCall& call) {
  const CanonicalAction action = ClaudeActionNormalizer::Normalize(call.tool_name, call.tool_input, call.cwd);
  ledger.Record(call.session_id, call.tool_use_id, std::nullopt, call.tool_name, action, std::nullopt);
}

PolicyJudgeRefusalsV1 ClaudeHostedPolicySeam::Merge(const PolicyJudgeRefusalsV1& transcript,
                                                    const PolicyJudgeRefusalsV1& ledger) {
  PolicyJudgeRefusalsV1 merged{.source = transcript.source};
  std::set<std::string, std::less<>> seen;
  size_t kept = 0;
  // Order matters twice: for an id found on both sides the ledger's entry is kept, and when the
  // cap is reached it is the transcript's entries that are dropped first.
  for (const PolicyJudgeRefusalsV1* part : {&ledger, &transcript}) {
    for (const PolicyJudgeDeclaredRefusalV1& entry : part->entries) {
      if (!seen.insert(entry.tool_use_id).second) continue;
      // Counted even when the entry is not stored, so the check below can tell a full list from a
      // cut one: 32 distinct ids can still be complete, 33 cannot.
      ++kept;
      if (merged.entries.size() < kMaxMergedRefusals) merged.entries.push_back(entry);
    }
  }
  merged.complete = kept <= kMaxMergedRefusals && transcript.complete && ledger.complete;
  return merged;
}

}  // namespace drav
