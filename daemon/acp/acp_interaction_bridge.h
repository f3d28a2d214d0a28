#pragma once

// Answers an ACP agent's blocking requests: permission prompts
// ("session/request_permission"), forms ("elicitation/create") and a
// vendor's own question method. A permission prompt is decided in a fixed
// order: the unattended-reviewer rules, the launch's permission preset, then
// a person through the interaction requester (the local approval interfaces
// raced against the server, or the server alone). Anything the daemon cannot
// show a person is refused with a reason code before anyone is asked; the
// agent then only sees a cancelled answer.
//
// One bridge per agent; it keeps no per-request state, so requests in flight
// together do not affect each other. Loop-only, like the connection that
// hands it the requests.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/contracts/acp_records.h"
#include "core/contracts/relay_records.h"
#include "core/logging/log.h"
#include "core/policy/line_redactor.h"
#include "core/policy/permission_refusal_ledger.h"
#include "core/policy/policy_engine.h"
#include "core/policy/policy_judge.h"
#include "core/policy/policy_snapshot.h"
#include "daemon/acp/acp_permission_presets.h"
#include "daemon/permissions/hook_permission_requests.h"

namespace drav {

// A vendor's own ask-the-user method.
struct AcpVendorQuestionOption {
  std::string label;
  std::optional<std::string> description;
  bool operator==(const AcpVendorQuestionOption&) const = default;
};

struct AcpVendorQuestion {
  std::string text;
  std::vector<AcpVendorQuestionOption> options;
  bool multi_select = false;
  bool operator==(const AcpVendorQuestion&) const = default;
};

struct AcpVendorQuestionRequest {
  std::string session_id;
  std::vector<AcpVendorQuestion> questions;
  bool operator==(const AcpVendorQuestionRequest&) const = default;
};

struct AcpVendorQuestionAnswer {
  AcpVendorQuestion question;
  std::vector<std::string> answers;  // the chosen labels, or the typed text
  bool operator==(const AcpVendorQuestionAnswer&) const = default;
};

// A vendor's own question method, read and answered by the vendor's codec.
struct AcpQuestionProtocol {
  using ReadFn = std::optional<AcpVendorQuestionRequest> (*)(const json::JsonElement& params);
  using ReplyFn = json::JsonElement (*)(const std::optional<std::vector<AcpVendorQuestionAnswer>>& answers);

  std::string method;
  // The request's params as questions; none when they cannot be read.
  ReadFn read = nullptr;
  // The result to send: the answers, or none to decline.
  ReplyFn reply = nullptr;
};

enum class ElicitationKind { kSingleSelect = 0, kMultiSelect = 1, kFreeText = 2 };

std::string_view ElicitationKindName(ElicitationKind kind);

// The one question shape a form schema was found to ask.
struct ElicitationClassification {
  ElicitationKind kind = ElicitationKind::kFreeText;
  std::string property_name;
  std::vector<AcpInteractionOption> options;
  std::optional<int32_t> min_selections;
  std::optional<int32_t> max_selections;
  std::optional<std::string> title;
  std::optional<std::string> description;
  bool operator==(const ElicitationClassification&) const = default;
};

class ElicitationSchemaClassifier {
 public:
  static constexpr size_t kMaxSchemaChars = 32768;
  static constexpr size_t kMaxOptions = 32;
  static constexpr size_t kMaxOptionChars = 1024;

  // True with the classification, or false with one reason code.
  static bool TryClassify(const json::JsonElement& schema, ElicitationClassification& classification,
                          std::string& reason);
};

// Where a child's interactions go beyond the bridge.
class IAcpInteractionRoute {
 public:
  virtual ~IAcpInteractionRoute() = default;
  // The human lane: completes with a person's decision, or fails
  // ("cancelled" when the wait was given up).
  virtual boost::asio::awaitable<Result<AcpInteractionDecision>> RequestInteractionAsync(AcpInteractionRequest request,
                                                                                         CancelToken cancel) = 0;
  // Tells the server a preset approved a request; never waits.
  virtual void NotifyAutoApproval(const AcpAutoApprovalNotice& notice) = 0;
};

// Starts terminating an unattended reviewer, with the reason.
class IAcpUnattendedReaper {
 public:
  virtual ~IAcpUnattendedReaper() = default;
  virtual void Reap(std::string reason) = 0;
};

// The approval policy an attended agent's permission prompts meet, and
// what its decisions need. Every part outlives the bridge.
struct AcpPolicyLane {
  // The agent's policy snapshot; never null. An empty one decides nothing.
  std::shared_ptr<const PolicySnapshot> snapshot;
  // The agent's working directory, against which relative paths resolve;
  // none: they are judged as written.
  std::optional<std::string> cwd;
  std::reference_wrapper<IPolicyJudgeGateway> judge;
  std::reference_wrapper<IPolicyDecisionEvents> decisions;
  // Removes secrets from an action before the server sees it.
  std::reference_wrapper<const ILineRedactor> redactor;
  // Stamps the decision events and times the judge's budget.
  std::reference_wrapper<const Clock> clock;
};

class AcpInteractionBridge {
 public:
  static constexpr std::string_view kPolicySeam = "acp_request_permission";
  static constexpr std::chrono::seconds kJudgeBudget{5};

