// Permission prompts and agent interactions put to the server; the server's
// decision comes back later through the pending registries.

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/async/spawn.h"
#include "core/logging/log.h"
#include "core/recording/session_ids.h"
#include "daemon/hub/hub_payload.h"
#include "daemon/hub/server_connection.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// The server has not taken ownership of the session yet: worth a few more
// tries.
bool IsOwnershipNotReady(const Error& error) {
  return error.Is(signalr::reason::kServer) && error.message.find("owning session") != std::string::npos;
}

std::string OptionalJson(const std::optional<json::JsonElement>& value) {
  if (!value || !value->IsDefined()) return "null";
  return std::string(value->text());
}

std::string OptionalText(const std::optional<std::string>& value) {
  if (!value) return "null";
  Result<std::string> text = hub_payload::Arg(*value);
  return text ? *text : "null";
}

}  // namespace

RespondOutcome ServerConnection::ClassifyRespondFailure(const Error& error) {
  if (error.Is(signalr::reason::kServer) && error.message.find("no longer pending") != std::string::npos) {
    return {RespondOutcomeKind::kNoLongerPending, error.message};
  }
  return {RespondOutcomeKind::kFailed, error.message};
}

asio::awaitable<Result<std::string>> ServerConnection::BeginPermissionRequestAsync(
    std::string session_id, std::optional<std::string> tool_name, std::optional<json::JsonElement> tool_input,
    std::optional<json::JsonElement> suggestions, CancelToken cancel, std::function<bool()> abandoned) {
  Result<std::string> argument = hub_payload::Arg(HostedPermissionRequest{session_id, std::move(tool_name), std::move(tool_input),
                                                             std::move(suggestions)});
  if (!argument) co_return argument.error();
  auto self = shared_from_this();
  Result<std::string> answer = co_await RetriedInvokeAsync(
      [self, argument = *argument, cancel, abandoned]() -> asio::awaitable<Result<std::string>> {
        if (abandoned && abandoned()) {
          co_return Error::Make(reason::kPermissionRequestAbandoned, std::string(kPermissionRequestAbandonedMessage));
        }
        co_return co_await self->InvokeCancellable("RequestPermission2", {argument}, cancel);
      },
      kLogPermissionRetry, session_id, cancel, IsOwnershipNotReady, kMaxOwnershipRetries);
  if (!answer) co_return answer.error();
  co_return hub_payload::Answer<std::string>(*answer);
}

asio::awaitable<Result<PermissionDecision>> ServerConnection::RequestPermissionAsync(
    std::string session_id, std::optional<std::string> tool_name, std::optional<json::JsonElement> tool_input,
    std::optional<json::JsonElement> suggestions, CancelToken cancel) {
  Result<std::string> request_id = co_await BeginPermissionRequestAsync(
      std::move(session_id), std::move(tool_name), std::move(tool_input), std::move(suggestions), cancel, {});
  if (!request_id) co_return request_id.error();
  co_return co_await pending_permissions_.AwaitDecisionAsync(std::move(*request_id), cancel);
}

asio::awaitable<RespondOutcome> ServerConnection::RespondToPermissionAsync(std::string session_id,
                                                                           std::string request_id,
                                                                           PermissionDecision decision) {
  Result<std::string> answer = co_await InvokeCancellable(
      "RespondToPermission", {OptionalText(session_id), OptionalText(request_id), OptionalText(decision.behavior),
                              OptionalJson(decision.apply_permissions), OptionalJson(decision.updated_input), "null",
                              "null"},
      stopping_);
  if (answer) co_return RespondOutcome::Delivered();
  co_return ClassifyRespondFailure(answer.error());
}

asio::awaitable<RespondOutcome> ServerConnection::ResolveAcpInteractionAsync(std::string session_id,
                                                                             std::string request_id,
                                                                             AcpInteractionDecision decision) {
  Result<std::string> answer = co_await InvokeCancellable(
      "RespondToPermission", {OptionalText(session_id), OptionalText(request_id), OptionalText(decision.outcome),
                              "null", "null", OptionalText(decision.selected_option_id),
                              OptionalText(decision.selected_option_label)},
      stopping_);
  if (answer) co_return RespondOutcome::Delivered();
  co_return ClassifyRespondFailure(answer.error());
}

