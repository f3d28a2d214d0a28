// Permission prompts and agent interactions put to the server; the server's
// decision comes back later through the pending registries.

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/async/spawn.h"
#include "core/logging/log.h"
#include "core/recording/session_ids.h"
#include "daemon/hub/hub_payload.h"
#include "daemon/hub/relay_client.h"
#include "daemon/hub/daemon_registration.h"
#include "daemon/hub/hub_calls.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// The server has not taken ownership of the session yet: worth a few more
// tries.
bool IsOwnershipNotReady(const Error& error) {
  // Both the reason code and the phrase must match. This is the retry test for the two request
  // calls below, so any other failure ends their retries at once.
  return error.Is(signalr::HubReason::kServer) && error.message.find("owning session") != std::string::npos;
}

std::string OptionalJson(const std::optional<json::JsonElement>& value) {
  // Hub arguments are JSON text and go by position, so a missing value must still fill its place
  // with the literal null.
  if (!value || !value->IsDefined()) return "null";
  return std::string(value->text());
}

std::string OptionalText(const std::optional<std::string>& value) {
  if (!value) return "null";
  Result<std::string> text = hub_payload::Arg(*value);
  return text ? *text : "null";
}

}  // namespace

// Turns a failed answer into an outcome. Only a server error with this phrase means that the
// request is already closed; everything else, a local cancellation or an encoding error included,
// is kFailed. ResolveAbandonedInteractionAsync relies on the difference to decide whether to log.
RespondOutcome RelayClient::ClassifyRespondFailure(const Error& error) {
  if (error.Is(signalr::HubReason::kServer) && error.message.find("no longer pending") != std::string::npos) {
    return {RespondOutcomeKind::kNoLongerPending, error.message};
  }
  return {RespondOutcomeKind::kFailed, error.message};
}

// Puts the prompt to the server and returns the request id, not the decision. The decision is
// awaited separately under that id, as RequestPermissionAsync does.
asio::awaitable<Result<std::string>> RelayClient::BeginPermissionRequestAsync(
    std::string session_id, std::optional<std::string> tool_name, std::optional<json::JsonElement> tool_input,
    std::optional<json::JsonElement> suggestions, CancelToken cancel, std::function<bool()> abandoned) {
  // Encoded once, before the first try, because the inputs are moved from here; each retry sends
  // the same text. session_id is copied, since the retry call below still needs it.
  Result<std::string> argument = hub_payload::Arg(HostedPermissionRequest{session_id, std::move(tool_name), std::move(tool_input),
                                                             std::move(suggestions)});
  if (!argument) co_return argument.error();
  // The held pointer keeps the connection alive across the suspensions and retries below.
  auto self = connection_.Hold();
  Result<std::string> answer = co_await connection_.RetriedInvokeAsync(
      [self, argument = *argument, cancel, abandoned]() -> asio::awaitable<Result<std::string>> {
        // Checked before each try, so a prompt given up while waiting for a retry is not sent. The
        // function may be empty, as it is from RequestPermissionAsync, and calling an empty one
        // would throw.
        if (abandoned && abandoned()) {
          co_return Error::Make(PermissionRequestReason::kPermissionRequestAbandoned, std::string(kPermissionRequestAbandonedMessage));
        }
        co_return co_await self->InvokeCancellable("RequestPermission2", {argument}, cancel);
      },
      kLogPermissionRetry, session_id, cancel, IsOwnershipNotReady, kMaxOwnershipRetries);
  if (!answer) co_return answer.error();
  // The answer is JSON text, so the id has to be decoded from it before use.
  co_return hub_payload::Answer<std::string>(*answer);
}

