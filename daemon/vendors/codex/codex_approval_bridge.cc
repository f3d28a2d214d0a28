/*
 * Turns an approval request from the child into the JSON answer it waits for. HandleAsync declines
 * what is not an approval or names no thread, lets the policy seam decide where it may, and
 * otherwise shows a person a card through the relay and maps the decision back. Approval comes
 * only from an accepting verdict or from an allowing outcome paired with an accept option; a
 * timeout, a cancellation or a relay error ends in a refusal. Permission requests have their own
 * answer shape, in which refusing means granting nothing.
 */
#include "daemon/vendors/codex/codex_approval_bridge.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/base/ascii_text.h"
#include "core/json/element_access.h"
#include "core/json/writer.h"
#include "daemon/vendors/codex/codex_approval_card.h"

namespace drav {
namespace {

using json::JsonElement;

constexpr LogMessage kLogApprovalNoThreadId{1565604701, LogLevel::kWarning, "",
                                            "codex approval: {Method} carried no threadId; cannot correlate, denying."};
constexpr LogMessage kLogApprovalCancelled{246531029, LogLevel::kDebug, "",
                                           "codex approval: {Method} cancelled or timed out; denying."};
constexpr LogMessage kLogApprovalUnexpected{650659438, LogLevel::kWarning, "",
                                            "codex approval: unexpected failure handling {Method}; denying. {Error}"};

constexpr std::string_view kRequestApprovalSuffix = "/requestApproval";

// The element is dereferenced unchecked because the text parsed is the complete object written
// just above.
JsonElement DecisionAnswer(std::string_view decision) {
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  writer.Name("decision");
  writer.String(decision);
  writer.EndObject();
  return *json::ParseElement(writer.text());
}

// Hands back the permissions exactly as they were requested; the person's choice affects only the
// scope.
JsonElement GrantAnswer(const JsonElement& permissions, std::string_view scope) {
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  writer.Name("permissions");
  writer.Element(permissions);
  writer.Name("scope");
  writer.String(scope);
  writer.EndObject();
  return *json::ParseElement(writer.text());
}

JsonElement DeclineDecisionAnswer() { return DecisionAnswer("decline"); }
// The refusal for permission requests, whose answer has no "decision" member: an empty set of
// permissions for the turn.
JsonElement EmptyGrantAnswer() { return JsonElement::FromCanonicalText(R"({"permissions":{},"scope":"turn"})"); }

JsonElement DeclineNonApprovalAnswer(std::string_view method) {
  if (method.find("elicitation") != std::string_view::npos ||
      method.find("requestUserInput") != std::string_view::npos) {
    return JsonElement::FromCanonicalText(R"({"action":"decline"})");
  }
  return DeclineDecisionAnswer();
}

// The second-to-last segment: "item/commandExecution/requestApproval" is
// about "commandExecution".
std::string ApprovalItemType(std::string_view method) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = method.find('/', start);
    parts.push_back(method.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // A method without a slash gives a single part and is returned whole. HandleAsync does not call
  // this with one, as the suffix it tests for contains a slash.
  if (parts.size() < 2) return std::string(method);
  return std::string(parts[parts.size() - 2]);
}

bool ApprovingOutcome(const AcpInteractionDecision& decision) {
  return decision.outcome == "allow" || decision.outcome == "allow_once" || decision.outcome == "allow_always";
}

bool ChoseAcceptOption(const AcpInteractionDecision& decision) {
  return decision.selected_option_id == "accept" || decision.selected_option_id == "acceptForSession";
}

// Outcome and option must agree: "allow_once" with the option "decline" is a refusal. The option
// id goes out unchanged as the decision, so "acceptForSession" reaches the child as it is.
// ChoseAcceptOption has already shown that the id is present.
JsonElement MapCardDecision(const AcpInteractionDecision& decision) {
  if (ApprovingOutcome(decision) && ChoseAcceptOption(decision)) return DecisionAnswer(*decision.selected_option_id);
  return DeclineDecisionAnswer();
}

JsonElement MapPermissionsGrantAnswer(const AcpInteractionDecision& decision,
                                      const std::optional<JsonElement>& params) {
  if (!ApprovingOutcome(decision) || !ChoseAcceptOption(decision) || !params) return EmptyGrantAnswer();
  const std::optional<JsonElement> permissions = json::MemberOf(*params, "permissions");
  // Anything but an object is refused instead of being copied into the grant.
  if (!permissions || permissions->kind() != JsonElement::Kind::kObject) return EmptyGrantAnswer();
  return GrantAnswer(*permissions, decision.selected_option_id == "acceptForSession" ? "session" : "turn");
}

// The first two ids must match the strings in ChoseAcceptOption and are also sent to the child as
// decisions. Changing one here alone would turn that button into a refusal.
std::vector<AcpInteractionOption> ApprovalCardOptions() {
  return {{"accept", "Allow", std::nullopt, "allow_once"},
          {"acceptForSession", "Allow for this session", std::nullopt, "allow_always"},
          {"decline", "Deny", std::nullopt, "reject_once"}};
}

}  // namespace

// The timeout is forced into the range from kMinTimeout to kMaxTimeout, so an option below it
// waits kMinTimeout and one above it kMaxTimeout.
CodexApprovalBridge::CodexApprovalBridge(ICodexInteractionRelay& relay, std::string agent_id, Logger logger,
                                         std::chrono::nanoseconds timeout, const Clock& clock,
                                         std::optional<std::reference_wrapper<ICodexHostedPolicySeam>> seam)
    : relay_(relay),
      agent_id_(std::move(agent_id)),
      logger_(std::move(logger)),
      timeout_(std::clamp<std::chrono::nanoseconds>(timeout, kMinTimeout, kMaxTimeout)),
      clock_(clock),
      seam_(seam) {}

boost::asio::awaitable<Result<std::optional<JsonElement>>> CodexApprovalBridge::OnServerRequestAsync(
    AcpRequest request, CancelToken cancel) {
  // A request without a method is handled as "", which is too short to be an approval and gets the
  // plain decline.
  Result<JsonElement> answer = co_await HandleAsync(request.method.value_or(""), std::move(request.params), cancel);
  if (!answer) co_return answer.error();
  co_return std::optional<JsonElement>(std::move(*answer));
}

boost::asio::awaitable<Result<JsonElement>> CodexApprovalBridge::HandleAsync(std::string method,
                                                                             std::optional<JsonElement> params,
                                                                             CancelToken cancel) {
  // The suffix is 16 characters long, so the shortest method let through is the bare suffix, which
  // has an empty item type.
  if (method.size() < 16 || !method.ends_with(kRequestApprovalSuffix)) co_return DeclineNonApprovalAnswer(method);
  const std::string item_type = ApprovalItemType(method);
  const bool permissions =
      EqualsIgnoreAsciiCase(item_type, "permissions") || EqualsIgnoreAsciiCase(item_type, "permission");

  std::optional<std::string> thread_id;
  if (params) thread_id = json::StringMemberOf(*params, "threadId");
  if (!thread_id || thread_id->empty()) {
    logger_.Log(kLogApprovalNoThreadId, method);
    co_return permissions ? EmptyGrantAnswer() : DeclineDecisionAnswer();
  }

  // Permissions grants always go to the person.
  const bool asks_policy = seam_ && !permissions && params.has_value();
  if (asks_policy) {
    // Any verdict other than these two falls through to the person.
    const CodexHostedVerdict verdict = co_await seam_->get().EvaluateAsync(method, *params, cancel);
    if (verdict == CodexHostedVerdict::kAccept) co_return DecisionAnswer("accept");
    if (verdict == CodexHostedVerdict::kDecline) co_return DeclineDecisionAnswer();
  }

  CodexApprovalCard card = CodexApprovalCard::For(item_type, params, file_changes_);
  AcpInteractionRequest request;
  request.agent_id = agent_id_;
  request.acp_session_id = *thread_id;
  request.kind = "permission";
  request.tool_name = std::move(card.tool_name);
  request.tool_input = std::move(card.tool_input);
  if (params) request.tool_call_id = json::StringMemberOf(*params, "itemId");
  request.options = ApprovalCardOptions();

  // Shared by the refusals after a failed relay call. The seam hears of a refusal only if it was
  // asked first, so permission requests are not recorded. It reads params by reference, which is
  // why params must not be moved from before the end.
  auto decline_recorded = [&] {
    if (asks_policy) seam_->get().RecordUserDecline(method, *params);
    return permissions ? EmptyGrantAnswer() : DeclineDecisionAnswer();
  };

  // The limit starts with a token of its own, so only the passing of time fires it. linked fires
  // on that or on the caller's cancel. The relay receives both tokens and can thus tell a timeout
  // from a cancellation.
  TimeLimit timeout = co_await TimeLimit::Start(clock_, timeout_, CancelToken());
  const CancelSource linked = CancelSource::LinkedTo(cancel);
  const CancelRegistration timed_out = timeout.Token().OnCancel([linked] { linked.Cancel(); });

  // Counted only while the relay is waiting, so requests settled by policy never show up.
  // StartCompaction refuses to start while this count is at least 1.
  open_cards_.fetch_add(1, std::memory_order_acq_rel);
  Result<AcpInteractionDecision> decision =
      co_await relay_.RequestAcpInteractionAsync(std::move(request), linked.Token(), timeout.Token());
  open_cards_.fetch_sub(1, std::memory_order_acq_rel);

  if (!decision) {
    // linked is tested as well because the relay may report some other error after a cancel. The
    // test decides only how the failure is logged; both cases are refused.
    if (decision.error().IsCancelled() || linked.IsCancelled()) {
      logger_.Log(kLogApprovalCancelled, method);
    } else {
      logger_.Log(kLogApprovalUnexpected, method, decision.error().message);
    }
    co_return decline_recorded();
  }
  if (permissions) co_return MapPermissionsGrantAnswer(*decision, params);
  JsonElement answer = MapCardDecision(*decision);
  // Compares the mapped answer and not the outcome, so each way of ending in a decline is
  // recorded, including an allowing outcome without an accept option.
  if (answer == DeclineDecisionAnswer() && asks_policy) seam_->get().RecordUserDecline(method, *params);
  co_return answer;
}

}  // namespace drav
