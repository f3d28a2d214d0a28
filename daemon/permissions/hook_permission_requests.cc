/*
 * Answers a vendor's permission hook: Read checks the body, then the request takes one lane and
 * ends in a JSON reply, a pass-through to the vendor's own review, or a bare status. Under an own
 * token the lanes are tried in order: unattended agent, policy, vendor auto-review, a person's
 * prompt raced by the server, and the server alone. Under a reviewer's token only the allowed
 * tools pass, and the rest is denied or yielded. The lanes share the broker, where a prompt is
 * settled, and a refusal ledger, which must learn of refusals and of calls whose outcome is left
 * to the vendor.
 */
#include "daemon/permissions/hook_permission_requests.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "core/base/round_trip_time.h"
#include "core/control/permission_messages.h"
#include "core/control/permission_pending.h"
#include "core/fs/secure_random.h"
#include "core/harness/claude/claude_permissions.h"
#include "core/json/boost_dom.h"
#include "core/json/element_access.h"
#include "daemon/permissions/hook_vendor_rules.h"

namespace drav {

namespace asio = boost::asio;

// One request as Read checked it. The body is kept along with the members taken from it. An empty
// optional means the member was absent or, for the loosely read ones, unusable. `session` may be
// empty while `reported_session` never is, so code that dereferences `session` needs an attributed
// agent or its own test first.
struct HookPermissionRequests::Request {
  std::string vendor;
  json::JsonObject body;
  // "session_id" without its hyphens: for logs and the server-only path.
  std::string reported_session;
  // The GUID form, when the id is one.
  std::optional<std::string> session;
  std::optional<std::string> tool_name;
  std::optional<json::JsonElement> tool_input;
  std::optional<json::JsonElement> suggestions;
  std::optional<std::string> agent_id;
  std::optional<std::string> cwd;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> transcript_path;
  std::optional<std::string> subagent_id;

