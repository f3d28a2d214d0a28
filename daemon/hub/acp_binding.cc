// ACP sessions bound on the server to the agents that run them, their event
// batches, and the re-binding after every reconnect.

#include <set>
#include <utility>

#include <fmt/format.h>

#include "daemon/hub/daemon_registration.h"
#include "daemon/hub/hub_payload.h"
#include "daemon/hub/relay_client.h"
#include "daemon/hub/hub_calls.h"

namespace drav {

namespace asio = boost::asio;

namespace {

std::string MetadataArgument(const std::optional<json::JsonElement>& metadata) {
  if (!metadata || !metadata->IsDefined()) return "null";
  return std::string(metadata->text());
}

Result<signalr::HubArguments> BindArguments(const std::string& agent_id, const AcpBindInfo& info) {
  signalr::HubArguments arguments;
  for (const std::string* text : {&agent_id, &info.vendor, &info.acp_session_id, &info.cwd, &info.model}) {
    Result<std::string> written = hub_payload::Arg(*text);
    if (!written) return written.error();
    arguments.push_back(std::move(*written));
  }
  arguments.push_back(MetadataArgument(info.metadata));
  return arguments;
}

}  // namespace

asio::awaitable<Result<void>> RelayClient::AcpSessionStartedAsync(std::string agent_id, std::string vendor,
                                                                       std::string acp_session_id, std::string cwd,
                                                                       std::string model,
                                                                       std::optional<json::JsonElement> metadata,
                                                                       CancelToken cancel) {
  Result<signalr::HubArguments> arguments = BindArguments(
      agent_id, AcpBindInfo{std::move(vendor), acp_session_id, std::move(cwd), std::move(model), std::move(metadata)});
  if (!arguments) co_return arguments.error();
  auto self = connection_.Hold();
  Result<std::string> answer = co_await connection_.RetriedInvokeAsync(
      [self, arguments = *arguments, cancel]() { return self->InvokeCancellable("AcpSessionStarted", arguments, cancel); },
      kLogAcpSessionStartedRetry, agent_id, cancel);
  if (!answer) co_return answer.error();
  Result<AcpBindOutcome> outcome = hub_payload::Answer<AcpBindOutcome>(*answer);
  if (!outcome) co_return outcome.error();
  if (*outcome == AcpBindOutcome::kRejected) {
    co_return Error::Make(HubReportReason::kAcpBindRejected, "Server rejected the ACP bind for agent " + agent_id +
                                                        " (session " + acp_session_id + ")");
  }
  co_return Result<void>();
}

asio::awaitable<Result<AcpSourceClaimOutcome>> RelayClient::AcpSessionSourceClaimAsync(std::string agent_id,
                                                                                           std::string acp_session_id,
                                                                                           CancelToken cancel) {
  Result<std::string> agent_arg = hub_payload::Arg(agent_id);
  Result<std::string> session_arg = hub_payload::Arg(acp_session_id);
  if (!agent_arg) co_return agent_arg.error();
  if (!session_arg) co_return session_arg.error();
  auto self = connection_.Hold();
  Result<std::string> answer = co_await connection_.RetriedInvokeAsync(
      [self, args = signalr::HubArguments{*agent_arg, *session_arg}, cancel]() {
        return self->InvokeCancellable("AcpSessionSourceClaim", args, cancel);
      },
      kLogAcpSourceClaimRetry, agent_id, cancel);
  if (!answer) co_return answer.error();
  co_return hub_payload::Answer<AcpSourceClaimOutcome>(*answer);
}

asio::awaitable<Result<AcpLaunchConfirmOutcome>> RelayClient::ConfirmSessionLaunchAsync(
    std::string acp_session_id, int64_t ownership_token, CancelToken cancel) {
  Result<std::string> session_arg = hub_payload::Arg(acp_session_id);
  if (!session_arg) co_return session_arg.error();
  auto self = connection_.Hold();
  Result<std::string> answer = co_await connection_.RetriedInvokeAsync(
      [self, args = signalr::HubArguments{*session_arg, std::to_string(ownership_token)}, cancel]() {
        return self->InvokeCancellable("ConfirmSessionLaunch", args, cancel);
      },
      kLogConfirmSessionLaunchRetry, acp_session_id, cancel);
  if (!answer) co_return answer.error();
  co_return hub_payload::Answer<AcpLaunchConfirmOutcome>(*answer);
}

asio::awaitable<Result<AcpBatchAck>> RelayClient::SendAcpEventsAsync(std::string agent_id,
                                                                         std::string acp_session_id,
                                                                         std::vector<AcpEventEnvelope> envelopes,
                                                                         CancelToken cancel) {
  Result<std::string> agent_arg = hub_payload::Arg(agent_id);
  Result<std::string> session_arg = hub_payload::Arg(acp_session_id);
  Result<std::string> envelopes_arg = hub_payload::Arg(envelopes);
  if (!agent_arg) co_return agent_arg.error();
  if (!session_arg) co_return session_arg.error();
  if (!envelopes_arg) co_return envelopes_arg.error();
  auto self = connection_.Hold();
  Result<std::string> answer = co_await connection_.RetriedInvokeAsync(
      [self, args = signalr::HubArguments{*agent_arg, *session_arg, *envelopes_arg}, cancel]() {
        return self->InvokeCancellable("AcpSessionEvents", args, cancel);
      },
      kLogAcpEventsRetry, agent_id, cancel);
  if (!answer) co_return answer.error();
  co_return hub_payload::Answer<AcpBatchAck>(*answer);
}

asio::awaitable<void> RelayClient::ReBindAcpSessionsAsync() {
  std::optional<std::set<std::string>> live;
  if (std::optional<std::vector<std::string>> ids = agents_.LiveAgentIds()) live.emplace(ids->begin(), ids->end());
  // Keys first: bindings recorded during the pass may or may not be seen,
  // and removing one never disturbs the walk.
  std::vector<std::string> agents;
  for (const auto& [agent_id, info] : acp_bindings_) agents.push_back(agent_id);
  for (const std::string& agent_id : agents) {
    if (connection_.stopping().IsCancelled()) co_return;
    auto found = acp_bindings_.find(agent_id);
    if (found == acp_bindings_.end()) continue;
    const AcpBindInfo info = found->second;
    if (live && !live->contains(agent_id)) {
      connection_.logger().Log(kLogAcpRebindSkippedNotLive, info.acp_session_id, agent_id);
      acp_bindings_.erase(agent_id);
      continue;
    }
    Result<signalr::HubArguments> arguments = BindArguments(agent_id, info);
    bool answered = false;
    for (int attempt = 1; attempt <= kAcpRebindAttempts; ++attempt) {
      Result<std::string> answer = arguments ? co_await connection_.InvokeCancellable("AcpSessionStarted", *arguments, connection_.stopping())
                                             : Result<std::string>(arguments.error());
      Result<AcpBindOutcome> outcome = answer ? hub_payload::Answer<AcpBindOutcome>(*answer) : Result<AcpBindOutcome>(answer.error());
      if (outcome) {
        answered = true;
        if (*outcome == AcpBindOutcome::kRejected) {
          connection_.logger().Log(kLogAcpRebindRejected, info.acp_session_id, agent_id);
          acp_bindings_.erase(agent_id);
        }
        break;
      }
      // The daemon stopping, or the connection gone under the pass: the
      // binding stays for the next registration.
      if (connection_.stopping().IsCancelled() || signalr::IsTransientDisconnect(outcome.error())) co_return;
      connection_.LogWithError(kLogAcpRebindFailed, outcome.error(),
                   {info.acp_session_id, agent_id, std::to_string(attempt), std::to_string(kAcpRebindAttempts)});
      if (attempt < kAcpRebindAttempts && !co_await connection_.clock().Wait(kAcpRebindPause, connection_.stopping())) co_return;
    }
    if (!answered) {
      connection_.logger().Log(kLogAcpRebindGivingUp, info.acp_session_id, agent_id, kAcpRebindAttempts);
      acp_bindings_.erase(agent_id);
    }
  }
}

}  // namespace drav
