#pragma once

// How every vendor's policy seam asks the server's policy judge about an
// action no rule decides, and how its answer becomes the seam's outcome and
// decision event. The request is built first (a seam may read the session's
// turns for it); that time counts against the budget. A consultation never
// fails: any failure is logged with the seam's own message and passes the
// action through ("judge_error").

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/contracts/policy_records.h"
#include "core/logging/log.h"
#include "core/policy/hosted_policy_seam.h"
#include "core/policy/policy_engine.h"
#include "core/policy/policy_judge.h"
#include "core/policy/policy_snapshot.h"
#include "core/policy/policy_wire.h"

namespace drav {

struct PolicyJudgeConsultation {
  // Builds the request without its budget; may fail by throwing.
  using RequestBuild = std::function<boost::asio::awaitable<PolicyJudgeRequestV1>()>;

  struct Parts {
    IPolicyJudgeGateway& gateway;
    const Clock& clock;
    const Logger& logger;
    // Logged with (agent id, failure text) when the consultation fails.
    const LogMessage& failed;
    std::chrono::milliseconds budget;
  };

  static boost::asio::awaitable<PolicyJudgeResult> ConsultAsync(const Parts& parts, std::string_view agent_id,
                                                                RequestBuild build, CancelToken cancel);

  // The request about `action` of a seam (`vendor`, `seam`) for a session,
  // without its budget: the snapshot's id and upload, our engine version.
  static PolicyJudgeRequestV1 Request(const std::string& session_id, const std::string& agent_id,
                                      std::string_view vendor, std::string_view seam, const PolicySnapshot& snapshot,
                                      PolicyActionV1 action, std::optional<PolicyJudgeTurnSetV1> turns,
                                      PolicyJudgeRefusalsV1 refusals);

  // The judge's Allow, Ask or Deny; anything else passes through (kNone).
  static PolicyOutcome OutcomeOf(const PolicyJudgeResult& judged);

  // The decision event of `outcome`: `args` names the session, seam, snapshot
  // and action; the outcome texts, the matched rules of `evaluation` and, when
  // the judge was asked, its failure class and consultation are filled in.
  static PolicyDecisionEventV1 Decision(PolicyDecisionArgs args, PolicyOutcome outcome,
                                        const PolicyEvaluation& evaluation,
                                        const std::optional<PolicyJudgeResult>& judged, const Clock& clock);

  // What a hook's seam (`vendor`, `seam`) answers for `call`: the rule's
  // outcome, or the judge's when it was asked, with the decision event about
  // `action`.
  static ClaudeHostedPolicyResult HookAnswer(const ClaudeHostedPermissionCall& call, std::string_view vendor,
                                             std::string_view seam, const PolicySnapshot& snapshot, bool unattended,
                                             PolicyActionV1 action, const PolicyEvaluation& evaluation,
                                             const std::optional<PolicyJudgeResult>& judged, const Clock& clock);
};

}  // namespace drav