asio::awaitable<Result<PermissionDecision>> RelayClient::RequestPermissionAsync(
    std::string session_id, std::optional<std::string> tool_name, std::optional<json::JsonElement> tool_input,
    std::optional<json::JsonElement> suggestions, CancelToken cancel) {
  // Two steps: the hub call yields an id, then the pending registry waits for the decision under
  // that id. If the first step fails there is nothing to wait for. The empty last argument means
  // that there is no abandonment check.
  Result<std::string> request_id = co_await BeginPermissionRequestAsync(
      std::move(session_id), std::move(tool_name), std::move(tool_input), std::move(suggestions), cancel, {});
  if (!request_id) co_return request_id.error();
  co_return co_await pending_permissions_.AwaitDecisionAsync(std::move(*request_id), cancel);
}

asio::awaitable<RespondOutcome> RelayClient::RespondToPermissionAsync(std::string session_id,
                                                                           std::string request_id,
                                                                           PermissionDecision decision) {
  // The call takes seven arguments by position. The last two hold the selected option's id and
  // label, which only ResolveAcpInteractionAsync fills, so a plain permission decision sends null
  // there.
  Result<std::string> answer = co_await connection_.InvokeCancellable(
      "RespondToPermission", {OptionalText(session_id), OptionalText(request_id), OptionalText(decision.behavior),
                              OptionalJson(decision.apply_permissions), OptionalJson(decision.updated_input), "null",
                              "null"},
      connection_.stopping());
  if (answer) co_return RespondOutcome::Delivered();
  co_return ClassifyRespondFailure(answer.error());
}

asio::awaitable<RespondOutcome> RelayClient::ResolveAcpInteractionAsync(std::string session_id,
                                                                             std::string request_id,
                                                                             AcpInteractionDecision decision) {
  // The answer is final here: our own wait for the server's answer ends with
  // it, so that its waiter, stopping, does not give the interaction up and
  // settle it on the server a second time (as cancelled).
  if (pending_interactions_.IsWaiting(request_id)) pending_interactions_.Resolve(request_id, decision);
  // The same seven places as in RespondToPermissionAsync: the outcome takes the place of the
  // behavior, and the two JSON places for permissions and input stay null.
  Result<std::string> answer = co_await connection_.InvokeCancellable(
      "RespondToPermission", {OptionalText(session_id), OptionalText(request_id), OptionalText(decision.outcome),
                              "null", "null", OptionalText(decision.selected_option_id),
                              OptionalText(decision.selected_option_label)},
      connection_.stopping());
  if (answer) co_return RespondOutcome::Delivered();
  co_return ClassifyRespondFailure(answer.error());
}

// Sends the decision together with who or what settled it, as one object to RespondToPermission2.
// When the server does not know that method, the older positional call is used instead, and
// settled_by is not passed on.
asio::awaitable<RespondOutcome> RelayClient::SettleAsync(std::string session_id, std::string request_id,
                                                              PermissionDecision decision, std::string settled_by) {
  Result<std::string> argument = hub_payload::Arg(MakePermissionSettlement(session_id, request_id, decision, settled_by));
  if (!argument) co_return ClassifyRespondFailure(argument.error());
  Result<std::string> answer = co_await connection_.InvokeCancellable("RespondToPermission2", {std::move(*argument)}, connection_.stopping());
  if (answer) co_return RespondOutcome::Delivered();
  // Only the unknown-method reply leads to the older call. After any other failure the decision is
  // not sent again, and the failure is classified as it stands.
  if (IsUnknownHubMethod(answer.error(), "RespondToPermission2")) {
    co_return co_await RespondToPermissionAsync(std::move(session_id), std::move(request_id), std::move(decision));
  }
  co_return ClassifyRespondFailure(answer.error());
}

