// The connection's reports about agents, inputs, evaluations and shutdown.

#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/async/spawn.h"
#include "core/base/ascii_text.h"
#include "core/base/guid_text.h"
#include "daemon/hub/connection_retry.h"
#include "daemon/hub/hub_payload.h"
#include "daemon/hub/logged_retry_policy.h"
#include "daemon/hub/server_connection.h"

namespace drav {

namespace asio = boost::asio;

// Turns a cancel token into an early end of a hub call that waits for the server's answer.
// RunCancellable drives the inner coroutine, and the result travels through a reference into this
// frame rather than as a return value, so there is a result to return even when the inner
// coroutine stops before writing one.
asio::awaitable<Result<std::string>> ServerConnection::InvokeCancellable(std::string method,
                                                                         signalr::HubArguments arguments,
                                                                         CancelToken cancel) {
  // A token that is already cancelled costs no message: the hub is not touched at all.
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  // Preset to cancelled because the inner coroutine can leave without assigning it. Only a
  // finished InvokeAsync replaces this value, with either the answer or the client's own error.
  Result<std::string> answer = Error::Cancelled();
  co_await RunCancellable(
      [](signalr::HubConnection& hub, std::string method, signalr::HubArguments arguments,
         Result<std::string>& out) -> asio::awaitable<void> {
        // A cancellation that lands while the message is still being
        // written must end the wait with "cancelled", not throw at the
        // client's next co_await.
        co_await asio::this_coro::throw_if_cancelled(false);
        // With throwing switched off, a cancellation that came before this point has to be asked
        // for. Without the check the message would still go out although the caller had given up.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
        out = co_await hub.InvokeAsync(std::move(method), std::move(arguments));
      }(*hub_, std::move(method), std::move(arguments), answer),
      cancel);
  co_return answer;
}

// The counterpart of InvokeCancellable for messages whose completion by the server is not awaited.
// Success means the client accepted or wrote the message, not that the hub method ran.
asio::awaitable<Result<void>> ServerConnection::SendCancellable(std::string method, signalr::HubArguments arguments,
                                                                CancelToken cancel) {
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  // A token that can never fire needs no cancellation wrapper, so such a send goes straight to the
  // hub. The result is the same as on the longer path below.
  if (!cancel.CanBeCancelled()) co_return co_await hub_->SendAsync(std::move(method), std::move(arguments));
  // Stays cancelled if the inner coroutine returns before it sends, as in InvokeCancellable.
  Result<void> sent = Error::Cancelled();
  co_await RunCancellable(
      [](signalr::HubConnection& hub, std::string method, signalr::HubArguments arguments,
         Result<void>& out) -> asio::awaitable<void> {
        co_await asio::this_coro::throw_if_cancelled(false);
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
        out = co_await hub.SendAsync(std::move(method), std::move(arguments));
      }(*hub_, std::move(method), std::move(arguments), sent),
      cancel);
  co_return sent;
}

// Bounds one call by time alone: the limit starts with an empty token, so nothing but the clock
// ends the wait early. Neither a caller's token nor the daemon's stop is tied in here.
asio::awaitable<Result<std::string>> ServerConnection::InvokeWithin(std::string method,
                                                                    signalr::HubArguments arguments,
                                                                    std::chrono::milliseconds wait) {
  TimeLimit limit = co_await TimeLimit::Start(clock_, wait, {});
  Result<std::string> answer = co_await InvokeCancellable(std::move(method), std::move(arguments), limit.Token());
  // Expiry counts only when there is no answer, so an answer that arrives just as the limit runs
  // out is still returned. Otherwise the cancellation seen by the inner call becomes a timeout: a
  // wait of 500 gives "no answer within 500 ms".
  if (!answer && limit.Expired()) {
    co_return Error::Make(reason::kTimeout, fmt::format("no answer within {} ms", wait.count()));
  }
  co_return answer;
}

// Writes the filled-in template on the first line and the error's type name and escaped message on
// the next. The arguments fill the template in order, so callers must pass them in the order its
// placeholders expect.
void ServerConnection::LogWithError(const LogMessage& message, const Error& error,
                                    std::vector<std::string> arguments) const {
  // Checked first so that a disabled level costs no formatting.
  if (!logger_.IsEnabled(message.level)) return;
  logger_.LogText(message.level, message.event_id,
                  fmt::format("{}\n{}: {}", FormatLogTemplate(message.text_template, arguments),
                              LoggedRetryPolicy::TypeName(error.code), EscapeLogText(error.message)));
}

// The free-text form of LogWithError, at debug level and with event id 0. The text is written as
// it stands, so callers escape the identifiers and reasons they put in it; only the error message
// is escaped here.
void ServerConnection::LogDebugWithError(std::string text, const Error& error) const {
  if (!logger_.IsEnabled(LogLevel::kDebug)) return;
  logger_.LogText(LogLevel::kDebug, 0,
                  fmt::format("{}\n{}: {}", text, LoggedRetryPolicy::TypeName(error.code), EscapeLogText(error.message)));
}

// Hands the call to ConnectionRetry with this connection's readiness test, clock, poll interval
// and retry log line. The callable is a factory, since an awaitable can be awaited once and each
// attempt needs a new one. The logging callback holds a plain pointer to this object and a
// reference to the message, so both must outlive the await.
asio::awaitable<Result<std::string>> ServerConnection::RetriedInvokeAsync(
    std::function<asio::awaitable<Result<std::string>>()> invoke, const LogMessage& retry_message,
    std::string subject, CancelToken cancel, std::function<bool(const Error&)> should_retry, int max_extra_retries) {
  // The readiness test holds only a weak reference: it does not extend the connection's life, and
  // once the connection is gone it answers "not ready" instead of touching a dead object.
  std::weak_ptr<ServerConnection> weak = weak_from_this();
  co_return co_await ConnectionRetry::InvokeWithConnectionRetryAsync<std::string>(
      std::move(invoke),
      [weak] {
        auto self = weak.lock();
        return self && self->Ready();
      },
      kConnectionRetryPollInterval, clock_,
      [this, &retry_message, subject](int attempt) { logger_.Log(retry_message, subject, attempt); },
      std::move(cancel), std::move(should_retry), max_extra_retries);
}

// ---- Agent lifecycle ----

asio::awaitable<Result<AgentRegisteredResponse>> ServerConnection::AgentRegisteredAsync(AgentRegistered registration) {
  // Whatever count the caller filled in is dropped. The fields go out either with a fresh reading
  // or empty, never with a stale number.
  registration.active_count.reset();
  registration.active_count_version.reset();
  if (providers_.active_count) {
    // Count and version come from one reading, so that they belong together. Two separate calls
    // could pair a count with another reading's version.
    const ActiveCountReading reading = providers_.active_count();
    registration.active_count = reading.count;
    registration.active_count_version = reading.version;
  }
  // These three fields are set for attached agents in AttachedAgentRegisteredAsync. Clearing them
  // keeps an ordinary registration from carrying them, whatever the caller passed.
  registration.session_id.reset();
  registration.process_key.reset();
  registration.replaces_agent_id.reset();
  Result<std::string> argument = hub_payload::Arg(registration);
  if (!argument) co_return argument.error();
  // Copied before the first await, because the hub may have reconnected under another id by the
  // time the answer arrives. The note below must name the connection the question was asked on.
  const std::string connection_id = hub_->connection_id();
  // The acknowledged method is tried unless this same connection has already shown that its server
  // lacks it. A new connection id makes the comparison fail, so after a reconnect the newer method
  // is tried again and an upgraded server is noticed.
  if (legacy_registration_connection_id_ != connection_id) {
    // The argument is copied, not moved, since the older method below may still need it.
    Result<std::string> answer = co_await hub_->InvokeAsync("AgentRegisteredAcked", {*argument});
    if (answer) {
      Result<std::optional<AgentRegisteredResponse>> response = hub_payload::Answer<std::optional<AgentRegisteredResponse>>(*answer);
      if (!response) co_return response.error();
      // A null answer parses well but says nothing about the outcome, so it becomes an error
      // rather than being taken for a registration or a refusal.
      if (!*response) {
        co_return Error::Make(reason::kInvalidOperation, "The server answered the registration of agent " +
                                                             registration.agent_id + " with no outcome");
      }
      co_return std::move(**response);
    }
    // Only "no such method" leads to the older call. Any other failure goes to the caller, because
    // the server may already have handled the registration and a second call could repeat it.
    if (!IsUnknownHubMethod(answer.error(), "AgentRegisteredAcked")) co_return answer.error();
    legacy_registration_connection_id_ = connection_id;
  }
  Result<std::string> legacy = co_await hub_->InvokeAsync("AgentRegistered", {std::move(*argument)});
  if (!legacy) co_return legacy.error();
  // The older method gives no outcome, so its success is returned as an unanswered response, which
  // callers can tell apart from an explicit acceptance.
  co_return AgentRegisteredResponse::Unanswered();
}

// Registers an agent together with its session and process key. Unlike AgentRegisteredAsync it
// never falls back to the older method, and it neither reads nor updates the note about servers
// that lack the newer one.
asio::awaitable<Result<AgentRegisteredResponse>> ServerConnection::AttachedAgentRegisteredAsync(
    std::string agent_id, std::string session_id, std::string process_key,
    std::optional<std::string> replaces_agent_id) {
  AgentRegistered registration;
  registration.agent_id = agent_id;
  registration.session_id = std::move(session_id);
  registration.process_key = std::move(process_key);
  registration.replaces_agent_id = std::move(replaces_agent_id);
  registration.runtime_transport = "mod";
  registration.vendor = "claude";
  if (providers_.active_count) {
    const ActiveCountReading reading = providers_.active_count();
    registration.active_count = reading.count;
    registration.active_count_version = reading.version;
  }
  Result<std::string> argument = hub_payload::Arg(registration);
  if (!argument) co_return argument.error();
  Result<std::string> answer = co_await hub_->InvokeAsync("AgentRegisteredAcked", {std::move(*argument)});
  if (!answer) {
    // A server without the method yields a successful result that holds a refusal, not an error:
    // registered is false and the reason is "steering_unsupported". Callers must therefore look at
    // the response as well as at the Result. Other failures stay errors.
    if (IsUnknownHubMethod(answer.error(), "AgentRegisteredAcked")) {
      co_return AgentRegisteredResponse{.registered = false, .refused_reason = "steering_unsupported", .answered = true};
    }
    co_return answer.error();
  }
  Result<std::optional<AgentRegisteredResponse>> response = hub_payload::Answer<std::optional<AgentRegisteredResponse>>(*answer);
  if (!response) co_return response.error();
  if (!*response) {
    co_return Error::Make(reason::kInvalidOperation,
                          "The server answered the registration of attached agent " + agent_id + " with no outcome");
  }
  co_return std::move(**response);
}

// Waits for the hub method to complete, so a failure inside the server comes back to the caller.
// The answer's content is dropped; only success or error is passed on.
asio::awaitable<Result<void>> ServerConnection::AgentStatusChangedAsync(std::string agent_id, std::string status,
                                                                        std::optional<std::string> session_id) {
  Result<std::string> argument =
      hub_payload::Arg(AgentStatusChanged{std::move(agent_id), std::move(status), std::move(session_id)});
  if (!argument) co_return argument.error();
  Result<std::string> answer = co_await hub_->InvokeAsync("AgentStatusChanged", {std::move(*argument)});
  if (!answer) co_return answer.error();
  co_return Result<void>();
}

// Shared by the ordinary unregistration and the last step of the shutdown report, so both send the
// same fields. The active count is read when the record is built, so callers should build it right
// before sending.
AgentUnregistered ServerConnection::BuildAgentUnregistered(std::string agent_id,
                                                           std::optional<std::string> stop_reason,
                                                           std::optional<bool> worktree_removed) const {
  AgentUnregistered record;
  record.agent_id = std::move(agent_id);
  record.stop_reason = std::move(stop_reason);
  record.worktree_removed = worktree_removed;
  if (providers_.active_count) {
    const ActiveCountReading reading = providers_.active_count();
    record.active_count = reading.count;
    record.active_count_version = reading.version;
  }
  return record;
}

// One attempt, without retry or cancellation; the caller learns of a failure through the Result.
asio::awaitable<Result<void>> ServerConnection::AgentUnregisteredAsync(std::string agent_id,
                                                                       std::optional<std::string> stop_reason,
                                                                       std::optional<bool> worktree_removed) {
  Result<std::string> argument =
      hub_payload::Arg(BuildAgentUnregistered(std::move(agent_id), std::move(stop_reason), worktree_removed));
  if (!argument) co_return argument.error();
  Result<std::string> answer = co_await hub_->InvokeAsync("AgentUnregistered", {std::move(*argument)});
  if (!answer) co_return answer.error();
  co_return Result<void>();
}

asio::awaitable<Result<void>> ServerConnection::LaunchFailedAsync(std::string agent_id, std::string reason) {
  Result<std::string> argument = hub_payload::Arg(LaunchFailed{std::move(agent_id), std::move(reason)});
  if (!argument) co_return argument.error();
  Result<std::string> answer = co_await hub_->InvokeAsync("LaunchFailed", {std::move(*argument)});
  if (!answer) co_return answer.error();
  co_return Result<void>();
}

// Asks the server to end the session and keeps trying across lost connections until it answers,
// fails for good or the daemon stops. Callers get a default result both when the call is skipped
// and when the server answers null.
asio::awaitable<Result<EndAgentSessionResult>> ServerConnection::EndAgentSessionAsync(std::string agent_id,
                                                                                    std::string reason) {
  // Only the agent id is known here, so the session is passed as nullopt. A match ends the method
  // before anything is sent, and the caller sees success.
  if (ran_disabled_session_ && ran_disabled_session_(agent_id, std::nullopt)) co_return EndAgentSessionResult{};
  Result<std::string> agent_arg = hub_payload::Arg(agent_id);
  Result<std::string> reason_arg = hub_payload::Arg(reason);
  if (!agent_arg) co_return agent_arg.error();
  if (!reason_arg) co_return reason_arg.error();
  // Captured by the retry closure, so that the connection stays alive through the waits between
  // attempts.
  auto self = shared_from_this();
  // The daemon's stop ends the wait, so that finalisation is never held by
  // a server that does not come back.
  Result<std::string> answer = co_await RetriedInvokeAsync(
      [self, agent_arg = *agent_arg, reason_arg = *reason_arg]() {
        return self->InvokeCancellable("EndAgentSession", {agent_arg, reason_arg}, self->stopping_);
      },
      kLogEndSessionRetry, agent_id, stopping_);
  if (!answer) {
    // Once the daemon is stopping, whatever error came last is reported as cancelled. A connection
    // error caused by the shutdown itself is thus not mistaken for a server failure, and it is
    // logged at information level only.
    if (stopping_.IsCancelled()) {
      logger_.LogText(LogLevel::kInformation, 0,
                      fmt::format("EndAgentSession for agent {} abandoned: the daemon is stopping", EscapeLogText(agent_id)));
      co_return Error::Cancelled();
    }
    co_return answer.error();
  }
  Result<std::optional<EndAgentSessionResult>> result = hub_payload::Answer<std::optional<EndAgentSessionResult>>(*answer);
  if (!result) co_return result.error();
  // A null answer is valid here, unlike in the registration calls, and becomes a default result.
  co_return result->value_or(EndAgentSessionResult{});
}

// The common path of reports whose loss the caller need not handle: it returns nothing, and a
// failure ends in the log. The argument arrives as a Result so that an encoding error takes the
// same route as a send error and callers need no check of their own.
asio::awaitable<void> ServerConnection::SendBestEffort(std::string method, Result<std::string> argument,
                                                       const LogMessage& message, std::string agent_id) {
  Result<void> sent = argument ? co_await hub_->SendAsync(std::move(method), {std::move(*argument)})
                               : Result<void>(argument.error());
  if (!sent) LogWithError(message, sent.error(), {std::move(agent_id)});
}

// Follows the rules of SendBestEffort but is written out, because the method takes two separate
// arguments and that helper carries one. The first encoding error wins, and then nothing is sent.
asio::awaitable<void> ServerConnection::ReportAgentResolvedModelAsync(std::string agent_id, std::string model) {
  Result<std::string> agent_arg = hub_payload::Arg(agent_id);
  Result<std::string> model_arg = hub_payload::Arg(model);
  Result<void> sent = !agent_arg   ? Result<void>(agent_arg.error())
                      : !model_arg ? Result<void>(model_arg.error())
                                   : co_await hub_->SendAsync("ReportAgentResolvedModel", {*agent_arg, *model_arg});
  if (!sent) LogWithError(kLogReportResolvedModelFailed, sent.error(), {agent_id});
}

asio::awaitable<void> ServerConnection::ReportAgentCommandsAsync(ReportAgentCommandsArgs args) {
  co_await SendBestEffort("ReportAgentCommands", hub_payload::Arg(args), kLogReportCommandsFailed, args.agent_id);
}

asio::awaitable<void> ServerConnection::ReportAgentTerminalDialogAsync(ReportAgentTerminalDialogArgs args) {
  co_await SendBestEffort("ReportAgentTerminalDialog", hub_payload::Arg(args), kLogReportTerminalDialogFailed, args.agent_id);
}

// Shares its log message with ReportAgentResolvedModelAsync, so a failure of either appears under
// the same event id.
asio::awaitable<void> ServerConnection::ReportExplicitReviewerModelResolvedAsync(ExplicitReviewerModelResolvedV1 report) {
  co_await SendBestEffort("ReportExplicitReviewerModelResolved", hub_payload::Arg(report), kLogReportResolvedModelFailed,
                          report.agent_id);
}

asio::awaitable<void> ServerConnection::NotifyAcpAutoApprovalAsync(AcpAutoApprovalNotice notice) {
  co_await SendBestEffort("NotifyAcpAutoApproval", hub_payload::Arg(notice), kLogNotifyAcpAutoApprovalFailed, notice.agent_id);
}

// Does not wait for the server to process the chunk, so output is not slowed by a round trip for
// each message. A failed or cancelled send is returned, not logged.
asio::awaitable<Result<void>> ServerConnection::SendTerminalOutputAsync(TerminalOutput output, CancelToken cancel) {
  Result<std::string> argument = hub_payload::Arg(output);
  if (!argument) co_return argument.error();
  co_return co_await SendCancellable("SendTerminalOutput", {std::move(*argument)}, std::move(cancel));
}

// Hub arguments are JSON texts. The agent id must be encoded, while a decimal integer is already
// valid JSON: 80 columns and 24 rows go out as 80 and 24.
asio::awaitable<Result<void>> ServerConnection::SendTerminalDimensionsAsync(std::string agent_id, int32_t columns,
                                                                            int32_t rows, CancelToken cancel) {
  Result<std::string> agent_arg = hub_payload::Arg(agent_id);
  if (!agent_arg) co_return agent_arg.error();
  co_return co_await SendCancellable("SendTerminalDimensions",
                                     {std::move(*agent_arg), std::to_string(columns), std::to_string(rows)},
                                     std::move(cancel));
}

// Has three outcomes: true when the server completed the call, false when it failed for a reason
// that is only logged, and an error only when the caller cancelled. The caller can thus stop on
// its own cancellation and carry on after a lost title.
asio::awaitable<Result<bool>> ServerConnection::UpdateTitleAsync(std::string session_id, std::string title,
                                                                 CancelToken cancel) {
  Result<std::string> session_arg = hub_payload::Arg(session_id);
  Result<std::string> title_arg = hub_payload::Arg(title);
  // The arguments after the title are fixed JSON literals. The hub method matches arguments by
  // position, so they must be kept in number and order.
  Result<std::string> answer = !session_arg ? Result<std::string>(session_arg.error())
                               : !title_arg ? Result<std::string>(title_arg.error())
                                            : co_await InvokeCancellable(
                                                  "UpdateTitle", {*session_arg, *title_arg, "null", "0", "0", "0", "0"},
                                                  cancel);
  if (answer) co_return true;
  // Both tests are needed: a cancelled error without a cancelled caller token came from elsewhere,
  // and counts as an ordinary failed send.
  if (answer.error().IsCancelled() && cancel.IsCancelled()) co_return answer.error();
  LogDebugWithError(fmt::format("UpdateTitle send failed for session {}", EscapeLogText(session_id)), answer.error());
  co_return false;
}

// Sorts every result into parked, rejected or ambiguous and never returns an error. Ambiguous
// means that the server may or may not have parked the participant, so callers must not treat it
// as a refusal.
asio::awaitable<ParkAnswer> ServerConnection::ReportParticipantParkedAsync(std::string agent_id,
                                                                          std::string session_id, std::string reason,
                                                                          CancelToken cancel) {
  // One deadline spans all attempts and the pauses between them, since the same token goes to the
  // retry loop and to each call. Retrying does not restart the time.
  TimeLimit deadline = co_await TimeLimit::Start(clock_, kParkReportDeadline, cancel);
  Result<std::string> answer = Error::Cancelled();
  Result<std::string> agent_arg = hub_payload::Arg(agent_id);
  Result<std::string> session_arg = hub_payload::Arg(session_id);
  Result<std::string> reason_arg = hub_payload::Arg(reason);
  // An argument that can't be encoded skips the network but not the sorting below, so it is logged
  // and ends as ambiguous like other failures.
  if (!agent_arg || !session_arg || !reason_arg) {
    answer = !agent_arg ? agent_arg.error() : !session_arg ? session_arg.error() : reason_arg.error();
  } else {
    auto self = shared_from_this();
    CancelToken token = deadline.Token();
    answer = co_await RetriedInvokeAsync(
        [self, token, args = signalr::HubArguments{*agent_arg, *session_arg, *reason_arg}]() {
          return self->InvokeCancellable("ReportParticipantParked", args, token);
        },
        kLogReportParticipantParkedRetry, agent_id, token);
  }
  if (answer) {
    // The raw JSON text is compared, so both ways of writing an enum are accepted: the number 0 or
    // the quoted name "Parked", and likewise 1 or "Rejected". Anything else, such as 2 or null, is
    // logged as a protocol error and stays ambiguous.
    if (*answer == "0" || *answer == "\"Parked\"") co_return ParkAnswer::kParked;
    if (*answer == "1" || *answer == "\"Rejected\"") co_return ParkAnswer::kRejected;
    LogWithError(kLogReportParticipantParkedAmbiguous,
                 Error::Make(signalr::reason::kProtocol, "unexpected park answer " + *answer), {agent_id});
    co_return ParkAnswer::kAmbiguous;
  }
  // A server that lacks the method can't have parked anyone, so this failure is a definite
  // rejection rather than an ambiguous result.
  if (IsUnknownHubMethod(answer.error(), "ReportParticipantParked")) {
    logger_.Log(kLogReportParticipantParkedUnknownMethod, agent_id);
    co_return ParkAnswer::kRejected;
  }
  LogWithError(kLogReportParticipantParkedAmbiguous, answer.error(), {agent_id});
  co_return ParkAnswer::kAmbiguous;
}

// Only puts the event in a queue and returns at once; nothing is awaited, and the caller gets no
// word on delivery. The shutdown report bypasses this queue and posts its last event directly.
void ServerConnection::AppendAgentRunEventAsync(std::string agent_id, AgentRunEvent event) {
  agent_run_events_.Enqueue(std::move(agent_id), std::move(event));
}

// ---- Input delivery ----

std::chrono::milliseconds ServerConnection::Within(std::optional<std::chrono::milliseconds> wait) {
  // Brings a caller's wait into the range from zero to kAttachedReportWait. No value, or one at or
  // above the cap, gives the cap; a remaining time of -5 ms, left by a deadline already passed,
  // gives 0.
  if (!wait || *wait >= kAttachedReportWait) return kAttachedReportWait;
  return std::max(*wait, std::chrono::milliseconds::zero());
}

// Separates a server that answered with an error from one that was not heard. Timeouts, lost
// connections and encoding errors all fall under kNoAnswer, where the report may or may not have
// arrived.
AttachedReportAnswer ServerConnection::Unanswered(const Error& error) {
  return error.Is(signalr::reason::kServer) ? AttachedReportAnswer::kRefused : AttachedReportAnswer::kNoAnswer;
}

// Waits for completion at most kInputReportWait, so an unresponsive server can't hold up the input
// path. A failure is logged at debug level and not passed on.
asio::awaitable<void> ServerConnection::SendInputAckedAsync(std::string agent_id, json::Guid dispatch_id) {
  Result<std::string> argument = hub_payload::Arg(SendInputAcked{dispatch_id, agent_id});
  Result<std::string> answer = argument ? co_await InvokeWithin("SendInputAcked", {std::move(*argument)}, kInputReportWait)
                                        : Result<std::string>(argument.error());
  if (!answer) {
    LogDebugWithError(fmt::format("Could not acknowledge input {} for agent {}", dispatch_id.ToString(),
                                  EscapeLogText(agent_id)),
                      answer.error());
  }
}

// Calls the same hub method as ReportAttachedInputRejectedAsync, but ignores what the server says
// about the dispatch. Use the other method where that answer matters.
asio::awaitable<void> ServerConnection::SendInputRejectedAsync(std::string agent_id, std::string reason,
                                                               json::Guid dispatch_id) {
  Result<std::string> agent_arg = hub_payload::Arg(agent_id);
  Result<std::string> reason_arg = hub_payload::Arg(reason);
  Result<std::string> answer =
      !agent_arg    ? Result<std::string>(agent_arg.error())
      : !reason_arg ? Result<std::string>(reason_arg.error())
                    : co_await InvokeWithin("SendInputRejected", {*hub_payload::Arg(dispatch_id), *agent_arg, *reason_arg},
                                            kInputReportWait);
  if (!answer) {
    LogDebugWithError(fmt::format("Could not report the dropped input for agent {} ({})", EscapeLogText(agent_id),
                                  EscapeLogText(reason)),
                      answer.error());
  }
}

// Returns nullopt both when no usable answer came and when the server answered null. Only the
// first case is logged, so a caller can't tell them apart from the value.
asio::awaitable<std::optional<ConfirmInputHandoverResponse>> ServerConnection::ConfirmInputHandoverAsync(
    std::string agent_id, json::Guid dispatch_id, std::optional<std::chrono::milliseconds> wait) {
  Result<std::string> argument = hub_payload::Arg(ConfirmInputHandoverRequest{dispatch_id, agent_id});
  Result<std::string> answer = argument ? co_await InvokeWithin("ConfirmInputHandover", {std::move(*argument)}, Within(wait))
                                        : Result<std::string>(argument.error());
  // Transport errors and unreadable answers are folded into one Result, so a single check below
  // covers both.
  Result<std::optional<ConfirmInputHandoverResponse>> response =
      answer ? hub_payload::Answer<std::optional<ConfirmInputHandoverResponse>>(*answer)
             : Result<std::optional<ConfirmInputHandoverResponse>>(answer.error());
  if (!response) {
    LogDebugWithError(fmt::format("No handover answer for dispatch {} of attached agent {}", dispatch_id.ToString(),
                                  EscapeLogText(agent_id)),
                      response.error());
    co_return std::nullopt;
  }
  co_return std::move(*response);
}

// Finds out whether the server takes attached agents by calling ConfirmInputHandover with a
// placeholder request. True and false are findings; nullopt means that the question is still open
// and may be asked again.
asio::awaitable<std::optional<bool>> ServerConnection::ServerSteersAsync() {
  Result<std::string> argument = hub_payload::Arg(ConfirmInputHandoverRequest{json::Guid{}, ""});
  Result<std::string> answer = argument ? co_await InvokeWithin("ConfirmInputHandover", {std::move(*argument)},
                                                                kAttachedReportWait)
                                        : Result<std::string>(argument.error());
  // A missing method is a clear no. It has to be tested before the general failure path, which
  // would turn it into "unknown".
  if (!answer && IsUnknownHubMethod(answer.error(), "ConfirmInputHandover")) co_return false;
  Result<std::optional<ConfirmInputHandoverResponse>> response =
      answer ? hub_payload::Answer<std::optional<ConfirmInputHandoverResponse>>(*answer)
             : Result<std::optional<ConfirmInputHandoverResponse>>(answer.error());
  if (!response) {
    LogDebugWithError("No answer to whether the server takes attached agents", response.error());
    co_return std::nullopt;
  }
  if (!*response) co_return std::nullopt;
  // Only the outcome "drop" counts as support for this placeholder request; any other outcome
  // gives false.
  co_return (*response)->outcome == "drop";
}

// Completion of the call is what counts as acceptance; the answer's body is not read. On failure
// the caller still learns, through Unanswered, whether the server refused or was not heard.
asio::awaitable<AttachedReportAnswer> ServerConnection::ReportInputLinkAsync(ReportInputLinkRequest request) {
  Result<std::string> argument = hub_payload::Arg(request);
  Result<std::string> answer = argument ? co_await InvokeWithin("ReportInputLink", {std::move(*argument)},
                                                                kAttachedReportWait)
                                        : Result<std::string>(argument.error());
  if (answer) co_return AttachedReportAnswer::kAccepted;
  LogDebugWithError(fmt::format("Could not report the link of dispatch {}", request.dispatch_id.ToString()),
                    answer.error());
  co_return Unanswered(answer.error());
}

// Sorts its result as ReportInputLinkAsync does, and always waits up to the full
// kAttachedReportWait, since the caller can't shorten it.
asio::awaitable<AttachedReportAnswer> ServerConnection::ReportInputUnconfirmedAsync(
    ReportInputUnconfirmedRequest request) {
  Result<std::string> argument = hub_payload::Arg(request);
  Result<std::string> answer = argument ? co_await InvokeWithin("ReportInputUnconfirmed", {std::move(*argument)},
                                                                kAttachedReportWait)
                                        : Result<std::string>(argument.error());
  if (answer) co_return AttachedReportAnswer::kAccepted;
  LogDebugWithError(fmt::format("Could not report dispatch {} unconfirmed", request.dispatch_id.ToString()),
                    answer.error());
  co_return Unanswered(answer.error());
}

// Here the server's boolean matters: true gives kAccepted, and false gives kUnknownDispatch,
// meaning that the call worked but the server did not hold this dispatch. The wait goes through
// Within, so a caller with less time left can shorten it.
asio::awaitable<AttachedReportAnswer> ServerConnection::ReportAttachedInputRejectedAsync(
    json::Guid dispatch_id, std::string agent_id, std::string reason, std::optional<std::chrono::milliseconds> wait) {
  Result<std::string> agent_arg = hub_payload::Arg(agent_id);
  Result<std::string> reason_arg = hub_payload::Arg(reason);
  Result<std::string> answer =
      !agent_arg    ? Result<std::string>(agent_arg.error())
      : !reason_arg ? Result<std::string>(reason_arg.error())
                    : co_await InvokeWithin("SendInputRejected", {*hub_payload::Arg(dispatch_id), *agent_arg, *reason_arg},
                                            Within(wait));
  // An answer that is not a boolean becomes an error here and is then logged and sorted like a
  // failed call.
  Result<bool> held = answer ? hub_payload::Answer<bool>(*answer) : Result<bool>(answer.error());
  if (held) co_return *held ? AttachedReportAnswer::kAccepted : AttachedReportAnswer::kUnknownDispatch;
  LogDebugWithError(fmt::format("Could not report dispatch {} of attached agent {} dropped", dispatch_id.ToString(),
                                EscapeLogText(agent_id)),
                    held.error());
  co_return Unanswered(held.error());
}

// ---- Evaluation progress ----

namespace {

// Encodes one record and sends it without waiting for the server to process it. The record is
// taken by reference into a coroutine, so it must live until the await ends; the callers below
// meet this by holding it as a by-value parameter in their own frame.
template <typename Record>
asio::awaitable<Result<void>> SendEvalRecord(signalr::HubConnection& hub, std::string method, const Record& record) {
  Result<std::string> argument = hub_payload::Arg(record);
  if (!argument) co_return argument.error();
  co_return co_await hub.SendAsync(std::move(method), {std::move(*argument)});
}

}  // namespace

asio::awaitable<Result<void>> ServerConnection::EvalStartedAsync(EvalStarted record) {
  co_return co_await SendEvalRecord(*hub_, "EvalStarted", record);
}
asio::awaitable<Result<void>> ServerConnection::EvalQuestionStartedAsync(EvalQuestionStarted record) {
  co_return co_await SendEvalRecord(*hub_, "EvalQuestionStarted", record);
}
asio::awaitable<Result<void>> ServerConnection::EvalQuestionCompletedAsync(EvalQuestionCompleted record) {
  co_return co_await SendEvalRecord(*hub_, "EvalQuestionCompleted", record);
}
asio::awaitable<Result<void>> ServerConnection::EvalQuestionFailedAsync(EvalQuestionFailed record) {
  co_return co_await SendEvalRecord(*hub_, "EvalQuestionFailed", record);
}
asio::awaitable<Result<void>> ServerConnection::EvalFinishedAsync(EvalFinished record) {
  co_return co_await SendEvalRecord(*hub_, "EvalFinished", record);
}
asio::awaitable<Result<void>> ServerConnection::EvalFailedAsync(EvalFailed record) {
  co_return co_await SendEvalRecord(*hub_, "EvalFailed", record);
}
asio::awaitable<Result<void>> ServerConnection::EvalRetrospectiveStartedAsync(EvalRetrospectiveStarted record) {
  co_return co_await SendEvalRecord(*hub_, "EvalRetrospectiveStarted", record);
}
asio::awaitable<Result<void>> ServerConnection::EvalRetrospectiveCompletedAsync(EvalRetrospectiveCompleted record) {
  co_return co_await SendEvalRecord(*hub_, "EvalRetrospectiveCompleted", record);
}
asio::awaitable<Result<void>> ServerConnection::EvalRetrospectiveFailedAsync(EvalRetrospectiveFailed record) {
  co_return co_await SendEvalRecord(*hub_, "EvalRetrospectiveFailed", record);
}

// ---- Shutdown report ----

asio::awaitable<void> ServerConnection::SendShutdownReportAsync(ShutdownReport report, CancelToken cancel) {
  // Keeps the connection alive until the last step, even if its other owners let go of it during
  // an await.
  auto self = shared_from_this();
  // Logs a failed step under its name and moves on. This is why the report never stops early: a
  // failed status message must not keep the unregistration from being tried.
  auto step = [&](std::string_view name, Result<void> outcome) {
    if (!outcome) LogWithError(kLogShutdownReportStepFailed, outcome.error(), {std::string(name), report.agent_id});
  };
  // Captures by reference, so each call has to be awaited before this frame ends, as happens
  // below. After a cancellation the remaining calls return at once with "cancelled" and only leave
  // log lines.
  auto invoke = [&](std::string method, Result<std::string> argument) -> asio::awaitable<Result<void>> {
    if (!argument) co_return argument.error();
    Result<std::string> answer = co_await self->InvokeCancellable(std::move(method), {std::move(*argument)}, cancel);
    if (!answer) co_return answer.error();
    co_return Result<void>();
  };

  // The steps are awaited one after another, so the server gets the final status and the stop
  // event before the agent is unregistered.
  step("status", co_await invoke("AgentStatusChanged",
                                 hub_payload::Arg(AgentStatusChanged{report.agent_id, report.status, report.session_id})));

  // Keeps this value if the report was cancelled before the step, so the skipped step is logged
  // too.
  Result<void> posted = Error::Cancelled();
  // The token is checked only before the post and is not passed on, so a post that has begun is
  // not ended by this token.
  if (!cancel.IsCancelled()) {
    if (!run_event_poster_) {
      posted = Error::Make(reason::kInvalidOperation, "no poster of agent-run events is set");
    } else {
      // An exception from the poster would leave the coroutine and skip the steps that follow. It
      // is turned into an ordinary failure of this step instead.
      try {
        posted = co_await run_event_poster_->PostDirectAsync(
            report.agent_id, AgentRunStopped{report.reason, report.exit_code, report.daemon_instance_id});
      } catch (const std::exception& e) {
        posted = Error::Make(reason::kInvalidOperation, e.what());
      }
    }
  }
  step("run-stopped", std::move(posted));

  // A session its person disabled is not ended on the server either.
  if (report.end_session &&
      !(ran_disabled_session_ && ran_disabled_session_(report.agent_id, report.session_id))) {
    Result<std::string> agent_arg = hub_payload::Arg(report.agent_id);
    Result<std::string> reason_arg = hub_payload::Arg(report.reason);
    Result<void> ended = Error::Cancelled();
    if (!agent_arg) {
      ended = agent_arg.error();
    } else if (!reason_arg) {
      ended = reason_arg.error();
    } else {
      // One attempt, unlike EndAgentSessionAsync: a shutdown does not wait for a lost connection
      // to come back. The result the server returns is not read.
      Result<std::string> answer = co_await InvokeCancellable("EndAgentSession", {*agent_arg, *reason_arg}, cancel);
      ended = answer ? Result<void>() : Result<void>(answer.error());
    }
    step("session-end", std::move(ended));
  }

  // The record is built only now, after the earlier steps, so its active count is as recent as
  // possible. No word is sent on whether a worktree was removed, since that is passed as nullopt.
  step("unregister", co_await invoke("AgentUnregistered", hub_payload::Arg(BuildAgentUnregistered(report.agent_id, report.reason,
                                                                                   std::nullopt))));
}

}  // namespace drav
