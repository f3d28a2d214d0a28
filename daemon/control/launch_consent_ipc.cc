/*
 * Answers the launch-consent messages of the control socket: it streams pending prompts to a
 * subscriber, applies a client's verdict on a prompt, and reads or replaces the stored policy. The
 * request handlers leave the work to Resolve, Rules, ReplacePolicy and ReplacePolicyV2, which turn
 * message text into a reply without touching the socket. The policy is kept in store_ and the
 * waiting prompts in prompts_. A reply is written after the change is made, so a client that has
 * gone does not undo it.
 */
#include "daemon/control/launch_consent_ipc.h"

#include <boost/asio/this_coro.hpp>

#include "core/async/event.h"
#include "core/async/spawn.h"
#include "core/control/control_json.h"
#include "core/http/server_identity.h"
#include "daemon/control/control_connection.h"

namespace drav {
namespace {

constexpr LogMessage kLogSaveRuleRejected{1001001, LogLevel::kWarning, "LogSaveRuleRejected",
                                          "Consent save_rule rejected: {Error}"};
constexpr LogMessage kLogReplyNotWritten{1001002, LogLevel::kWarning, "LogConsentReplyNotWritten",
                                         "A consent reply could not be written to its client: {Error}"};

// The empty last field says that no rule was offered for saving.
ConsentAckDto RefusedConsentAck(std::string_view error) { return {false, std::string(error), std::nullopt}; }

LaunchConsentRule FromDto(const ConsentRuleDto& rule) {
  // Both callers refuse a rule without an action beforehand, so the "" fallback only keeps the
  // conversion total. Whether the action is a known word is not judged here.
  return {rule.action.value_or(""), rule.requester, rule.kind, rule.repo, rule.vendor};
}

// The match is exact: "Allow" or "" gives nullopt, which ReplacePolicy reports as an invalid
// default.
std::optional<LaunchConsentDefault> ParseDefault(std::string_view token) {
  if (token == "allow") return LaunchConsentDefault::kAllow;
  if (token == "deny") return LaunchConsentDefault::kDeny;
  if (token == "prompt") return LaunchConsentDefault::kPrompt;
  return std::nullopt;
}


}  // namespace

std::string_view LaunchConsentDefaultToken(LaunchConsentDefault value) {
  switch (value) {
    case LaunchConsentDefault::kDeny:
      return "deny";
    case LaunchConsentDefault::kPrompt:
      return "prompt";
    default:
      return "allow";
  }
}

ConsentPendingDto LaunchConsentIpc::ToDto(const LaunchConsentPromptRequest& prompt) {
  // Values are matched to fields by position, so swapping two of the same type would still compile
  // and mislabel the prompt.
  return {prompt.request_id,   prompt.requester,       prompt.kind,
          prompt.repo_path,    prompt.vendor,          prompt.requested_at,
          prompt.timeout_seconds, prompt.requester_display, prompt.prompt_id};
}

ConsentRuleDto LaunchConsentIpc::ToDto(const LaunchConsentRule& rule) {
  return {rule.action, rule.requester, rule.kind, rule.repo, rule.vendor};
}

// Works in three steps: check the whole answer, store the rule if one came along, then settle the
// prompt. Nothing is changed until the checks have passed.
ConsentAckDto LaunchConsentIpc::Resolve(std::string_view text, bool prompt_id_required) {
  auto read = ReadControlMessage<ConsentResolveDto>(text);
  if (!read) return RefusedConsentAck(ConsentWire::kMalformedResolve);
  const std::optional<ConsentResolveDto>& answer = *read;
  // Each optional is tested before it is read, so the order of the clauses matters. A rule may be
  // left out, but one that is sent needs an action.
  if (!answer || !answer->request_id || answer->request_id->empty() || !answer->decision ||
      (*answer->decision != "allow" && *answer->decision != "deny") ||
      (answer->save_rule && !answer->save_rule->action)) {
    return RefusedConsentAck(ConsentWire::kInvalidResolve);
  }
  // An id that is sent is passed on to TryResolve even when it is not required.
  if (prompt_id_required && (!answer->prompt_id || answer->prompt_id->empty())) {
    return RefusedConsentAck(ConsentWire::kPromptIdRequired);
  }
  // The rule is stored before the prompt is looked up: it stays whatever the
  // answer finds, and every rule the owner had before takes precedence.
  std::optional<bool> rule_saved;
  std::optional<std::string> rule_error;
  if (answer->save_rule) {
    LaunchConsentPolicy policy = store_.Current();
    // Appended to a local copy, and the policy is then offered to the store as a whole. Equal
    // rules are not merged here.
    policy.rules.push_back(FromDto(*answer->save_rule));
    // A rejected rule does not stop the answer: the verdict is still applied below, and the error
    // travels in the reply.
    if (auto stored = store_.TryReplace(policy); !stored) {
      rule_error = stored.error().message;
      logger_.Log(kLogSaveRuleRejected, *rule_error);
    }
    rule_saved = !rule_error;
  }
  std::optional<std::string_view> prompt_id;
  // A view into answer, which lives until the method returns.
  if (answer->prompt_id) prompt_id = *answer->prompt_id;
  if (!prompts_.TryResolve(*answer->request_id, *answer->decision == "allow", prompt_id)) {
    // rule_saved is reported here too, so a client whose prompt is gone still learns that its rule
    // was kept: false, kNotPending, true.
    return {false, std::string(ConsentWire::kNotPending), rule_saved};
  }
  // The first field speaks for the prompt and the last for the rule. An applied verdict with a
  // rejected rule gives true, the store's message, false; without a rule, both later fields are
  // empty.
  return {true, std::move(rule_error), rule_saved};
}

ConsentPolicyDto LaunchConsentIpc::Rules() const {
  const LaunchConsentPolicy policy = store_.Current();
  ConsentPolicyDto dto;
  dto.default_verdict = std::string(LaunchConsentDefaultToken(policy.default_verdict));
  dto.prompt_timeout_seconds = policy.prompt_timeout_seconds;
  // Makes the list present even when there are no rules; ReplacePolicy refuses a policy without a
  // list, so a client could not send this one back otherwise.
  dto.rules.emplace();
  for (const LaunchConsentRule& rule : policy.rules) dto.rules->push_back(ToDto(rule));
  return dto;
}

ConsentAckDto LaunchConsentIpc::ReplacePolicy(std::string_view text) {
  auto read = ReadControlMessage<ConsentPolicyDto>(text);
  if (!read || !*read || !(*read)->default_verdict || !(*read)->rules) {
    return RefusedConsentAck(ConsentWire::kMalformedPolicy);
  }
  const ConsentPolicyDto& sent = **read;
  // Every rule is checked before a policy is built, so one bad entry refuses the whole document,
  // and the conversion loop further down can dereference each entry.
  for (const std::optional<ConsentRuleDto>& rule : *sent.rules) {
    if (!rule || !rule->action) return RefusedConsentAck(ConsentWire::kMalformedPolicy);
  }
  const std::optional<LaunchConsentDefault> verdict = ParseDefault(*sent.default_verdict);
  if (!verdict) return RefusedConsentAck(ConsentWire::kInvalidDefault);
  LaunchConsentPolicy policy{*verdict, sent.prompt_timeout_seconds, {}};
  for (const std::optional<ConsentRuleDto>& rule : *sent.rules) policy.rules.push_back(FromDto(*rule));
  // A well-formed policy can still be turned down by the store, whose message then becomes the
  // reply's error.
  if (auto stored = store_.TryReplace(policy); !stored) return RefusedConsentAck(stored.error().message);
  return {true, std::nullopt, std::nullopt};
}

// Replaces the policy only if the client names this daemon and its server, so a request that
// reached the wrong daemon changes nothing. A missing policy is handed on as "null", which
// ReplacePolicy answers as malformed.
ConsentAckDto LaunchConsentIpc::ReplacePolicyV2(std::string_view text) {
  auto read = ReadControlMessage<ConsentPolicyPutV2Dto>(text);
  if (!read || !*read) return RefusedConsentAck(ConsentWire::kMalformedPolicy);
  const ConsentPolicyPutV2Dto& sent = **read;
  if (!sent.expected_name || sent.expected_name->empty() || !sent.expected_server_url ||
      sent.expected_server_url->empty()) {
    return RefusedConsentAck(ConsentWire::kMalformedPolicy);
  }
  // The name must be equal character for character, while the URL is compared by ServerIdentity's
  // own rule.
  if (*sent.expected_name != daemon_name_ ||
      !ServerIdentity::Matches(*sent.expected_server_url, std::string_view(server_url_))) {
    return RefusedConsentAck(ConsentWire::kIdentityMismatch);
  }
  // The policy goes the way of a plain replacement, as its own document.
  return ReplacePolicy(sent.policy ? WriteControlMessage(*sent.policy) : std::string("null"));
}

void LaunchConsentIpc::ReportUnlessWritten(const Result<void>& written) const {
  // A cancelled write belongs to an ending connection or daemon and is not worth a warning.
  if (!written && !written.error().IsCancelled()) logger_.Log(kLogReplyNotWritten, written.error().message);
}

boost::asio::awaitable<void> LaunchConsentIpc::WriteAck(ControlConnection& connection, const ConsentAckDto& ack) {
  const LocalFrame frame = LocalFrame::Text(FrameType::kConsentAck, WriteControlMessage(ack));
  ReportUnlessWritten(co_await connection.Write(frame));
}

// Runs two coroutines on one socket: this one writes prompts, while the watcher reads to notice a
// hang-up. Either can end the subscription, and this one returns only after the watcher has
// finished.
boost::asio::awaitable<void> LaunchConsentIpc::HandleSubscribeAsync(std::shared_ptr<ControlConnection> connection,
                                                                    CancelToken token) {
  const auto executor = co_await boost::asio::this_coro::executor;
  const LaunchConsentSubscriber subscriber = prompts_.Subscribe(executor);
  const CancelSource subscription = CancelSource::LinkedTo(token);
  const CancelToken ends = subscription.Token();
  // Cancelling the subscription cancels the socket's read and any write.
  auto abort = ends.OnCancel([connection] { connection->Cancel(); });
  auto watcher_ended = std::make_shared<Event>(executor);
  // Without the watcher, a client that left while no prompt was waiting would go unnoticed until
  // the next write.
  Spawn(executor, "consent subscription hang-up watch", WatchForHangUp(connection, subscription, watcher_ended));
  Result<void> written;
  // Ends when the queue yields nothing, as after a cancellation, or when a write fails.
  while (auto prompt = co_await subscriber.prompts->ReadAsync(ends)) {
    const LocalFrame frame = LocalFrame::Text(FrameType::kConsentPending, WriteControlMessage(ToDto(*prompt)));
    written = co_await connection->Write(frame);
    if (!written) break;
  }
  // Done before the wait below, so that no prompts are queued for a client that is no longer
  // served.
  prompts_.Unsubscribe(subscriber.id);
  // Must be read before the Cancel on the next line, which would make it true in every case. It
  // tells a write that failed by itself from one that was cut off.
  const bool cancelled = ends.IsCancelled();
  // Runs the abort callback, which cancels the watcher's pending read; after a failed write the
  // wait below could otherwise last until the client hangs up.
  subscription.Cancel();
  co_await watcher_ended->Wait();
  // If no prompt was sent, written still has its initial success value and nothing is logged.
  if (!cancelled) ReportUnlessWritten(written);
}

boost::asio::awaitable<void> LaunchConsentIpc::HandleResolveAsync(std::string text,
                                                                  std::shared_ptr<ControlConnection> connection,
                                                                  CancelToken, bool prompt_id_required) {
  const ConsentAckDto ack = Resolve(text, prompt_id_required);
  co_await WriteAck(*connection, ack);
}

boost::asio::awaitable<void> LaunchConsentIpc::HandleRulesGetAsync(std::shared_ptr<ControlConnection> connection,
                                                                   CancelToken) {
  // The answer is a rules frame, not an acknowledgement.
  const LocalFrame frame = LocalFrame::Text(FrameType::kConsentRules, WriteControlMessage(Rules()));
  ReportUnlessWritten(co_await connection->Write(frame));
}

boost::asio::awaitable<void> LaunchConsentIpc::HandleRulesPutAsync(std::string text,
                                                                   std::shared_ptr<ControlConnection> connection,
                                                                   CancelToken) {
  const ConsentAckDto ack = ReplacePolicy(text);
  co_await WriteAck(*connection, ack);
}

boost::asio::awaitable<void> LaunchConsentIpc::HandleRulesPutV2Async(std::string text,
                                                                     std::shared_ptr<ControlConnection> connection,
                                                                     CancelToken) {
  // Differs from the plain put only in the identity check; the client gets the same kind of
  // acknowledgement.
  const ConsentAckDto ack = ReplacePolicyV2(text);
  co_await WriteAck(*connection, ack);
}

}  // namespace drav