  // The call as a policy seam takes it. Absent texts become empty ones here, while tool_input,
  // tool_use_id and transcript_path stay optional.
  ClaudeHostedPermissionCall Call(const std::string& agent) const {
    return ClaudeHostedPermissionCall{.session_id = session.value_or(""),
                                      .agent_id = agent,
                                      .tool_name = tool_name.value_or(""),
                                      .tool_input = tool_input,
                                      .cwd = cwd.value_or(""),
                                      .tool_use_id = tool_use_id,
                                      .transcript_path = transcript_path};
  }
};

namespace {

constexpr int kHookReplied = 200;
constexpr int kUnreadableRequest = 400;
constexpr int kRouteFailed = 500;

// A text member that must be text when present: another kind makes the
// request unreadable (400); JSON null counts as absent.
Result<std::optional<std::string>> StrictText(const json::JsonObject& body, std::string_view name) {
  const json::JsonElement* value = body.Find(name);
  if (value == nullptr || value->kind() == json::JsonElement::Kind::kNull) return std::optional<std::string>();
  std::optional<std::string> text = json::StringOf(*value);
  if (!text) return Error::Make(ErrorReason::kInvalid, "\"" + std::string(name) + "\" is not a text");
  return text;
}

// A text member; another kind, and with `non_empty` an empty text, is
// absent.
std::optional<std::string> LooseText(const json::JsonObject& body, std::string_view name, bool non_empty) {
  const json::JsonElement* value = body.Find(name);
  if (value == nullptr) return std::nullopt;
  std::optional<std::string> text = json::StringOf(*value);
  if (!text || (non_empty && text->empty())) return std::nullopt;
  return text;
}

std::optional<json::JsonElement> ElementMember(const json::JsonObject& body, std::string_view name) {
  const json::JsonElement* value = body.Find(name);
  if (value == nullptr || !value->IsDefined()) return std::nullopt;
  return *value;
}

// What a vendor's session id is made of: no path, no control byte, no
// novel.
bool IsSessionIdShape(std::string_view id) {
  // An empty id passes both tests, as all_of holds for an empty range; Read turns it away
  // afterwards with its blank check.
  if (id.size() > HookPermissionRequests::kMaxSessionIdBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// "tool_input" is an object whose "command", when it has one, is a text
// without a NUL (which no shell runs as it reads). Anything else is a call
// no rule can read: it is refused at once rather than put to anyone.
bool IsToolInputShape(const json::JsonElement& input) {
  if (input.kind() != json::JsonElement::Kind::kObject) return false;
  const std::optional<json::JsonElement> command = json::MemberOf(input, "command");
  if (!command) return true;
  const std::optional<std::string> text = json::StringOf(*command);
  return text && text->find('\0') == std::string::npos;
}

// Absent, empty, or made only of spaces, tabs and line breaks.
bool IsBlank(const std::optional<std::string>& text) {
  return !text || text->find_first_not_of(" \t\r\n") == std::string::npos;
}

std::optional<boost::json::value> Parsed(const std::optional<json::JsonElement>& element) {
  return element ? json::ToBoostDom(*element) : std::nullopt;
}

// A vendor without rules counts as having no review of its own.
bool HasOwnAutoReview(std::string_view vendor) {
  const std::optional<HookVendorRules> rules = HookVendorRules::For(vendor);
  return rules && rules->own_auto_review;
}

// Works on its own copy of the event, so the evaluation result it was taken from keeps its
// effective_outcome.
PolicyDecisionEventV1 WithEffective(PolicyDecisionEventV1 event, std::string effective) {
  event.effective_outcome = std::move(effective);
  return event;
}

// The prompt a person (or the server) answers for `agent`'s request.
std::optional<PermissionPendingDto> PendingOf(const HookPermissionRequests::Request& request,
                                              const AttributedAgent& agent, std::string requested_at) {
  // Dereferences the session, so it may be called only for a request that has one; an attributed
  // agent implies that. The result may be none, and the caller then has no prompt to show.
  return BuildPermissionPending(PendingPromptFields{.request_id = RandomHex(32),
                                                    .agent_id = agent.agent_id,
                                                    .session_id = *request.session,
                                                    .vendor = request.vendor,
                                                    .tool_name = request.tool_name,
                                                    .tool_input = request.tool_input,
                                                    .suggestions = request.suggestions,
                                                    .requested_at = std::move(requested_at),
                                                    .tool_use_id = request.tool_use_id});
}

}  // namespace

// A plain allow for a vendor without updates comes out as
// {"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}}.
// Updates and changed input are added only for vendors whose rules take them; a message goes only
// with a deny.
std::string HookReplyJson::Build(const PermissionDecision& decision, std::string_view vendor,
                                 const std::optional<json::JsonElement>& suggestions, std::string_view tool_name) {
  boost::json::object inner;
  inner["behavior"] = decision.behavior;
  const bool allow = decision.behavior == "allow";
  const bool deny = decision.behavior == "deny";
  const std::optional<HookVendorRules> rules = HookVendorRules::For(vendor);
  if (rules && rules->replies_with_updates) {
    if (allow) {
      // Both lists are optional: a decision without choices, or a request without suggestions,
      // reaches UpdatesFor as a null pointer. When it answers none, the member is left out rather
      // than written empty.
      const std::optional<boost::json::value> choices = Parsed(decision.apply_permissions);
      const std::optional<boost::json::value> offered = Parsed(suggestions);
      if (std::optional<boost::json::array> updates =
              ClaudePermissions::UpdatesFor(choices ? &*choices : nullptr, offered ? &*offered : nullptr, tool_name)) {
        inner["updatedPermissions"] = std::move(*updates);
      }
    }
    if (std::optional<boost::json::value> input = Parsed(decision.updated_input)) inner["updatedInput"] = *input;
  }
  if (deny && !IsBlank(decision.message)) inner["message"] = *decision.message;
  boost::json::object output;
  output["hookEventName"] = "PermissionRequest";
  output["decision"] = std::move(inner);
  boost::json::object reply;
  reply["hookSpecificOutput"] = std::move(output);
  return boost::json::serialize(reply);
}

// logger_ copies parts.logger before the last initializer moves it away. Members are initialized
// in the order of their declaration, so server_leg_ has to stay declared after logger_.
HookPermissionRequests::HookPermissionRequests(Parts parts)
    : hooks_(parts.hooks),
      broker_(parts.broker),
      decisions_(parts.decisions),
      server_(parts.server),
      seams_(parts.seams),
      events_(parts.events),
      clock_(parts.clock),
      logger_(parts.logger),
      server_leg_(parts.broker, parts.server, std::move(parts.logger)) {}

// Has three results: an error when a member that must be text is of another kind, an empty
// optional when the JSON, the session id or the tool input is unusable, and the request otherwise.
// Both callers answer the first two with the same 400.
Result<std::optional<HookPermissionRequests::Request>> HookPermissionRequests::Read(std::string vendor,
                                                                                    std::string_view text) const {
  Result<json::JsonObject> parsed = json::ParseObject(text);
  if (!parsed) return std::optional<Request>();
  Request request{.vendor = std::move(vendor), .body = std::move(*parsed)};
  const json::JsonObject& body = request.body;
  Result<std::optional<std::string>> session_member = StrictText(body, "session_id");
  if (!session_member) return session_member.error();
  const std::optional<std::string>& session = *session_member;
  if (session && !IsSessionIdShape(*session)) return std::optional<Request>();
  // "ab-12" is reported as "ab12".
  if (session) {
    for (char c : *session) {
      if (c != '-') request.reported_session.push_back(c);
    }
  }
  // Catches a missing session_id, an empty one, and one made only of hyphens, such as "---", which
  // passes the shape test but has nothing left.
  if (IsBlank(request.reported_session)) return std::optional<Request>();
  // An id that is no GUID leaves `session` empty without failing the request: it can then be
  // attributed to no agent, but the server can still be asked about it.
  request.session = PermissionWire::Canonical(request.reported_session);
  // These three are read strictly: a number as "tool_name", for instance, makes the whole request
  // unreadable instead of passing for a nameless tool. The pairs hold pointers to the request's
  // fields, so the loop fills them in place.
  for (auto [name, member] : {std::pair{"tool_name", &request.tool_name}, std::pair{"agent_id", &request.agent_id},
                              std::pair{"cwd", &request.cwd}}) {
    Result<std::optional<std::string>> read = StrictText(body, name);
    if (!read) return read.error();
    *member = std::move(*read);
  }
  request.tool_input = ElementMember(body, "tool_input");
  if (request.tool_input && !IsToolInputShape(*request.tool_input)) return std::optional<Request>();
  request.suggestions = ElementMember(body, "permission_suggestions");
  // The remaining texts are read loosely and cannot fail the request. An empty tool_use_id is kept
  // as it is, while an empty transcript path or subagent id counts as absent.
  request.tool_use_id = LooseText(body, "tool_use_id", false);
  request.transcript_path = LooseText(body, "transcript_path", true);
  request.subagent_id = LooseText(body, "subagent_id", true);
  return std::optional<Request>(std::move(request));
}

asio::awaitable<HookAnswer> HookPermissionRequests::HandleAsync(std::string vendor, std::string_view text,
                                                                std::optional<std::string> token_agent,
                                                                TaskScope& tasks, CancelToken cancel,
                                                                CancelToken caller_gone) {
  Result<std::optional<Request>> request = Read(std::move(vendor), text);
  if (!request || !*request) co_return HookAnswer{kUnreadableRequest, {}};
  // The parsed request lives in this coroutine's frame, and the lanes below take it by reference.
  // Awaiting them here, rather than handing the awaitable on, keeps it alive while they are
  // suspended.
  co_return co_await OwnTokenAsync(**request, token_agent, tasks, std::move(cancel), std::move(caller_gone));
}

// The checks run from the cheapest grant to the strictest proof: reserved channel tools, the
// reviewer's allowlist, then the conditions for yielding to the vendor's own review. Nothing here
// prompts a person or asks the server, and a call that meets none of the conditions is denied.
asio::awaitable<HookAnswer> HookPermissionRequests::HandleReviewerAsync(std::string vendor, std::string_view text,
                                                                        std::shared_ptr<const ReviewerGrant> grant,
                                                                        std::function<bool()> live,
                                                                        CancelToken cancel) {
  Result<std::optional<Request>> read = Read(std::move(vendor), text);
  if (!read || !*read) co_return HookAnswer{kUnreadableRequest, {}};
  const Request& request = **read;
  // Any readable request counts as activity, even one refused further down.
  if (grant->activity) grant->activity->Advance();
  if (IsBlank(request.tool_name)) co_return HookAnswer{kUnreadableRequest, {}};
  const std::string& tool = *request.tool_name;
  const PermissionDecision allow{.behavior = "allow"};
  // Tested before the vendor, the allowlist and the agent are looked at, so these tools pass for
  // every grant.
  if (ReviewerGrants::IsReservedChannelTool(tool)) {
    logger_.Log(kLogReservedChannelToolAutoApproved, tool, request.reported_session, request.vendor);
    co_return Reply(request, allow);
  }
  if (ReviewerGrants::IsReviewerToolAllowed(request.vendor, tool, grant->allowlist_servers)) {
    co_return Reply(request, allow);
  }
  // What is left can only be yielded, and that takes all four: a vendor with its own review, a
  // tool that is not an MCP one, an agent in the grant, and that agent set to "auto_review". For
  // example, "mcp__files__read" outside the allowlist is denied whatever the agent's setting.
  if (!HasOwnAutoReview(request.vendor) || tool.starts_with("mcp__") || !grant->agent ||
      grant->agent->approvals_reviewer != "auto_review") {
    logger_.Log(kLogReviewerToolDenied, tool, request.reported_session);
    co_return Reply(request, PermissionSettlements::PlainDeny());
  }
  const AttributedAgent& agent = *grant->agent;
  // The session named in the body is only a claim. Without a GUID, or when the session is not
  // shown to belong to the grant's agent in time, the call is denied.
  if (!request.session || !co_await IsOwnSessionAsync(agent.agent_id, *request.session, live, cancel)) {
    logger_.Log(kLogReviewerSessionUnproven, agent.agent_id, request.reported_session);
    co_return Reply(request, PermissionSettlements::PlainDeny());
  }
  PermissionRefusalLedger& ledger = *grant->refusals;
  // A value means deny; none means the vendor's review may decide. The refusals go to the grant's
  // own ledger here, not to own_ledger_.
  if (co_await UnattendedBehaviorAsync(agent, ledger, request, cancel)) {
    RecordRefusal(ledger, request, &agent, "deny");
    co_return Reply(request, PermissionSettlements::PlainDeny());
  }
  // The vendor decides after this reply and its verdict does not come back through it, so the
  // ledger can no longer claim to know every refusal of the session.
  ledger.MarkIncomplete(*request.session);
  logger_.Log(kLogReviewerYieldedToCodexAutoReview, tool, request.reported_session);
  co_return HookAnswer{kHookReplied, std::string(HookReplyJson::kPassThrough)};
}

// Polls until the session has an owner. An owner other than the agent ends it at once with false;
// no owner yet is retried until the window closes or Wait answers false. The window is tested
// after the lookup, so at least one lookup is made while the grant is live.
asio::awaitable<bool> HookPermissionRequests::IsOwnSessionAsync(const std::string& agent_id, const std::string& session,
                                                                const std::function<bool()>& live, CancelToken cancel) {
  const Clock::SteadyTime began = clock_.SteadyNow();
  while (true) {
    if (!live()) co_return false;
    const std::optional<AttributedAgent> owner =
        hooks_.AttributePermission(PermissionAttribution{.session_id = session});
    // The grant is tested again after the lookup, so one that ended in the meantime proves
    // nothing.
    if (owner) co_return owner->agent_id == agent_id&& live();
    if (clock_.SteadyNow() - began >= kOwnSessionProofWindow) co_return false;
    if (!co_await clock_.Wait(kOwnSessionProofPoll, cancel)) co_return false;
  }
}

asio::awaitable<HookAnswer> HookPermissionRequests::OwnTokenAsync(const Request& request,
                                                                  const std::optional<std::string>& token_agent,
                                                                  TaskScope& tasks, CancelToken cancel,
                                                                  CancelToken caller_gone) {
  std::optional<AttributedAgent> agent;
  // Without a GUID session no agent is looked up: the request is then denied under an agent's
  // token and otherwise goes to the server alone.
  if (request.session) {
    agent = AttributeUnder(
        hooks_, PermissionAttribution{.agent_id = request.agent_id, .session_id = request.session, .cwd = request.cwd},
        token_agent);
  }
  // An agent's token asks for that agent alone: nothing else is put to a
  // person or the server under it.
  if (token_agent && !agent) {
    logger_.Log(kLogForeignAgentDenied, request.tool_name.value_or(""), *token_agent, request.reported_session);
    co_return Reply(request, PermissionSettlements::PlainDeny());
  }
  // The session can be dereferenced here and in the lanes below, as an agent is only ever set when
  // the request has one.
  if (agent && agent->bridged_since_start) own_ledger_.MarkBridgedSinceStart(*request.session);

  // Nobody is there to answer an unattended agent's prompt, so it leaves before one is built and
  // never reaches the person's or the server's lane.
  if (agent && agent->unattended) co_return co_await UnattendedAnswerAsync(request, *agent, cancel);

  // Built ahead of the policy because an allow by policy needs it too: the broker is told of the
  // call through it.
  std::optional<PermissionPendingDto> pending;
  if (agent) pending = PendingOf(request, *agent, FormatRoundTripUtc(clock_.UtcNow()));
  bool hold_for_person = agent && agent->policy_unavailable;

  // An absent or empty snapshot skips the policy and leaves the flag as it was set above.
  if (agent && agent->policy_snapshot && !agent->policy_snapshot->IsEmpty()) {
    if (std::optional<HookAnswer> decided =
            co_await PolicyAnswerAsync(request, *agent, pending, hold_for_person, cancel)) {
      co_return std::move(*decided);
    }
  }

  // hold_for_person blocks this shortcut: when the policy asks for a person or could not be relied
  // on, the call goes to the prompt instead of the vendor's review.
  if (HasOwnAutoReview(request.vendor) && !hold_for_person && agent && agent->approvals_reviewer == "auto_review") {
    own_ledger_.MarkIncomplete(*request.session);
    logger_.Log(kLogYieldedToCodexAutoReview, request.tool_name.value_or(""), agent->agent_id);
    co_return HookAnswer{kHookReplied, std::string(HookReplyJson::kPassThrough)};
  }
  // Reached with an agent but no prompt when PendingOf gave none; that case is logged and goes to
  // the server like a request without an agent.
  if (pending) {
    co_return co_await HumanLaneAsync(request, *agent, std::move(*pending), tasks, std::move(cancel),
                                      std::move(caller_gone));
  }
  if (agent) logger_.Log(kLogPendingOutOfBounds, request.reported_session);
  co_return co_await ServerOnlyAsync(request, std::move(cancel));
}

// Turns exceptions from the seam into errors, so the callers handle a failed evaluation as a
// value. Success still has two forms: a result, or none when the seam has nothing to say.
asio::awaitable<Result<std::optional<ClaudeHostedPolicyResult>>> HookPermissionRequests::EvaluatePolicyAsync(
    const Request& request, const std::string& agent_id, const PolicySnapshot& snapshot,
    PermissionRefusalLedger& ledger, bool unattended, CancelToken cancel) {
  IHostedPolicySeam* seam = seams_.For(request.vendor);
  // The bridge takes no request of a vendor without hooks on it.
  if (seam == nullptr) co_return Error::Make(ErrorReason::kInvalid, "no policy seam judges " + request.vendor);
  try {
    co_return co_await seam->EvaluateAsync(request.Call(agent_id), snapshot, ledger, unattended, cancel);
  } catch (const std::exception& e) {
    co_return Error::Make(ErrorReason::kIo, e.what());
  }
}

// Has two endings only, deny or pass-through; no allow is ever given here.
asio::awaitable<HookAnswer> HookPermissionRequests::UnattendedAnswerAsync(const Request& request,
                                                                          const AttributedAgent& agent,
                                                                          CancelToken cancel) {
  std::optional<std::string> behavior = co_await UnattendedBehaviorAsync(agent, own_ledger_, request, cancel);
  if (behavior) {
    RecordRefusal(own_ledger_, request, &agent, "deny");
    co_return Reply(request, PermissionSettlements::PlainDeny());
  }
  own_ledger_.MarkIncomplete(*request.session);
  logger_.Log(kLogYieldedToCodexAutoReview, request.tool_name.value_or(""), agent.agent_id);
  co_return HookAnswer{kHookReplied, std::string(HookReplyJson::kPassThrough)};
}

// Answers the request when the policy allows or denies it, and none when it must go on to the next
// lane. In that second case hold_for_person tells the caller whether the vendor's own review may
// still take the call.
asio::awaitable<std::optional<HookAnswer>> HookPermissionRequests::PolicyAnswerAsync(
    const Request& request, const AttributedAgent& agent, const std::optional<PermissionPendingDto>& pending,
    bool& hold_for_person, CancelToken cancel) {
  const PolicySnapshot& snapshot = *agent.policy_snapshot;
  hold_for_person = snapshot.degraded;
  Result<std::optional<ClaudeHostedPolicyResult>> evaluated =
      co_await EvaluatePolicyAsync(request, agent.agent_id, snapshot, own_ledger_, false, cancel);
  if (!evaluated) {
    logger_.Log(kLogPolicyEvaluationFailed, agent.agent_id, evaluated.error().message);
    // A failed evaluation is treated as a question for a person, not as an allow or a deny.
    hold_for_person = true;
  } else if (const std::optional<ClaudeHostedPolicyResult>& result = *evaluated) {
    if (result->outcome == PolicyOutcome::kAllow || result->outcome == PolicyOutcome::kDeny) {
      const std::string behavior = result->outcome == PolicyOutcome::kAllow ? "allow" : "deny";
      LogDecision(agent.agent_id, request, behavior, "policy");
      events_.Enqueue(agent.agent_id, result->event);
      // A call allowed here never has a prompt registered, so this is where the broker learns of
      // it. A deny owes it nothing.
      if (behavior == "allow" && pending) broker_.OweCall(*pending, request.subagent_id);
      // Called for both behaviors; RecordRefusal itself ignores anything but "deny".
      RecordRefusal(own_ledger_, request, &agent, behavior);
      co_return Reply(request, PermissionDecision{.behavior = behavior});
    }
    events_.Enqueue(agent.agent_id, result->event);
    if (result->outcome == PolicyOutcome::kAsk) hold_for_person = true;
    // No outcome with failure class "judge_uncertain", or with no failure at all, leaves the flag
    // alone; no outcome with any other failure class holds the call for a person.
    if (result->outcome == PolicyOutcome::kNone && result->event.failure_class &&
        *result->event.failure_class != "judge_uncertain") {
      hold_for_person = true;
    }
  }
  co_return std::nullopt;
}

// Answers none to yield to the vendor's own review and "deny" otherwise. Every condition can only
// turn the yield off, so a doubt at any stage ends in a deny.
asio::awaitable<std::optional<std::string>> HookPermissionRequests::UnattendedBehaviorAsync(
    const AttributedAgent& agent, PermissionRefusalLedger& ledger, const Request& request, CancelToken cancel) {
  bool yield =
      HasOwnAutoReview(request.vendor) && agent.approvals_reviewer == "auto_review" && !agent.policy_unavailable;
  // The policy is consulted only while a yield is still possible. Without a snapshot, or with an
  // empty one, the agent's settings decide alone.
  if (yield && agent.policy_snapshot && !agent.policy_snapshot->IsEmpty()) {
    // `yield` is true on entry to this block, so the assignment loses nothing. A degraded snapshot
    // is still evaluated, which lets the event be recorded with the deny it leads to.
    yield = !agent.policy_snapshot->degraded;
    Result<std::optional<ClaudeHostedPolicyResult>> evaluated =
        co_await EvaluatePolicyAsync(request, agent.agent_id, *agent.policy_snapshot, ledger, true, cancel);
    if (!evaluated) {
      logger_.Log(kLogUnattendedPolicyEvaluationFailed, agent.agent_id, evaluated.error().message);
      yield = false;
    } else if (const std::optional<ClaudeHostedPolicyResult>& result = *evaluated) {
      const std::optional<std::string>& failure = result->event.failure_class;
      // An allow by policy gives a pass-through, not an allow. An ask becomes a deny, since no
      // person is there to be asked, and so does any failure class except "judge_uncertain".
      yield = yield && (result->outcome == PolicyOutcome::kAllow || result->outcome == PolicyOutcome::kNone) &&
              (!failure || *failure == "judge_uncertain");
      // Sent only once `yield` is final, as the event carries what really happens to the call
      // beside what the policy said.
      events_.Enqueue(agent.agent_id, WithEffective(result->event, yield ? "pass_through" : "deny"));
    }
  }
  if (yield) co_return std::nullopt;
  logger_.Log(kLogUnattendedRequestDenied, request.tool_name.value_or(""), agent.agent_id);
  co_return std::string("deny");
}

// Registers the prompt, lets the server leg run beside it, and waits for whichever settles it
// first. The broker is the only judge of who was first: each way out of the wait goes through
// TrySettle, and losing there means taking the other side's answer.
asio::awaitable<HookAnswer> HookPermissionRequests::HumanLaneAsync(const Request& request, const AttributedAgent& agent,
                                                                   PermissionPendingDto pending, TaskScope& tasks,
                                                                   CancelToken cancel, CancelToken caller_gone) {
  const std::string request_id = pending.request_id;
  // The prompt is registered before the server leg starts, because that leg is handed the
  // completion this returns. If registration fails there is nothing to wait for, and the hook gets
  // a bare 500.
  Result<Completion<PermissionSettlement>> registered = broker_.Register(pending, request.subagent_id);
  if (!registered) {
    logger_.Log(kLogPromptNotRegistered, request_id, registered.error().message);
    co_return HookAnswer{kRouteFailed, {}};
  }
  const Completion<PermissionSettlement> settled = *registered;
  tasks.Spawn("permission server leg", server_leg_.RunAsync(pending, request.tool_name, request.tool_input,
                                                            request.suggestions, settled, cancel));

  // Only a starting value; both branches below replace it.
  Result<PermissionSettlement> outcome = Error::Cancelled();
  bool expired = false;
  // `caller_gone` fires with `cancel` too.
  if (agent.person_deadline) {
    TimeLimit limit = co_await TimeLimit::Start(clock_, *agent.person_deadline, caller_gone);
    outcome = co_await settled.Wait(limit.Token());
    // Read inside the block because `limit` ends with it. A settled prompt never counts as
    // expired, even if the time ran out at the same moment.
    expired = !outcome && limit.Expired();
  } else {
    outcome = co_await settled.Wait(caller_gone);
  }
  // Three reasons can end the wait: the person's deadline, the daemon stopping, or the hook going
  // away. The deadline is looked at first, so an expiry during a stop is still a timeout.
  if (!outcome) {
    const bool stopping = !expired && cancel.IsCancelled();
    if (!expired && !stopping) {
      // The hook's request went away: an answer now would be for a call
      // nobody waits for, so the prompt is withdrawn and a late one refused.
      if (broker_.TrySettle(request_id, PermissionSettlements::PlainDeny(), "withdrawn", "hook_gone")) {
        LogDecision(pending.agent_id, request, "withdrawn", "hook_gone");
        // Status 0 with no body, as no caller is left to read a reply.
        co_return HookAnswer{0, {}};
      }
    } else if (broker_.TrySettle(request_id, PermissionSettlements::PlainDeny(), "deny",
                                 expired ? "timeout" : "daemon_shutdown")) {
      // Only a timeout is logged and noted as a refusal. A stop of the daemon denies the call
      // without either.
      if (expired) {
        LogDecision(pending.agent_id, request, "deny", "timeout");
        RecordRefusal(own_ledger_, request, &agent, "deny");
      }
      co_return Reply(request, PermissionSettlements::PlainDeny());
    }
    // Someone settled it at that moment: their answer stands.
    outcome = co_await settled.Wait();
    // Should even the settled answer not be readable, the call is denied.
    if (!outcome) co_return Reply(request, PermissionSettlements::PlainDeny());
  }
  LogDecision(pending.agent_id, request, outcome->outcome, outcome->source);
  RecordRefusal(own_ledger_, request, &agent, outcome->decision.behavior);
  co_return Reply(request, outcome->decision);
}

// Takes the id without hyphens, which is present even when it is no GUID. A failed request to the
// server is logged and becomes a deny, so an unreachable server never lets a call through.
asio::awaitable<HookAnswer> HookPermissionRequests::ServerOnlyAsync(const Request& request, CancelToken cancel) {
  Result<PermissionDecision> decision = co_await server_.RequestPermissionAsync(
      request.reported_session, request.tool_name, request.tool_input, request.suggestions, std::move(cancel));
  if (!decision) {
    logger_.Log(kLogRequestPermissionFailed, request.reported_session, decision.error().message);
    decision = PermissionDecision{.behavior = "deny"};
  }
  // No agent is passed, so a deny only marks the session incomplete, and without a GUID session it
  // notes nothing.
  RecordRefusal(own_ledger_, request, nullptr, decision->behavior);
  co_return Reply(request, *decision);
}

// Notes a refusal in the given ledger and does nothing for other behaviors, vendors without a
// seam, or requests without a session. It catches the seam's standard exceptions, so a failed note
// does not cost the hook its answer.
void HookPermissionRequests::RecordRefusal(PermissionRefusalLedger& ledger, const Request& request,
                                           const AttributedAgent* agent, std::string_view behavior) {
  IHostedPolicySeam* seam = seams_.For(request.vendor);
  if (seam == nullptr || behavior != "deny" || !request.session) return;
  try {
    // The full call is noted only when the agent's policy uses the judge. Otherwise the session is
    // just marked as having refusals the ledger does not hold.
    if (agent && agent->policy_snapshot && agent->policy_snapshot->JudgeEnabled()) {
      seam->RecordRefusal(ledger, request.Call(agent->agent_id));
    } else {
      ledger.MarkIncomplete(*request.session);
    }
  } catch (const std::exception& e) {
    logger_.Log(kLogRefusalNoteFailed, *request.session, e.what());
    // The refusal did happen but could not be noted, so the ledger must not pass for complete.
    ledger.MarkIncomplete(*request.session);
  }
}

// Records what became of a request and who decided it, such as "deny" by "timeout" or "allow" by
// "policy". A missing session or tool name is written as an empty text.
void HookPermissionRequests::LogDecision(const std::string& agent_id, const Request& request,
                                         const std::string& outcome, const std::string& source) {
  decisions_.Record(PermissionDecisionRecord{.decided_at = FormatRoundTripUtc(clock_.UtcNow()),
                                             .agent_id = agent_id,
                                             .session_id = request.session.value_or(""),
                                             .vendor = request.vendor,
                                             .tool_name = request.tool_name.value_or(""),
                                             .outcome = outcome,
                                             .source = source});
}

// A deny is a 200 as well: the status says that the hook got an answer, and the body says which.
HookAnswer HookPermissionRequests::Reply(const Request& request, const PermissionDecision& decision) const {
  return HookAnswer{kHookReplied, HookReplyJson::Build(decision, request.vendor, request.suggestions,
                                                       request.tool_name.value_or(""))};
}

}  // namespace drav
