#include "core/policy/policy_judge_consultation.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

namespace drav {

namespace asio = boost::asio;

asio::awaitable<PolicyJudgeResult> PolicyJudgeConsultation::ConsultAsync(const Parts& parts,
                                                                         std::string_view agent_id,
                                                                         RequestBuild build, CancelToken cancel) {
  std::string failure;
  try {
    const Clock::SteadyTime began = parts.clock.SteadyNow();
    PolicyJudgeRequestV1 request = co_await build();
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(parts.clock.SteadyNow() - began);
    const std::chrono::milliseconds remaining = std::max(parts.budget - spent, std::chrono::milliseconds(0));
    PolicyJudgeRequestBuild with_budget = [request = std::move(request)](int32_t budget_ms) {
      PolicyJudgeRequestV1 copy = request;
      copy.budget_ms = budget_ms;
      return copy;
    };
    Result<PolicyJudgeResult> answer = co_await parts.gateway.ConsultAsync(std::move(with_budget), remaining, cancel);
    if (answer) co_return *answer;
    failure = answer.error().message;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  parts.logger.Log(parts.failed, agent_id, failure);
  co_return PolicyJudgeResult::PassThrough(judge_failure::kError);
}

PolicyJudgeRequestV1 PolicyJudgeConsultation::Request(const std::string& session_id, const std::string& agent_id,
                                                      std::string_view vendor, std::string_view seam,
                                                      const PolicySnapshot& snapshot, PolicyActionV1 action,
                                                      std::optional<PolicyJudgeTurnSetV1> turns,
                                                      PolicyJudgeRefusalsV1 refusals) {
  return PolicyJudgeRequestV1{.session_id = session_id,
                              .agent_id = agent_id,
                              .vendor = std::string(vendor),
                              .seam = std::string(seam),
                              .snapshot_id = snapshot.id,
                              .engine_version = std::string(PolicyWire::kEngineVersion),
                              .action = std::move(action),
                              .turns = std::move(turns),
                              .refusals = std::move(refusals),
                              .snapshot = PolicyWire::ToUpload(session_id, snapshot)};
}

PolicyOutcome PolicyJudgeConsultation::OutcomeOf(const PolicyJudgeResult& judged) {
  switch (judged.outcome) {
    case PolicyOutcome::kAllow:
    case PolicyOutcome::kAsk:
    case PolicyOutcome::kDeny:
      return judged.outcome;
    default:
      return PolicyOutcome::kNone;
  }
}

PolicyDecisionEventV1 PolicyJudgeConsultation::Decision(PolicyDecisionArgs args, PolicyOutcome outcome,
                                                        const PolicyEvaluation& evaluation,
                                                        const std::optional<PolicyJudgeResult>& judged,
                                                        const Clock& clock) {
  PolicyWire::OutcomeTexts texts = PolicyWire::TextsOf(outcome);
  args.requested_outcome = std::move(texts.requested);
  args.effective_outcome = std::move(texts.effective);
  args.matched_rules = PolicyWire::ToWire(evaluation.matched_rules);
  if (judged) {
    args.failure_class = judged->failure_class;
    args.judge = judged->consultation;
  }
  return PolicyWire::Decision(std::move(args), clock);
}

ClaudeHostedPolicyResult PolicyJudgeConsultation::HookAnswer(const ClaudeHostedPermissionCall& call,
                                                             std::string_view vendor, std::string_view seam,
                                                             const PolicySnapshot& snapshot, bool unattended,
                                                             PolicyActionV1 action, const PolicyEvaluation& evaluation,
                                                             const std::optional<PolicyJudgeResult>& judged,
                                                             const Clock& clock) {
  const PolicyOutcome outcome = judged ? OutcomeOf(*judged) : evaluation.outcome;
  PolicyDecisionArgs args{.session_id = call.session_id,
                          .agent_id = call.agent_id,
                          .vendor = std::string(vendor),
                          .seam = std::string(seam),
                          .snapshot = &snapshot,
                          .tighten_only = unattended,
                          .action = std::move(action)};
  return ClaudeHostedPolicyResult{outcome, Decision(std::move(args), outcome, evaluation, judged, clock)};
}

}  // namespace drav