asio::awaitable<RespondOutcome> ServerConnection::SettleAsync(std::string session_id, std::string request_id,
                                                              PermissionDecision decision, std::string settled_by) {
  Result<std::string> argument = hub_payload::Arg(MakePermissionSettlement(session_id, request_id, decision, settled_by));
  if (!argument) co_return ClassifyRespondFailure(argument.error());
  Result<std::string> answer = co_await InvokeCancellable("RespondToPermission2", {std::move(*argument)}, stopping_);
  if (answer) co_return RespondOutcome::Delivered();
  if (IsUnknownHubMethod(answer.error(), "RespondToPermission2")) {
    co_return co_await RespondToPermissionAsync(std::move(session_id), std::move(request_id), std::move(decision));
  }
  co_return ClassifyRespondFailure(answer.error());
}

asio::awaitable<Result<AcpInteractionDecision>> ServerConnection::RequestAcpInteractionAsync(
    AcpInteractionRequest request, CancelToken cancel, std::function<void(const std::string&)> on_request_id,
    CancelToken timeout) {
  // With a timeout, relay and wait end on whichever comes first.
  std::optional<CancelSource> linked;
  std::vector<CancelRegistration> links;
  CancelToken token = cancel;
  if (timeout.CanBeCancelled()) {
    linked = CancelSource::LinkedTo(cancel);
    links.push_back(timeout.OnCancel([source = *linked] { source.Cancel(); }));
    token = linked->Token();
  }
  Result<std::string> argument = hub_payload::Arg(request);
  if (!argument) co_return argument.error();
  auto self = shared_from_this();
  Result<std::string> answer = co_await RetriedInvokeAsync(
      [self, argument = *argument, token]() {
        return self->InvokeCancellable("AcpRequestInteraction", {argument}, token);
      },
      kLogPermissionRetry, request.acp_session_id, token, IsOwnershipNotReady, kMaxOwnershipRetries);
  if (!answer) co_return answer.error();
  Result<std::string> request_id = hub_payload::Answer<std::string>(*answer);
  if (!request_id) co_return request_id.error();
  if (on_request_id) on_request_id(*request_id);
  co_return co_await AwaitInteractionDecisionAsync(request, *request_id, token, timeout);
}

asio::awaitable<Result<AcpInteractionDecision>> ServerConnection::AwaitInteractionDecisionAsync(
    const AcpInteractionRequest& request, const std::string& request_id, CancelToken cancel, CancelToken timeout) {
  Result<AcpInteractionDecision> decision = co_await pending_interactions_.AwaitDecisionAsync(request_id, cancel);
  if (!decision && decision.error().IsCancelled() && !stopping_.IsCancelled() && !disposing_) {
    // Told in the background: the caller sees its cancellation at once.
    Spawn(executor_, "abandoned interaction settle",
          [](std::shared_ptr<ServerConnection> self, AcpInteractionRequest request, std::string request_id,
             std::string reason) -> asio::awaitable<void> {
            co_await self->ResolveAbandonedInteractionAsync(std::move(request), std::move(request_id),
                                                            std::move(reason));
          }(shared_from_this(), request, request_id, timeout.IsCancelled() ? "timeout" : "cancel"));
  }
  co_return decision;
}

asio::awaitable<void> ServerConnection::ResolveAbandonedInteractionAsync(AcpInteractionRequest request,
                                                                         std::string request_id, std::string reason) {
  const std::string session_id = SessionIds::Canonical(request.acp_session_id).value_or(request.acp_session_id);
  RespondOutcome outcome;
  try {
    outcome = co_await SettleAsync(session_id, request_id, PermissionDecision{.behavior = "cancel"}, reason);
  } catch (const std::exception& e) {
    logger_.LogText(LogLevel::kDebug, 0,
                    fmt::format("ACP interaction {} abandoned locally but not resolved on the server\n{}",
                                EscapeLogText(request_id), EscapeLogText(e.what())));
    co_return;
  }
  if (outcome.kind == RespondOutcomeKind::kFailed) {
    logger_.LogText(LogLevel::kDebug, 0,
                    fmt::format("ACP interaction {} abandoned locally but not resolved on the server: {}",
                                EscapeLogText(request_id), EscapeLogText(outcome.error.value_or(""))));
  }
}

}  // namespace drav
