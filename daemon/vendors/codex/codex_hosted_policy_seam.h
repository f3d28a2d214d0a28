#pragma once

// Where a hosted Codex agent's command and file-change approvals meet the
// approval policy before a person sees them.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/cancellation.h"
#include "core/contracts/relay_records.h"
#include "core/json/values.h"
#include "core/async/clock.h"
#include "core/logging/log.h"
#include "core/policy/canonical_action.h"
#include "core/policy/line_redactor.h"
#include "core/policy/permission_refusal_ledger.h"
#include "core/policy/policy_judge.h"
#include "core/policy/policy_snapshot.h"
#include "daemon/permissions/hook_permission_requests.h"
#include "daemon/runtimes/acp_persistence_probe.h"
#include "daemon/vendors/codex/codex_item_memories.h"

namespace drav {

enum class CodexHostedVerdict { kAccept = 0, kDecline = 1, kForward = 2 };

class ICodexHostedPolicySeam {
 public:
  virtual ~ICodexHostedPolicySeam() = default;
  // Accept or decline on the policy's word, or forward to the person.
  // Never fails.
  virtual boost::asio::awaitable<CodexHostedVerdict> EvaluateAsync(std::string method, json::JsonElement params,
                                                                   CancelToken cancel) = 0;
  // The person (or the time-out) declined this request.
  virtual void RecordUserDecline(const std::string& method, const json::JsonElement& params) = 0;

  // What the runtime saw on the child's notification stream, for the
  // seam's memories: the changes announced for a file-change item, every
  // envelope it forwards, and the start of a new thread (canonical id).
  virtual void ObserveFileChange(const std::string& item_id, const json::JsonElement& changes) = 0;
  virtual void ObserveEnvelope(const AcpEventEnvelope& envelope) = 0;
  virtual void NoteThreadStarted(const std::string& session_id) = 0;
};

// The seam of a launch with an approval policy. A command or file-change
// request becomes a canonical action evaluated against the launch's policy
// snapshot; an action no rule covers goes to the server's policy judge when
// the snapshot enables it, told the thread's recent user turns. Every
// decision is posted as one decision event; a deny is first noted in the
// seam's refusal ledger, as is every decline of the person. Whatever
// fails, the request goes to the person: a broken policy approves nothing.
// Loop-only.
class CodexHostedPolicySeam final : public ICodexHostedPolicySeam {
 public:
  static constexpr std::string_view kVendor = "codex";
  static constexpr std::string_view kSeam = "hosted_codex_approval";
  static constexpr std::chrono::seconds kJudgeBudget{5};
  // Of the judge's budget, the most spent waiting for turns to persist.
  static constexpr std::chrono::seconds kPersistedTurnsWait{2};

  static constexpr LogMessage kLogEvaluationThrew{
      446417918, LogLevel::kDebug, "", "Hosted Codex policy evaluation threw for agent {AgentId}; forwarding to the card {Error}"};
  static constexpr LogMessage kLogJudgeThrew{1559819500, LogLevel::kDebug, "",
                                             "Hosted Codex policy judge consultation threw for agent {AgentId}; "
                                             "passing through: {Error}"};
  static constexpr LogMessage kLogTurnsNotPersisted{
      1665275837, LogLevel::kDebug, "", "Hosted Codex judge for agent {AgentId}: turns_not_persisted"};
  static constexpr LogMessage kLogDeclineFailed{
      157492569, LogLevel::kDebug, "", "Recording a hosted Codex refusal for agent {AgentId} failed {Error}"};

  // `gateway`, `redactor`, `events` and `clock` must outlive the seam.
  // `persistence` is the launch's transcript persistence probe; without one
  // (none) the judge is told no turns.
  CodexHostedPolicySeam(std::shared_ptr<const PolicySnapshot> snapshot, IPolicyJudgeGateway& gateway,
                        IPolicyDecisionEvents& events, const ILineRedactor& redactor,
                        std::shared_ptr<IAcpPersistenceProbe> persistence, std::string agent_id,
                        std::string default_cwd, const Clock& clock, Logger logger);

  boost::asio::awaitable<CodexHostedVerdict> EvaluateAsync(std::string method, json::JsonElement params,
                                                           CancelToken cancel) override;
  void RecordUserDecline(const std::string& method, const json::JsonElement& params) override;
  void ObserveFileChange(const std::string& item_id, const json::JsonElement& changes) override {
    patch_paths_.Observe(item_id, changes);
  }
  void ObserveEnvelope(const AcpEventEnvelope& envelope) override { envelope_turns_.Observe(envelope); }
  void NoteThreadStarted(const std::string& session_id) override { ledger_.MarkBridgedSinceStart(session_id); }

  // The action a request asks for; none when the seam does not judge it.
  std::optional<CanonicalAction> Action(const std::string& method, const json::JsonElement& params) const;
  const PermissionRefusalLedger& Ledger() const { return ledger_; }

 private:
  boost::asio::awaitable<CodexHostedVerdict> DecideAsync(const std::string& method, const json::JsonElement& params,
                                                         CancelToken cancel);
  boost::asio::awaitable<PolicyJudgeResult> ConsultAsync(const std::string& session_id, const CanonicalAction& action,
                                                         CancelToken cancel);
  boost::asio::awaitable<std::optional<PolicyJudgeTurnSetV1>> DeclaredTurnsAsync(CancelToken cancel);
  void RecordRefusal(const std::string& session_id, const std::string& method, const json::JsonElement& params,
                     const std::optional<CanonicalAction>& action);

  std::shared_ptr<const PolicySnapshot> snapshot_;
  IPolicyJudgeGateway& gateway_;
  IPolicyDecisionEvents& events_;
  const ILineRedactor& redactor_;
  // Optional: none means the judge is asked without declared turns.
  std::shared_ptr<IAcpPersistenceProbe> persistence_;
  std::string agent_id_;
  std::string default_cwd_;
  const Clock& clock_;
  Logger logger_;
  PermissionRefusalLedger ledger_;
  CodexPatchPaths patch_paths_;
  CodexEnvelopeTurns envelope_turns_;
};

}  // namespace drav
