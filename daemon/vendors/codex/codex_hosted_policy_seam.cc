/*
 * Decides an approval request from the policy snapshot, or forwards it to the person. The request
 * is reduced to a canonical action and put to the rules; only if they give no outcome, and the
 * judge is enabled, is the judge consulted. An outcome reached this way is enqueued as a decision
 * event. Denials, and declines by the person, go into a ledger that is read again for each judge
 * request. A request without an action or a session, or one whose evaluation throws, is forwarded.
 */
#include "daemon/vendors/codex/codex_hosted_policy_seam.h"

#include <exception>
#include <set>
#include <utility>
#include <vector>

#include "core/json/element_access.h"
#include "core/json/writer.h"
#include "core/json/written_element.h"
#include "core/policy/codex/codex_hook_actions.h"
#include "core/policy/policy_engine.h"
#include "core/policy/policy_judge_consultation.h"
#include "core/policy/policy_wire.h"
#include "core/recording/session_ids.h"
#include "daemon/vendors/codex/acp_item_turn_id.h"
#include "daemon/vendors/codex/codex_approval_request.h"

namespace drav {

namespace asio = boost::asio;
using json::JsonElement;

namespace {

// The second-to-last "/" segment of the method ("commandExecution" of
// "item/commandExecution/requestApproval"), or the whole method.
std::string ItemType(const std::string& method) {
  const size_t last = method.rfind('/');
  // A leading slash as the only one returns the whole method, which also keeps `last - 1` below
  // from wrapping round. With one later slash, "turn/approve" gives "turn".
  if (last == std::string::npos || last == 0) return method;
  const size_t before = method.rfind('/', last - 1);
  return before == std::string::npos ? method.substr(0, last) : method.substr(before + 1, last - before - 1);
}

// The ledger, the judge request and the decision event all use this canonical form of the thread
// id, so they agree on the session.
std::optional<std::string> SessionOf(const JsonElement& params) {
  std::optional<std::string> thread = json::StringMemberOf(params, "threadId");
  if (!thread) return std::nullopt;
  return SessionIds::Canonical(*thread);
}

}  // namespace

CodexHostedPolicySeam::CodexHostedPolicySeam(std::shared_ptr<const PolicySnapshot> snapshot,
                                             IPolicyJudgeGateway& gateway, IPolicyDecisionEvents& events,
                                             const ILineRedactor& redactor,
                                             std::shared_ptr<IAcpPersistenceProbe> persistence, std::string agent_id,
                                             std::string default_cwd, const Clock& clock, Logger logger)
    : snapshot_(std::move(snapshot)),
      gateway_(gateway),
      events_(events),
      redactor_(redactor),
      persistence_(std::move(persistence)),
      agent_id_(std::move(agent_id)),
      default_cwd_(std::move(default_cwd)),
      clock_(clock),
      logger_(std::move(logger)) {}

// No action means the policy cannot judge the request as a whole, and EvaluateAsync then forwards
// it.
std::optional<CanonicalAction> CodexHostedPolicySeam::Action(const std::string& method,
                                                             const JsonElement& params) const {
  const std::string cwd = json::StringMemberOf(params, "cwd").value_or(default_cwd_);
  const std::string item_type = ItemType(method);
  if (item_type == "commandExecution") {
    std::optional<std::string> command = CodexApprovalRequest::PlainCommand(params);
    if (!command) return std::nullopt;
    // Wrapped as the input of a Bash tool call, because that is what Normalize is given here.
    json::Writer writer(json::ContextOptions());
    writer.BeginObject();
    writer.Name("command");
    writer.String(*command);
    writer.EndObject();
    return CodexHookActions::Normalize("Bash", json::WrittenElement(writer, json::ContextOptions()), cwd);
  }
  if (item_type == "fileChange") {
    // A grant covers later writes under the root, not just the paths of this item, so the policy
    // does not decide it.
    std::optional<JsonElement> grant_root = json::MemberOf(params, "grantRoot");
    if (grant_root && grant_root->kind() != JsonElement::Kind::kNull) return std::nullopt;
    std::optional<std::string> item_id = json::StringMemberOf(params, "itemId");
    if (!item_id) return std::nullopt;
    std::optional<std::vector<std::string>> paths = patch_paths_.TryPaths(*item_id);
    // Without known paths there is nothing to hold against the rules.
    if (!paths || paths->empty()) return std::nullopt;
    CanonicalAction action{.kind = ActionKind::kFileEdit, .vendor = std::string(kVendor), .cwd = cwd};
    for (const std::string& path : *paths) {
      std::optional<std::string> resolved = LexicalPaths::TryResolve(cwd, path);
      // One path that does not resolve gives up the whole action; leaving it out would have the
      // policy judge only part of the patch.
      if (!resolved) return std::nullopt;
      action.paths.push_back(std::move(*resolved));
    }
    action.raw_tool_name = "apply_patch";
    return action;
  }
  return std::nullopt;
}

// An exception becomes kForward, so a failed evaluation neither accepts nor declines. `method` and
// `params` are held by value in this frame because DecideAsync takes them by reference and can
// suspend.
asio::awaitable<CodexHostedVerdict> CodexHostedPolicySeam::EvaluateAsync(std::string method, JsonElement params,
                                                                          CancelToken cancel) {
  std::string failure;
  try {
    co_return co_await DecideAsync(method, params, std::move(cancel));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  logger_.Log(kLogEvaluationThrew, agent_id_, failure);
  co_return CodexHostedVerdict::kForward;
}

asio::awaitable<CodexHostedVerdict> CodexHostedPolicySeam::DecideAsync(const std::string& method,
                                                                        const JsonElement& params, CancelToken cancel) {
  const std::optional<CanonicalAction> action = Action(method, params);
  if (!action) co_return CodexHostedVerdict::kForward;
  const std::optional<std::string> session_id = SessionOf(params);
  if (!session_id) co_return CodexHostedVerdict::kForward;
  const PolicyEvaluation evaluation = PolicyEngine::Evaluate(*snapshot_, *action, false);
  std::optional<PolicyJudgeResult> judged;
  PolicyOutcome outcome = evaluation.outcome;
  // An outcome from the rules stands and the judge is not asked; `judged` then stays empty. With
  // the judge disabled the request is forwarded without a decision event.
  if (outcome == PolicyOutcome::kNone) {
    if (!snapshot_->JudgeEnabled()) co_return CodexHostedVerdict::kForward;
    judged = co_await ConsultAsync(*session_id, *action, cancel);
    outcome = PolicyJudgeConsultation::OutcomeOf(*judged);
  }
  // Covers denials by the rules and by the judge alike. What the person declines is recorded
  // through RecordUserDecline.
  if (outcome == PolicyOutcome::kDeny) RecordRefusal(*session_id, method, params, action);
  // The event carries the action in its redacted wire form, while the rules above saw it
  // unredacted.
  PolicyDecisionArgs args{.session_id = *session_id,
                          .agent_id = agent_id_,
                          .vendor = std::string(kVendor),
                          .seam = std::string(kSeam),
                          .snapshot = snapshot_.get(),
                          .action = PolicyWire::ToWire(*action, redactor_)};
  events_.Enqueue(agent_id_, PolicyJudgeConsultation::Decision(std::move(args), outcome, evaluation, judged, clock_));
  switch (outcome) {
    case PolicyOutcome::kAllow:
      co_return CodexHostedVerdict::kAccept;
    case PolicyOutcome::kDeny:
      co_return CodexHostedVerdict::kDecline;
    // An outcome that is neither allow nor deny leaves the choice to the person, although its
    // event has already been enqueued.
    default:
      co_return CodexHostedVerdict::kForward;
  }
}

// The build lambda captures the parameters and `cancel` by reference. That holds because the
// consultation is awaited here, which keeps this frame alive until it ends.
asio::awaitable<PolicyJudgeResult> CodexHostedPolicySeam::ConsultAsync(const std::string& session_id,
                                                                       const CanonicalAction& action,
                                                                       CancelToken cancel) {
  // The wait for turns to persist counts against the judge's budget.
  PolicyJudgeConsultation::RequestBuild build = [&]() -> asio::awaitable<PolicyJudgeRequestV1> {
    std::optional<PolicyJudgeTurnSetV1> turns = co_await DeclaredTurnsAsync(cancel);
    // The ledger is read only after the wait for turns, so a refusal recorded during that wait can
    // still be declared.
    co_return PolicyJudgeConsultation::Request(session_id, agent_id_, kVendor, kSeam, *snapshot_,
                                               PolicyWire::ToWire(action, redactor_), std::move(turns),
                                               ledger_.Declare(session_id));
  };
  const PolicyJudgeConsultation::Parts parts{gateway_, clock_, logger_, kLogJudgeThrew, kJudgeBudget};
  // `cancel` is copied and not moved, since the lambda still reads the same variable when it runs.
  co_return co_await PolicyJudgeConsultation::ConsultAsync(parts, agent_id_, std::move(build), cancel);
}

// Gives nothing when there are no recent turns, no persistence probe, or the newest turn is not
// persisted. The judge request is then built without turns.
asio::awaitable<std::optional<PolicyJudgeTurnSetV1>> CodexHostedPolicySeam::DeclaredTurnsAsync(CancelToken cancel) {
  const std::vector<CodexTurnPair> recent = envelope_turns_.Recent();
  if (recent.empty() || !persistence_) co_return std::nullopt;
  std::vector<std::string> item_ids;
  for (const CodexTurnPair& pair : recent) item_ids.push_back(pair.item_id);
  const std::set<std::string> persisted =
      co_await persistence_->AwaitPersistedAsync(std::move(item_ids), kPersistedTurnsWait, cancel);
  // Only the newest turns, back to the first one not yet persisted.
  size_t first = recent.size();
  while (first > 0 && persisted.contains(recent[first - 1].item_id)) --first;
  // Example with turns a, b and c, oldest first: if only b is not persisted, `first` stops at 2
  // and c alone is declared. If c is missing, `first` stays 3 and nothing is declared, even though
  // a and b are persisted. The declared turns thus never have a gap.
  PolicyJudgeTurnSetV1 turns;
  for (size_t i = first; i < recent.size(); ++i) {
    turns.user_messages.push_back(
        PolicyJudgeDeclaredTurnV1{.id = AcpItemTurnId::For(recent[i].item_id).ToString(), .prompt_id = recent[i].turn_id});
  }
  if (turns.user_messages.empty()) {
    logger_.Log(kLogTurnsNotPersisted, agent_id_);
    co_return std::nullopt;
  }
  co_return turns;
}

// Unlike a policy denial, a decline is recorded even when no action can be made of the request. A
// standard exception is logged and does not reach the caller.
void CodexHostedPolicySeam::RecordUserDecline(const std::string& method, const JsonElement& params) {
  try {
    const std::optional<std::string> session_id = SessionOf(params);
    if (session_id) RecordRefusal(*session_id, method, params, Action(method, params));
  } catch (const std::exception& e) {
    logger_.Log(kLogDeclineFailed, agent_id_, std::string(e.what()));
  }
}

// Shared by policy denials and the person's declines. The item, approval and turn ids are each
// passed on as absent when the params lack them; only the session is required.
void CodexHostedPolicySeam::RecordRefusal(const std::string& session_id, const std::string& method,
                                          const JsonElement& params, const std::optional<CanonicalAction>& action) {
  ledger_.Record(session_id, json::StringMemberOf(params, "itemId"), json::StringMemberOf(params, "approvalId"),
                 ItemType(method), action, json::StringMemberOf(params, "turnId"));
}

}  // namespace drav