  using AdmissionFn = bool (*)(const json::JsonElement& tool_call, const ToolKindSet& admitted);

  struct Options {
    Shared<IAcpInteractionRoute> route;
    std::string agent_id;
    Logger logger;
    AcpUnattendedInteractionPolicy policy = AcpUnattendedInteractionPolicy::kDisabled;
    ToolKindSet admitted_tools;
    // The vendor's admission test; UnattendedToolAdmission::IsAdmitted when unset.
    AdmissionFn admission = nullptr;
    std::optional<AcpLaunchPermissionPreset> preset;
    std::optional<std::string> vendor;
    std::optional<AcpQuestionProtocol> question_protocol;
    // None: the launch has no policy snapshot (it could not be built), or
    // the agent is an unattended reviewer, whose rules come first.
    std::optional<AcpPolicyLane> policy_lane;
  };

  // `reaper` ends the agent on a forbidden unattended interaction; it
  // outlives the bridge.
  AcpInteractionBridge(Options options, IAcpUnattendedReaper& reaper);

  // The result to write back, or none (the connection then answers that the
  // method is not served).
  boost::asio::awaitable<Result<std::optional<json::JsonElement>>> HandleAsync(AcpRequest request, CancelToken cancel);

  static json::JsonElement CancelledResult();
  static json::JsonElement SelectedResult(std::string_view option_id);
  static json::JsonElement ElicitationCancelResult();
  // `outcome.outcome` of a permission answer; "cancelled" when there is none.
  static std::string OutcomeLabel(const json::JsonElement& result);

  // Agent text for a log line: control characters dropped, at most 64
  // characters then "…".
  static std::string Clip(std::string_view text);
  // The text shown for a form: the message, then the title and description
  // when they are not blank and not already shown, apart by a blank line.
  static std::string ComposePrompt(std::string_view message, const std::optional<std::string>& title,
                                   const std::optional<std::string>& description);
  static bool FitsAQuestionCard(const AcpVendorQuestion& question, std::string_view prompt);
  // The answers of one vendor question from a person's decision, or none.
  static std::optional<std::vector<std::string>> ChosenAnswers(const AcpInteractionDecision& decision,
                                                               const std::vector<AcpInteractionOption>& options,
                                                               bool multi);

 private:
  boost::asio::awaitable<Result<std::optional<json::JsonElement>>> HandlePermissionAsync(const AcpRequest& request,
                                                                                         CancelToken cancel);
  boost::asio::awaitable<Result<json::JsonElement>> HandleElicitationAsync(const AcpRequest& request,
                                                                           CancelToken cancel);
  boost::asio::awaitable<Result<json::JsonElement>> HandleVendorQuestionAsync(const AcpQuestionProtocol& protocol,
                                                                              const AcpRequest& request,
                                                                              CancelToken cancel);
  std::optional<json::JsonElement> UnattendedPermissionAnswer(const json::JsonElement& tool_call,
                                                              const std::vector<PermissionOptionDto>& offered,
                                                              const std::string& shown_title);
  boost::asio::awaitable<json::JsonElement> AskPermissionAsync(
      const SessionRequestPermissionParams& params, const std::vector<PermissionOptionDto>& offered,
      const std::optional<std::string>& title, const std::optional<std::string>& tool_call_id,
      const std::optional<std::string>& kind, const std::optional<CanonicalAction>& action, CancelToken cancel);
  json::JsonElement UnadmittableFrame(std::string_view why);
  json::JsonElement ReapForbiddenPermissionFrame(const json::JsonElement& tool_call);
  json::JsonElement ElicitationCancel(std::string_view reason);
  std::optional<json::JsonElement> RefuseElicitation(const ElicitationCreateParams& params,
                                                     ElicitationClassification& classification);
  void TryNotifyAutoApproval(const AcpAutoApprovalNotice& notice);

  // The policy's answer to a permission prompt, or none to go on: `human`
  // is set when the preset may no longer approve it, `action` to the
  // action the policy judged.
  struct PolicyStep {
    std::optional<json::JsonElement> answer;
    bool human = false;
    std::optional<CanonicalAction> action;
  };
  boost::asio::awaitable<PolicyStep> ApplyPolicyAsync(const AcpPolicyLane& lane, const std::string& session_id,
                                                      const json::JsonElement& tool_call,
                                                      const std::optional<std::string>& kind,
                                                      const std::optional<std::string>& tool_call_id,
                                                      const std::vector<PermissionOptionDto>& offered,
                                                      CancelToken cancel);
  boost::asio::awaitable<PolicyJudgeResult> ConsultJudgeAsync(const AcpPolicyLane& lane, const std::string& session_id,
                                                              const CanonicalAction& action, CancelToken cancel);
  void TryNotifyPolicyDecision(const AcpPolicyLane& lane, const std::string& session_id,
                               const std::optional<std::string>& tool_call_id, const CanonicalAction& action,
                               const PolicyEvaluation& verdict, const std::optional<PolicyJudgeResult>& judged,
                               std::string requested, std::string effective);
  std::string VendorOrUnknown() const;

  Options options_;
  IAcpUnattendedReaper& reaper_;
  // The refusals people made, told to the judge next time.
  PermissionRefusalLedger ledger_;
};

}  // namespace drav
