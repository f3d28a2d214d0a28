#pragma once

// The policy seam of hosted Claude Code agents' permission hooks: the call
// is normalised into a canonical action and evaluated against the session's
// policy snapshot; an allow, ask or deny of a rule answers at once; an
// action no rule covers goes to the server's policy judge when the
// snapshot enables it (and the tool acts rather than asks the person),
// within a budget. Every answer carries the decision event posted for the
// server. A judge that fails never fails the call: it passes it through
// ("judge_error"). Keeps no state; loop-only, like the ledger it notes
// refusals in.

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/contracts/policy_records.h"
#include "core/logging/log.h"
#include "core/policy/canonical_action.h"
#include "core/policy/claude/claude_judge_declarations.h"
#include "core/policy/hosted_policy_seam.h"
#include "core/policy/line_redactor.h"
#include "core/policy/policy_judge.h"

namespace drav {

class ClaudeHostedPolicySeam final : public IHostedPolicySeam {
 public:
  static constexpr std::string_view kVendor = "claude";
  static constexpr std::string_view kSeam = "hosted_claude_permission";
  static constexpr std::chrono::seconds kDefaultBudget{5};
  static constexpr size_t kMaxMergedRefusals = 32;

  static constexpr LogMessage kLogJudgeThrew{1180344140, LogLevel::kDebug, "LogHostedClaudeJudgeThrew",
                                             "Hosted Claude policy judge consultation threw for agent {AgentId}; "
                                             "passing through: {Error}"};

  // Every part must outlive the seam.
  ClaudeHostedPolicySeam(IPolicyJudgeGateway& gateway, IClaudeJudgeDeclarations& declarations,
                         const ILineRedactor& redactor, const Clock& clock, Logger logger,
                         std::chrono::milliseconds budget = kDefaultBudget)
      : gateway_(gateway),
        declarations_(declarations),
        redactor_(redactor),
        clock_(clock),
        logger_(std::move(logger)),
        budget_(budget) {}

  boost::asio::awaitable<Result<std::optional<ClaudeHostedPolicyResult>>> EvaluateAsync(
      ClaudeHostedPermissionCall call, const PolicySnapshot& snapshot, PermissionRefusalLedger& ledger,
      bool unattended, CancelToken cancel) override;
  // The judge's answer for an action no rule decides; never fails.
  boost::asio::awaitable<PolicyJudgeResult> ConsultAsync(const ClaudeHostedPermissionCall& call,
                                                         const PolicySnapshot& snapshot,
                                                         const CanonicalAction& action,
                                                         PermissionRefusalLedger& ledger, CancelToken cancel);
  void RecordRefusal(PermissionRefusalLedger& ledger, const ClaudeHostedPermissionCall& call) override;

  // The bridge's refusals first, then the transcript's, each tool use id
  // once, at most 32; complete when nothing was cut and both were.
  static PolicyJudgeRefusalsV1 Merge(const PolicyJudgeRefusalsV1& transcript, const PolicyJudgeRefusalsV1& ledger);

 private:
  IPolicyJudgeGateway& gateway_;
  IClaudeJudgeDeclarations& declarations_;
  const ILineRedactor& redactor_;
  const Clock& clock_;
  Logger logger_;
  std::chrono::milliseconds budget_;
};

}  // namespace drav
