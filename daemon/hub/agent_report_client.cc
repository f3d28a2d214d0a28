// The connection's reports about agents, inputs and shutdown.

#include "daemon/hub/agent_report_client.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/async/spawn.h"
#include "core/base/ascii_text.h"
#include "core/base/guid_text.h"
#include "daemon/hub/connection_retry.h"
#include "daemon/hub/hub_payload.h"
#include "daemon/hub/logged_retry_policy.h"
#include "daemon/hub/daemon_registration.h"
#include "daemon/hub/hub_calls.h"

namespace drav {

namespace asio = boost::asio;

// Writes both members or neither, so a count never travels with the version of another reading.
// When agents_ has no reading, whatever the record already held stays, so a caller whose record
// may carry old values has to reset both first, as AgentRegisteredAsync does.
void AgentReportClient::FillActiveCount(std::optional<int32_t>& count, std::optional<int64_t>& version) const {
  if (const std::optional<ActiveCountReading> reading = agents_.ActiveCount()) {
    count = reading->count;
    version = reading->version;
  }
}

// ---- Agent lifecycle ----

asio::awaitable<Result<AgentRegisteredResponse>> AgentReportClient::AgentRegisteredAsync(AgentRegistered registration) {
  // The record comes from the caller and may carry a count of its own. Without these resets that
  // count would be sent as current whenever FillActiveCount finds no reading.
  registration.active_count.reset();
  registration.active_count_version.reset();
  FillActiveCount(registration.active_count, registration.active_count_version);
  registration.session_id.reset();
  registration.process_key.reset();
  registration.replaces_agent_id.reset();
  Result<std::string> argument = hub_payload::Arg(registration);
  if (!argument) co_return argument.error();
  // Taken before the first suspension. If the connection is replaced while the call below is
  // pending, the mark set further down still names the connection that was asked, and the new one
  // gets its own try.
  const std::string connection_id = connection_.HubConnectionId();
  // An empty optional differs from every string, so the first registration tries the acknowledged
  // method. Once id "a" is remembered, later registrations on "a" go straight to AgentRegistered;
  // after a reconnect as "b" the ids differ and the acknowledged method is tried again, since the
  // new server may have it.
  if (legacy_registration_connection_id_ != connection_id) {
    // The argument is copied here, not moved, because the fallback below sends the same text
    // again.
    Result<std::string> answer = co_await connection_.InvokeAsync("AgentRegisteredAcked", {*argument});
    if (answer) {
      Result<std::optional<AgentRegisteredResponse>> response = hub_payload::Answer<std::optional<AgentRegisteredResponse>>(*answer);
      if (!response) co_return response.error();
      // A reply that parses but holds no record is turned into an error, so the caller cannot take
      // it for a registration or for a refusal.
      if (!*response) {
        co_return Error::Make(ErrorReason::kInvalidOperation, "The server answered the registration of agent " +
                                                             registration.agent_id + " with no outcome");
      }
      co_return std::move(**response);
    }
    // Only a missing method leads to the fallback. Any other failure, such as a dropped
    // connection, says nothing about what the server supports, so it is returned and the
    // connection is not marked.
    if (!IsUnknownHubMethod(answer.error(), "AgentRegisteredAcked")) co_return answer.error();
    legacy_registration_connection_id_ = connection_id;
  }
  // The content of this reply is not read. Success only means that the call completed, and
  // Unanswered() passes on that no outcome came with it.
  Result<std::string> legacy = co_await connection_.InvokeAsync("AgentRegistered", {std::move(*argument)});
  if (!legacy) co_return legacy.error();
  co_return AgentRegisteredResponse::Unanswered();
}

// Takes no fallback to AgentRegistered and neither reads nor sets
// legacy_registration_connection_id_. A missing method comes back as a successful Result holding a
// refusal, so the caller can tell "this server cannot do it" from a failed call, which comes back
// as an error.
asio::awaitable<Result<AgentRegisteredResponse>> AgentReportClient::AttachedAgentRegisteredAsync(
    std::string agent_id, std::string session_id, std::string process_key,
    std::optional<std::string> replaces_agent_id, std::string vendor) {
  AgentRegistered registration;
  // Copied while the other strings are moved, because the error text for an empty answer still
  // needs agent_id.
  registration.agent_id = agent_id;
  registration.session_id = std::move(session_id);
  registration.process_key = std::move(process_key);
  registration.replaces_agent_id = std::move(replaces_agent_id);
  registration.runtime_transport = "mod";
  registration.vendor = std::move(vendor);
  // No reset is needed before this call: the record was built here and its optional members start
  // out empty.
  FillActiveCount(registration.active_count, registration.active_count_version);
  Result<std::string> argument = hub_payload::Arg(registration);
  if (!argument) co_return argument.error();
  Result<std::string> answer = co_await connection_.InvokeAsync("AgentRegisteredAcked", {std::move(*argument)});
  if (!answer) {
    if (IsUnknownHubMethod(answer.error(), "AgentRegisteredAcked")) {
      co_return AgentRegisteredResponse{.registered = false, .refused_reason = "steering_unsupported", .answered = true};
    }
    co_return answer.error();
  }
  Result<std::optional<AgentRegisteredResponse>> response = hub_payload::Answer<std::optional<AgentRegisteredResponse>>(*answer);
  if (!response) co_return response.error();
  if (!*response) {
    co_return Error::Make(ErrorReason::kInvalidOperation,
                          "The server answered the registration of attached agent " + agent_id + " with no outcome");
  }
  co_return std::move(**response);
}

// Only success or failure of the call is passed on; the content of the reply is dropped.
// AgentUnregisteredAsync and LaunchFailedAsync work the same way.
asio::awaitable<Result<void>> AgentReportClient::AgentStatusChangedAsync(std::string agent_id, std::string status,
                                                                        std::optional<std::string> session_id) {
  Result<std::string> argument =
      hub_payload::Arg(AgentStatusChanged{std::move(agent_id), std::move(status), std::move(session_id)});
  if (!argument) co_return argument.error();
  Result<std::string> answer = co_await connection_.InvokeAsync("AgentStatusChanged", {std::move(*argument)});
  if (!answer) co_return answer.error();
  co_return Result<void>();
}

// Shared by AgentUnregisteredAsync and the last step of the shutdown report, so both send the same
// shape. The active count is read at the moment of building, so the record should be built right
// before it is sent.
AgentUnregistered AgentReportClient::BuildAgentUnregistered(std::string agent_id,
                                                           std::optional<std::string> stop_reason,
                                                           std::optional<bool> worktree_removed) const {
  AgentUnregistered record;
  record.agent_id = std::move(agent_id);
  record.stop_reason = std::move(stop_reason);
  record.worktree_removed = worktree_removed;
  FillActiveCount(record.active_count, record.active_count_version);
  return record;
}

asio::awaitable<Result<void>> AgentReportClient::AgentUnregisteredAsync(std::string agent_id,
                                                                       std::optional<std::string> stop_reason,
                                                                       std::optional<bool> worktree_removed) {
  Result<std::string> argument =
      hub_payload::Arg(BuildAgentUnregistered(std::move(agent_id), std::move(stop_reason), worktree_removed));
  if (!argument) co_return argument.error();
  Result<std::string> answer = co_await connection_.InvokeAsync("AgentUnregistered", {std::move(*argument)});
  if (!answer) co_return answer.error();
  co_return Result<void>();
}

asio::awaitable<Result<void>> AgentReportClient::LaunchFailedAsync(std::string agent_id, std::string reason) {
  Result<std::string> argument = hub_payload::Arg(LaunchFailed{std::move(agent_id), std::move(reason)});
  if (!argument) co_return argument.error();
  Result<std::string> answer = co_await connection_.InvokeAsync("LaunchFailed", {std::move(*argument)});
  if (!answer) co_return answer.error();
  co_return Result<void>();
}

asio::awaitable<Result<EndAgentSessionResult>> AgentReportClient::EndAgentSessionAsync(std::string agent_id,
                                                                                    std::string reason) {
  // Passing no session asks about any session of this agent. A match returns a default result as
  // success without calling the server, so the caller cannot tell this case from a server that
  // answered without a result.
  if (disabled_.RanDisabledSession(agent_id, std::nullopt)) co_return EndAgentSessionResult{};
  Result<std::string> agent_arg = hub_payload::Arg(agent_id);
  Result<std::string> reason_arg = hub_payload::Arg(reason);
  if (!agent_arg) co_return agent_arg.error();
  if (!reason_arg) co_return reason_arg.error();
  // The retried function may run several times, so it holds the connection and both argument texts
  // by value and passes copies to each attempt. Moving the texts into the first call would leave
  // later attempts with emptied arguments.
  auto self = connection_.Hold();
  // The daemon's stop ends the wait, so that finalisation is never held by
  // a server that does not come back.
  Result<std::string> answer = co_await connection_.RetriedInvokeAsync(
      [self, agent_arg = *agent_arg, reason_arg = *reason_arg]() {
        return self->InvokeCancellable("EndAgentSession", {agent_arg, reason_arg}, self->stopping());
      },
      kLogEndSessionRetry, agent_id, connection_.stopping());
  // The stop token is tested, not the kind of error. If a connection drop surfaces once the daemon
  // is already stopping, the caller still gets a cancellation and the log says abandoned, not
  // failed.
  if (!answer) {
    if (connection_.stopping().IsCancelled()) {
      connection_.logger().Log(kLogEndSessionAbandoned, agent_id);
      co_return Error::Cancelled();
    }
    co_return answer.error();
  }
  Result<std::optional<EndAgentSessionResult>> result = hub_payload::Answer<std::optional<EndAgentSessionResult>>(*answer);
  if (!result) co_return result.error();
  // A reply without a record counts as success and yields the default result, unlike in the
  // registrations above, where it is an error.
  co_return result->value_or(EndAgentSessionResult{});
}

asio::awaitable<void> AgentReportClient::ReportAgentResolvedModelAsync(std::string agent_id, std::string model) {
  Result<std::string> agent_arg = hub_payload::Arg(agent_id);
  Result<std::string> model_arg = hub_payload::Arg(model);
  // The conditional picks the first argument that failed to serialise, and the send is reached
  // only when both are good. Either way a single Result comes out, so one log line covers all
  // three failures.
  Result<void> sent = !agent_arg   ? Result<void>(agent_arg.error())
                      : !model_arg ? Result<void>(model_arg.error())
                                   : co_await connection_.SendAsync("ReportAgentResolvedModel", {*agent_arg, *model_arg});
  if (!sent) connection_.LogWithError(kLogReportResolvedModelFailed, sent.error(), {agent_id});
}

// The possible serialisation error is handed to SendBestEffort unopened, which is why nothing is
// checked here. The record is a by-value parameter and lives in the coroutine frame until the send
// is done, so agent_id stays valid for the log. The three reports below follow the same pattern.
asio::awaitable<void> AgentReportClient::ReportAgentCommandsAsync(ReportAgentCommandsArgs args) {
  co_await connection_.SendBestEffort("ReportAgentCommands", hub_payload::Arg(args), kLogReportCommandsFailed, args.agent_id);
}

asio::awaitable<void> AgentReportClient::ReportAgentTerminalDialogAsync(ReportAgentTerminalDialogArgs args) {
  co_await connection_.SendBestEffort("ReportAgentTerminalDialog", hub_payload::Arg(args), kLogReportTerminalDialogFailed, args.agent_id);
}

// Logs failures under the same message as ReportAgentResolvedModelAsync, so a log line alone does
// not show which of the two reports failed.
asio::awaitable<void> AgentReportClient::ReportExplicitReviewerModelResolvedAsync(ExplicitReviewerModelResolvedV1 report) {
  co_await connection_.SendBestEffort("ReportExplicitReviewerModelResolved", hub_payload::Arg(report), kLogReportResolvedModelFailed,
                          report.agent_id);
}

asio::awaitable<void> AgentReportClient::NotifyAcpAutoApprovalAsync(AcpAutoApprovalNotice notice) {
  co_await connection_.SendBestEffort("NotifyAcpAutoApproval", hub_payload::Arg(notice), kLogNotifyAcpAutoApprovalFailed, notice.agent_id);
}

asio::awaitable<Result<void>> AgentReportClient::SendTerminalOutputAsync(TerminalOutput output, CancelToken cancel) {
  Result<std::string> argument = hub_payload::Arg(output);
  if (!argument) co_return argument.error();
  co_return co_await connection_.SendCancellable("SendTerminalOutput", {std::move(*argument)}, std::move(cancel));
}

// Hub arguments are JSON texts. The agent id has to be serialised to get its quotes and escapes,
// while a decimal integer is already valid JSON: 80 columns go out as the text 80. That is why
// only the id can fail here.
asio::awaitable<Result<void>> AgentReportClient::SendTerminalDimensionsAsync(std::string agent_id, int32_t columns,
                                                                            int32_t rows, CancelToken cancel) {
  Result<std::string> agent_arg = hub_payload::Arg(agent_id);
  if (!agent_arg) co_return agent_arg.error();
  co_return co_await connection_.SendCancellable("SendTerminalDimensions",
                                     {std::move(*agent_arg), std::to_string(columns), std::to_string(rows)},
                                     std::move(cancel));
}

asio::awaitable<Result<bool>> AgentReportClient::UpdateTitleAsync(std::string session_id, std::string title,
                                                                 CancelToken cancel) {
  Result<std::string> session_arg = hub_payload::Arg(session_id);
  Result<std::string> title_arg = hub_payload::Arg(title);
  // The arguments are positional, so the constant JSON texts after the title must keep their
  // number and order. The token is passed on without being moved because it is tested again after
  // the call.
  Result<std::string> answer = !session_arg ? Result<std::string>(session_arg.error())
                               : !title_arg ? Result<std::string>(title_arg.error())
                                            : co_await connection_.InvokeCancellable(
                                                  "UpdateTitle", {*session_arg, *title_arg, "null", "0", "0", "0", "0"},
                                                  cancel);
  if (answer) co_return true;
  // Both conditions are needed. A cancelled error that did not come from the caller's own token is
  // treated like any other failure: it is logged and answered with false.
  if (answer.error().IsCancelled() && cancel.IsCancelled()) co_return answer.error();
  connection_.LogWithError(kLogUpdateTitleFailed, answer.error(), {session_id});
  co_return false;
}

asio::awaitable<ParkAnswer> AgentReportClient::ReportParticipantParkedAsync(std::string agent_id,
                                                                          std::string session_id, std::string reason,
                                                                          CancelToken cancel) {
  // Started once, before any attempt, so the 30 seconds cover all attempts and the waits between
  // them together. If the first attempt uses 20 seconds before a drop, 10 remain for everything
  // after it.
  TimeLimit deadline = co_await TimeLimit::Start(connection_.clock(), kParkReportDeadline, cancel);
  Result<std::string> answer = Error::Cancelled();
  Result<std::string> agent_arg = hub_payload::Arg(agent_id);
  Result<std::string> session_arg = hub_payload::Arg(session_id);
  Result<std::string> reason_arg = hub_payload::Arg(reason);
  if (!agent_arg || !session_arg || !reason_arg) {
    // Arguments that cannot be serialised skip the call but join the common failure path below, so
    // they too end as ambiguous.
    answer = !agent_arg ? agent_arg.error() : !session_arg ? session_arg.error() : reason_arg.error();
  } else {
    auto self = connection_.Hold();
    CancelToken token = deadline.Token();
    // The same deadline token goes to the single attempt and to the retry loop. With only one of
    // them covered, either a pending call or the wait for a reconnect could outlast the limit.
    answer = co_await connection_.RetriedInvokeAsync(
        [self, token, args = signalr::HubArguments{*agent_arg, *session_arg, *reason_arg}]() {
          return self->InvokeCancellable("ReportParticipantParked", args, token);
        },
        kLogReportParticipantParkedRetry, agent_id, token);
  }
  if (answer) {
    // The server's enum may arrive as a number or as a name, so both raw JSON forms are accepted:
    // 0 or "Parked" here, 1 or "Rejected" below. The comparison is on the exact text, so 2 or
    // "parked" falls through to ambiguous.
    if (*answer == "0" || *answer == "\"Parked\"") co_return ParkAnswer::kParked;
    if (*answer == "1" || *answer == "\"Rejected\"") co_return ParkAnswer::kRejected;
    connection_.LogWithError(kLogReportParticipantParkedAmbiguous,
                 Error::Make(signalr::HubReason::kProtocol, "unexpected park answer " + *answer), {agent_id});
    co_return ParkAnswer::kAmbiguous;
  }
  // Has to come before the general failure case. A missing method will be just as missing on the
  // next try, so it gets a final answer instead of the ambiguous one.
  if (IsUnknownHubMethod(answer.error(), "ReportParticipantParked")) {
    connection_.logger().Log(kLogReportParticipantParkedUnknownMethod, agent_id);
    co_return ParkAnswer::kRejected;
  }
  // Everything else lands here, including the deadline running out and the caller's cancellation.
  // The server may have parked the participant before the reply was lost, so neither definite
  // answer would be justified.
  connection_.LogWithError(kLogReportParticipantParkedAmbiguous, answer.error(), {agent_id});
  co_return ParkAnswer::kAmbiguous;
}

// Only hands the event to the queue and returns. Despite the name there is nothing to await, and
// the caller gets no word on delivery.
void AgentReportClient::AppendAgentRunEventAsync(std::string agent_id, AgentRunEvent event) {
  agent_run_events_.Enqueue(std::move(agent_id), std::move(event));
}

// ---- Input delivery ----

std::chrono::milliseconds AgentReportClient::Within(std::optional<std::chrono::milliseconds> wait) {
  // Clamps the wait to between zero and 10 seconds. None and 25 s both give 10000 ms, 3000 ms
  // stays as it is, and -200 ms, as from a deadline already passed, becomes 0 on the next line.
  if (!wait || *wait >= kAttachedReportWait) return kAttachedReportWait;
  return std::max(*wait, std::chrono::milliseconds::zero());
}

// Separates a server that replied with an error from all other failures. A timeout, a lost
// connection or an argument that could not be serialised is no answer, because none of them shows
// what the server decided.
AttachedReportAnswer AgentReportClient::Unanswered(const Error& error) {
  return error.Is(signalr::HubReason::kServer) ? AttachedReportAnswer::kRefused : AttachedReportAnswer::kNoAnswer;
}

// The outcome ends in the log, as the caller gets nothing back. Serialisation errors are folded
// into the same Result as call errors so that one check handles both.
asio::awaitable<void> AgentReportClient::SendInputAckedAsync(std::string agent_id, json::Guid dispatch_id) {
  Result<std::string> argument = hub_payload::Arg(SendInputAcked{dispatch_id, agent_id});
  Result<std::string> answer = argument ? co_await connection_.InvokeWithin("SendInputAcked", {std::move(*argument)}, kInputReportWait)
                                        : Result<std::string>(argument.error());
  if (!answer) {
    connection_.LogWithError(kLogInputAckFailed, answer.error(), {dispatch_id.ToString(), agent_id});
  }
}

asio::awaitable<void> AgentReportClient::SendInputRejectedAsync(std::string agent_id, std::string reason,
                                                               json::Guid dispatch_id) {
  Result<std::string> agent_arg = hub_payload::Arg(agent_id);
  Result<std::string> reason_arg = hub_payload::Arg(reason);
  // The order is dispatch, agent, reason. The last two are plain strings, so swapping them would
  // compile and go unnoticed. The reply is not read here, while ReportAttachedInputRejectedAsync
  // calls the same hub method and does use its reply.
  Result<std::string> answer =
      !agent_arg    ? Result<std::string>(agent_arg.error())
      : !reason_arg ? Result<std::string>(reason_arg.error())
                    : co_await connection_.InvokeWithin("SendInputRejected", {*hub_payload::Arg(dispatch_id), *agent_arg, *reason_arg},
                                            kInputReportWait);
  if (!answer) {
    connection_.LogWithError(kLogInputRejectionFailed, answer.error(), {agent_id, reason});
  }
}

// None has two sources: a failed or unreadable call, which is logged, and a server that answered
// without a record, which is not. Callers that must tell them apart cannot do so from the return
// value.
asio::awaitable<std::optional<ConfirmInputHandoverResponse>> AgentReportClient::ConfirmInputHandoverAsync(
    std::string agent_id, json::Guid dispatch_id, std::optional<std::chrono::milliseconds> wait) {
  Result<std::string> argument = hub_payload::Arg(ConfirmInputHandoverRequest{dispatch_id, agent_id});
  Result<std::string> answer = argument ? co_await connection_.InvokeWithin("ConfirmInputHandover", {std::move(*argument)}, Within(wait))
                                        : Result<std::string>(argument.error());
  Result<std::optional<ConfirmInputHandoverResponse>> response =
      answer ? hub_payload::Answer<std::optional<ConfirmInputHandoverResponse>>(*answer)
             : Result<std::optional<ConfirmInputHandoverResponse>>(answer.error());
  if (!response) {
    connection_.LogWithError(kLogNoHandoverAnswer, response.error(), {dispatch_id.ToString(), agent_id});
    co_return std::nullopt;
  }
  co_return std::move(*response);
}

asio::awaitable<std::optional<bool>> AgentReportClient::ServerSteersAsync() {
  Result<std::string> argument = hub_payload::Arg(ConfirmInputHandoverRequest{json::Guid{}, ""});
  Result<std::string> answer = argument ? co_await connection_.InvokeWithin("ConfirmInputHandover", {std::move(*argument)},
                                                                kAttachedReportWait)
                                        : Result<std::string>(argument.error());
  // Tested before the general failure path, which would turn a definite "no" into "not known yet".
  if (!answer && IsUnknownHubMethod(answer.error(), "ConfirmInputHandover")) co_return false;
  Result<std::optional<ConfirmInputHandoverResponse>> response =
      answer ? hub_payload::Answer<std::optional<ConfirmInputHandoverResponse>>(*answer)
             : Result<std::optional<ConfirmInputHandoverResponse>>(answer.error());
  // Reached on a timeout, a failed call or a reply that does not parse. None of these settles the
  // question, so the result stays open and the caller may ask again.
  if (!response) {
    connection_.LogWithError(kLogNoSteeringAnswer, response.error(), {});
    co_return std::nullopt;
  }
  // An answer without an outcome is an answer all the same: such a server
  // does not hand input over to attached sessions.
  if (!*response) co_return false;
  // Among the outcomes a server may return, exactly "drop" counts as yes; every other text gives
  // false.
  co_return (*response)->outcome == "drop";
}

asio::awaitable<AttachedReportAnswer> AgentReportClient::ReportInputLinkAsync(ReportInputLinkRequest request) {
  Result<std::string> argument = hub_payload::Arg(request);
  Result<std::string> answer = argument ? co_await connection_.InvokeWithin("ReportInputLink", {std::move(*argument)},
                                                                kAttachedReportWait)
                                        : Result<std::string>(argument.error());
  // The content of the reply is not looked at, so accepted means only that the call completed.
  // ReportInputUnconfirmedAsync treats its reply the same way.
  if (answer) co_return AttachedReportAnswer::kAccepted;
  connection_.LogWithError(kLogInputLinkFailed, answer.error(), {request.dispatch_id.ToString()});
  co_return Unanswered(answer.error());
}

asio::awaitable<AttachedReportAnswer> AgentReportClient::ReportInputUnconfirmedAsync(
    ReportInputUnconfirmedRequest request) {
  Result<std::string> argument = hub_payload::Arg(request);
  Result<std::string> answer = argument ? co_await connection_.InvokeWithin("ReportInputUnconfirmed", {std::move(*argument)},
                                                                kAttachedReportWait)
                                        : Result<std::string>(argument.error());
  if (answer) co_return AttachedReportAnswer::kAccepted;
  connection_.LogWithError(kLogInputUnconfirmedFailed, answer.error(), {request.dispatch_id.ToString()});
  co_return Unanswered(answer.error());
}

asio::awaitable<AttachedReportAnswer> AgentReportClient::ReportAttachedInputRejectedAsync(
    json::Guid dispatch_id, std::string agent_id, std::string reason, std::optional<std::chrono::milliseconds> wait) {
  Result<std::string> agent_arg = hub_payload::Arg(agent_id);
  Result<std::string> reason_arg = hub_payload::Arg(reason);
  Result<std::string> answer =
      !agent_arg    ? Result<std::string>(agent_arg.error())
      : !reason_arg ? Result<std::string>(reason_arg.error())
                    : co_await connection_.InvokeWithin("SendInputRejected", {*hub_payload::Arg(dispatch_id), *agent_arg, *reason_arg},
                                            Within(wait));
  // This reply carries meaning. True becomes accepted and false becomes an unknown dispatch, which
  // is still a definite answer. A reply that is not a bool becomes an error here and takes the
  // same path as a failed call.
  Result<bool> held = answer ? hub_payload::Answer<bool>(*answer) : Result<bool>(answer.error());
  if (held) co_return *held ? AttachedReportAnswer::kAccepted : AttachedReportAnswer::kUnknownDispatch;
  connection_.LogWithError(kLogAttachedInputRejectionFailed, held.error(), {dispatch_id.ToString(), agent_id});
  co_return Unanswered(held.error());
}

// ---- Shutdown report ----

asio::awaitable<void> AgentReportClient::SendShutdownReportAsync(ShutdownReport report, CancelToken cancel) {
  // The steps run strictly one after another: status, run-stopped, the optional session end, then
  // unregister. Each is awaited before the next begins, so the server is told of the agent's
  // removal after everything else about it.
  auto self = connection_.Hold();
  // Only logs a failure and returns nothing, so no step can stop the ones after it.
  auto step = [&](std::string_view name, Result<void> outcome) {
    if (!outcome) connection_.LogWithError(kLogShutdownReportStepFailed, outcome.error(), {std::string(name), report.agent_id});
  };
  // This coroutine refers to locals of the enclosing one, so it has to be awaited on the spot as
  // below; started detached, it could outlive them. The token is passed without being moved
  // because later steps use it too.
  auto invoke = [&](std::string method, Result<std::string> argument) -> asio::awaitable<Result<void>> {
    if (!argument) co_return argument.error();
    Result<std::string> answer = co_await self->InvokeCancellable(std::move(method), {std::move(*argument)}, cancel);
    if (!answer) co_return answer.error();
    co_return Result<void>();
  };

  // The fields are copied out of the report, since the later steps need the same agent id, session
  // and reason.
  step("status", co_await invoke("AgentStatusChanged",
                                 hub_payload::Arg(AgentStatusChanged{report.agent_id, report.status, report.session_id})));

  // Stays in place when cancellation was already requested, so the skipped post is still logged as
  // a failed step. The post itself takes no token, which is why the check comes before it.
  Result<void> posted = Error::Cancelled();
  if (!cancel.IsCancelled()) {
    // An exception from the poster would otherwise leave this coroutine and skip the session end
    // and the unregister step. It is turned into an ordinary error for the log.
    try {
      posted = co_await run_event_poster_.PostDirectAsync(
          report.agent_id, AgentRunStopped{report.reason, report.exit_code, report.daemon_instance_id});
    } catch (const std::exception& e) {
      posted = Error::Make(ErrorReason::kInvalidOperation, e.what());
    }
  }
  step("run-stopped", std::move(posted));

  // A session its person disabled is not ended on the server either.
  if (report.end_session &&
      !disabled_.RanDisabledSession(report.agent_id, report.session_id)) {
    // Calls the hub method directly and not through EndAgentSessionAsync, which would wait out
    // connection drops and retry. Here there is one attempt, ended by the report's own token. When
    // the condition above is false, the step is left out without a log line.
    Result<std::string> agent_arg = hub_payload::Arg(report.agent_id);
    Result<std::string> reason_arg = hub_payload::Arg(report.reason);
    Result<void> ended = Error::Cancelled();
    if (!agent_arg) {
      ended = agent_arg.error();
    } else if (!reason_arg) {
      ended = reason_arg.error();
    } else {
      Result<std::string> answer = co_await connection_.InvokeCancellable("EndAgentSession", {*agent_arg, *reason_arg}, cancel);
      ended = answer ? Result<void>() : Result<void>(answer.error());
    }
    step("session-end", std::move(ended));
  }

  // Runs whatever became of the earlier steps, and is tried even after a cancellation. The active
  // count is read only now, and the worktree member stays empty because the report has nothing to
  // say about it.
  step("unregister", co_await invoke("AgentUnregistered", hub_payload::Arg(BuildAgentUnregistered(report.agent_id, report.reason,
                                                                                   std::nullopt))));
}

}  // namespace drav
