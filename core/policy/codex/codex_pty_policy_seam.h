#pragma once

// The policy seam of Codex agents in a terminal, whose permission hook
// posts to the loopback permission bridge. The call is read as a Codex tool
// call (CodexHookActions) and evaluated against the session's policy
// snapshot; a rule's allow, ask or deny answers at once, with its decision
// event; an action no rule covers goes to the server's policy judge when
// the snapshot enables it, within the budget, and a judge that fails passes
// the call through ("judge_error"). The bridge records a refusal when it
// denies. Keeps no state; loop-only, like the ledger.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string_view>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/logging/log.h"
#include "core/policy/hosted_policy_seam.h"
#include "core/policy/line_redactor.h"
#include "core/policy/policy_judge.h"

namespace drav {

class CodexPtyPolicySeam final : public IHostedPolicySeam {
 public:
  static constexpr std::string_view kVendor = "codex";
  static constexpr std::string_view kSeam = "hosted_codex_permission";
  static constexpr std::chrono::seconds kDefaultBudget{5};
  static constexpr std::string_view kToolUseIdPrefix = "codex-pty-";

  static constexpr LogMessage kLogJudgeThrew{904160443, LogLevel::kDebug, "",
                                             "Hosted Codex policy judge consultation threw for agent {AgentId}; "
                                             "passing through: {Error}"};

  // Every part must outlive the seam.
  CodexPtyPolicySeam(IPolicyJudgeGateway& gateway, const ILineRedactor& redactor, const Clock& clock, Logger logger,
                     std::chrono::milliseconds budget = kDefaultBudget)
      : gateway_(gateway), redactor_(redactor), clock_(clock), logger_(std::move(logger)), budget_(budget) {}

  boost::asio::awaitable<Result<std::optional<ClaudeHostedPolicyResult>>> EvaluateAsync(ClaudeHostedPermissionCall call,
                                                                                        const PolicySnapshot& snapshot,
                                                                                        PermissionRefusalLedger& ledger,
                                                                                        bool unattended,
                                                                                        CancelToken cancel) override;
  // A call without a tool-use id is recorded under "codex-pty-" and 32
  // hexadecimal digits of a new GUID.
  void RecordRefusal(PermissionRefusalLedger& ledger, const ClaudeHostedPermissionCall& call) override;

 private:
  boost::asio::awaitable<PolicyJudgeResult> ConsultAsync(const ClaudeHostedPermissionCall& call,
                                                         const PolicySnapshot& snapshot, const CanonicalAction& action,
                                                         PermissionRefusalLedger& ledger, CancelToken cancel);

  IPolicyJudgeGateway& gateway_;
  const ILineRedactor& redactor_;
  const Clock& clock_;
  Logger logger_;
  std::chrono::milliseconds budget_;
};

}  // namespace drav