asio::awaitable<Result<AcpInteractionDecision>> RelayClient::RequestAcpInteractionAsync(
    AcpInteractionRequest request, CancelToken cancel, std::function<void(const std::string&)> on_request_id,
    CancelToken timeout) {
  // With a timeout, relay and wait end on whichever comes first.
  std::optional<CancelSource> linked;
  // Holds the timeout registration until this coroutine ends, so it covers both the hub call and
  // the wait for the decision.
  std::vector<CancelRegistration> links;
  CancelToken token = cancel;
  if (timeout.CanBeCancelled()) {
    linked = CancelSource::LinkedTo(cancel);
    // The timeout cancels the linked source, not the caller's token. For example, when it fires
    // first, token is cancelled while cancel is not.
    links.push_back(timeout.OnCancel([source = *linked] { source.Cancel(); }));
    token = linked->Token();
  }
  Result<std::string> argument = hub_payload::Arg(request);
  if (!argument) co_return argument.error();
  auto self = connection_.Hold();
  Result<std::string> answer = co_await connection_.RetriedInvokeAsync(
      [self, argument = *argument, token]() {
        return self->InvokeCancellable("AcpRequestInteraction", {argument}, token);
      },
      kLogPermissionRetry, request.acp_session_id, token, IsOwnershipNotReady, kMaxOwnershipRetries);
  if (!answer) co_return answer.error();
  Result<std::string> request_id = hub_payload::Answer<std::string>(*answer);
  if (!request_id) co_return request_id.error();
  // Told before the wait starts, so the caller knows the id while the decision is still open.
  if (on_request_id) on_request_id(*request_id);
  // The request and its id are passed by reference; they live in this coroutine's frame, which
  // stays suspended until the wait is over. The timeout goes along separately because token alone
  // no longer tells which side ended the wait.
  co_return co_await AwaitInteractionDecisionAsync(request, *request_id, token, timeout);
}

asio::awaitable<Result<AcpInteractionDecision>> RelayClient::AwaitInteractionDecisionAsync(
    const AcpInteractionRequest& request, const std::string& request_id, CancelToken cancel, CancelToken timeout) {
  Result<AcpInteractionDecision> decision = co_await pending_interactions_.AwaitDecisionAsync(request_id, cancel);
  // Only a cancelled wait is settled on the server; a decision or another error goes straight
  // back. While the connection is stopping or being disposed nothing is sent.
  if (!decision && decision.error().IsCancelled() && !connection_.stopping().IsCancelled() && !connection_.disposing()) {
    // Told in the background: the caller sees its cancellation at once.
    Spawn(connection_.executor(), "abandoned interaction settle",
          // The held connection owns this client.
          [](std::shared_ptr<IHubCalls> held, RelayClient& relays, AcpInteractionRequest request,
             std::string request_id, std::string reason) -> asio::awaitable<void> {
            // The lambda captures nothing and takes its values as parameters, since those are kept
            // in the coroutine's frame while the lambda object itself is gone after the call. The
            // reason is "timeout" if the timeout has fired by then, even if the caller cancelled
            // too, and "cancel" otherwise.
            co_await relays.ResolveAbandonedInteractionAsync(std::move(request), std::move(request_id),
                                                             std::move(reason));
          }(connection_.Hold(), *this, request, request_id, timeout.IsCancelled() ? "timeout" : "cancel"));
  }
  co_return decision;
}

asio::awaitable<void> RelayClient::ResolveAbandonedInteractionAsync(AcpInteractionRequest request,
                                                                         std::string request_id, std::string reason) {
  // An id that has no canonical form is used as it was given.
  const std::string session_id = SessionIds::Canonical(request.acp_session_id).value_or(request.acp_session_id);
  RespondOutcome outcome;
  // This runs in the background with no caller to take an exception, so one is logged here and
  // ends the work.
  try {
    outcome = co_await SettleAsync(session_id, request_id, PermissionDecision{.behavior = "cancel"}, reason);
  } catch (const std::exception& e) {
    connection_.logger().Log(kLogAbandonedInteractionUnresolved, request_id, e.what());
    co_return;
  }
  // An interaction that is no longer pending needs no line: it is already closed, which is what
  // this call was after.
  if (outcome.kind == RespondOutcomeKind::kFailed) {
    connection_.logger().Log(kLogAbandonedInteractionUnresolved, request_id, outcome.error.value_or(""));
  }
}

}  // namespace drav
