#include "daemon/vendors/pi/pi_rpc_hosted_agent_runtime.h"

#include <algorithm>
#include <utility>

#include "core/async/bounded_task.h"
#include "core/base/ascii_text.h"
#include "core/json/element_access.h"
#include "core/recording/transcript_journal.h"
#include "daemon/acp/acp_interaction_bridge.h"
#include "daemon/vendors/pi/pi_dialog_bridge.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr LogMessage kPiLogUnknownFrame{0, LogLevel::kDebug, "",
                                        "Pi: ignoring an unrecognized frame shape (agentId={AgentId})."};
constexpr LogMessage kPiLogPumpFailed{0, LogLevel::kDebug, "",
                                      "Pi: the read pump ended unexpectedly (agentId={AgentId}). {Error}"};
constexpr LogMessage kPiLogUnmatched{0, LogLevel::kDebug, "",
                                     "Pi: response {Id} matched no in-flight command (agentId={AgentId})."};
constexpr LogMessage kPiLogUncorrelated{0, LogLevel::kDebug, "",
                                        "Pi: dropped an uncorrelated response frame (agentId={AgentId})."};
constexpr LogMessage kPiLogEchoDropped{0, LogLevel::kDebug, "",
                                       "Pi: dropped the echo of a prompt this daemon sent (agentId={AgentId})."};
constexpr LogMessage kPiLogPromptEvicted{0, LogLevel::kDebug, "",
                                         "Pi: evicted an un-echoed sent-prompt at the cap (agentId={AgentId})."};
constexpr LogMessage kPiLogEnvelopeDropped{0, LogLevel::kDebug, "",
                                           "Pi: dropped a transcript envelope — the channel is already completed."};
constexpr LogMessage kPiLogSessionReadyFault{0, LogLevel::kWarning, "", "{Message} {Error}"};
constexpr LogMessage kPiLogResponseNeverArrived{0, LogLevel::kDebug, "",
                                                "Pi: a prompt's response never arrived (agentId={AgentId}). {Error}"};
constexpr LogMessage kPiLogCommandsFailed{0, LogLevel::kDebug, "",
                                          "Pi: get_commands failed; no commands listed (agentId={AgentId}). {Error}"};
constexpr LogMessage kPiLogDialogNobody{0, LogLevel::kInformation, "",
                                        "Pi: cancelling dialog {RequestId}: nobody can be asked (agentId={AgentId})."};
constexpr LogMessage kPiLogDialogUnbound{
    0, LogLevel::kInformation, "",
    "Pi: cancelling dialog {RequestId}: the session is not bound on the server (agentId={AgentId})."};
constexpr LogMessage kPiLogDialogAskFailed{
    0, LogLevel::kWarning, "", "Pi: dialog {RequestId} could not be asked; cancelling it (agentId={AgentId}). {Error}"};
constexpr LogMessage kPiLogDialogWriteFailed{
    0, LogLevel::kWarning, "", "Pi: the answer to dialog {RequestId} could not be written (agentId={AgentId})."};
constexpr LogMessage kPiLogAbortFailed{0, LogLevel::kDebug, "",
                                       "Pi: failed to send an abort command (agentId={AgentId}). {Error}"};
constexpr LogMessage kPiLogKeyIgnored{0, LogLevel::kDebug, "",
                                      "Pi runtime ignoring SendSpecialKeyAsync({Key}) — no equivalent command."};
constexpr LogMessage kPiLogStopAbortFailed{0, LogLevel::kDebug, "",
                                           "Pi: failed to send the graceful-stop abort (agentId={AgentId}). {Error}"};
constexpr LogMessage kPiLogPumpNotDrained{0, LogLevel::kDebug, "",
                                          "Pi: the read pump did not drain after a graceful exit (agentId={AgentId})."};
constexpr LogMessage kPiLogPumpNotJoined{
    0, LogLevel::kDebug, "", "Pi: the read pump did not join within the dispose budget (agentId={AgentId})."};

constexpr std::string_view kPiRawInputRefusal =
    "Local-attach raw input is a PTY-only surface; the Pi runtime has no equivalent channel.";

Error PiInvalidOperation(std::string message) {
  return Error::Make(ErrorReason::kInvalidOperation, std::move(message));
}

std::string PiErrorText(const std::optional<Error>& error) { return error ? error->message : std::string(); }

}  // namespace

PiRpcHostedAgentRuntime::PiRpcHostedAgentRuntime(asio::any_io_executor executor, std::unique_ptr<PiRpcProcess> process,
                                                 Logger logger, const Clock& clock,
                                                 std::shared_ptr<IAcpActivity> activity, IAcpInteractionRoute& dialogs,
                                                 PiRuntimeSetup setup)
    : executor_(executor),
      process_(std::move(process)),
      logger_(std::move(logger)),
      clock_(clock),
      activity_(std::move(activity)),
      dialogs_(dialogs),
      setup_(std::move(setup)),
      envelopes_(executor, kEnvelopeCapacity, ChannelFull::kDropOldest),
      ended_(executor),
      ready_(executor),
      bound_(executor),
      pending_(executor),
      reap_gate_(*this),
      pump_done_(executor),
      handshake_done_(executor),
      handshake_written_(executor),
      tasks_(executor) {
  tasks_.Spawn("Pi read pump", RunPumpAsync());
  tasks_.Spawn("Pi identity handshake", RunHandshakeAsync());
}

PiRpcHostedAgentRuntime::~PiRpcHostedAgentRuntime() = default;

int PiRpcHostedAgentRuntime::Pid() const { return process_->Child().Pid(); }
bool PiRpcHostedAgentRuntime::HasExited() const { return process_->Child().HasExited(); }
std::optional<int> PiRpcHostedAgentRuntime::ExitCode() const { return process_->Child().ExitCode(); }

asio::awaitable<Result<void>> PiRpcHostedAgentRuntime::WriteAsync(std::string line) {
  co_return co_await process_->Child().WriteLineAsync(line, lifetime_.Token());
}

// The handshake and the pump.

asio::awaitable<void> PiRpcHostedAgentRuntime::RunHandshakeAsync() {
  static constexpr std::string_view kId = "init-state";
  Completion<PiRpcFrame> response = pending_.Register(std::string(kId));
  asio::awaitable<Result<void>> write = WriteAsync(PiRpc::GetStateCommand(kId));
  handshake_written_.Set();
  Result<void> written = co_await std::move(write);
  std::optional<Error> failure;
  if (!written) {
    failure = written.error();
  } else {
    TimeLimit limit = co_await TimeLimit::Start(clock_, setup_.handshake_deadline, lifetime_.Token());
    Result<PiRpcFrame> answer = co_await response.Wait(limit.Token());
    if (answer) {
      ApplyState(*answer);
    } else {
      failure = limit.Expired() ? Error::Make(ErrorReason::kTimeout, "no get_state answer in time") : answer.error();
    }
  }
  if (failure) {
    FaultSessionReady("Pi: the hosted session's identity handshake failed (agentId=" + setup_.agent_id + ").", failure);
  }
  pending_.Erase(std::string(kId));
  handshake_done_.Set();
}

void PiRpcHostedAgentRuntime::ApplyState(const PiRpcFrame& response) {
  if (response.success == false) {
    FaultSessionReady("Pi: get_state was refused (agentId=" + setup_.agent_id + ").");
    return;
  }
  const json::MemberViews root(response.root);
  const json::MemberViews data = root.Object("data");
  std::optional<std::string> session = data.String("sessionId");
  if (!session || session->empty()) {
    FaultSessionReady("Pi: get_state answered without a sessionId (agentId=" + setup_.agent_id + ").");
    return;
  }
  session_id_ = std::move(session);
  session_file_ = data.String("sessionFile");
  if (std::optional<std::string> model = data.String("model")) {
    reported_model_ = std::move(model);
  } else {
    const json::MemberViews model_object = data.Object("model");
    reported_model_ = model_object.String("id") ? model_object.String("id") : model_object.String("name");
  }
  if (data.Find("isStreaming") == "true") SetBusy(true);
  activity_->SetLaunchStage("session_created");
  tasks_.Spawn("Pi command list", PublishCommandsAsync());
  ready_.TrySet(Done{});
}

void PiRpcHostedAgentRuntime::FaultSessionReady(std::string message, std::optional<Error> cause) {
  if (!ready_.TrySet(PiInvalidOperation(message))) return;
  logger_.Log(kPiLogSessionReadyFault, message, PiErrorText(cause));
}

asio::awaitable<void> PiRpcHostedAgentRuntime::RunPumpAsync() {
  while (true) {
    Result<std::optional<ChildLine>> line = co_await process_->Child().ReadLineAsync(lifetime_.Token());
    if (!line) {
      if (!line.error().IsCancelled()) logger_.Log(kPiLogPumpFailed, setup_.agent_id, line.error().message);
      break;
    }
    if (!*line) break;
    if ((*line)->dropped) continue;
    std::optional<PiRpcFrame> frame = PiRpc::TryParseLine((*line)->text);
    if (!frame) continue;
    switch (frame->kind) {
      case PiRpcFrameKind::kResponse:
        CompletePending(*frame);
        break;
      case PiRpcFrameKind::kEvent:
        HandleEvent(*frame);
        break;
      case PiRpcFrameKind::kUnknown:
        logger_.Log(kPiLogUnknownFrame, setup_.agent_id);
        break;
    }
  }
  EnterTerminal();
  pump_done_.Set();
}

void PiRpcHostedAgentRuntime::CompletePending(const PiRpcFrame& frame) {
  if (!frame.id || frame.id->empty()) {
    logger_.Log(kPiLogUncorrelated, setup_.agent_id);
    return;
  }
  if (!pending_.Complete(*frame.id, frame)) logger_.Log(kPiLogUnmatched, *frame.id, setup_.agent_id);
}

void PiRpcHostedAgentRuntime::HandleEvent(const PiRpcFrame& frame) {
  if (frame.type == "agent_start") {
    turn_.AgentStarted();
    SetBusy(true);
    return;
  }
  if (frame.type == "agent_settled") {
    settled_once_ = true;
    SetBusy(false);
    return;
  }
  if (frame.type == "extension_ui_request") {
    const std::optional<std::string> method = json::StringMemberOf(frame.root, "method");
    if (method && PiDialogBridge::IsDialog(*method)) {
      tasks_.Spawn("Pi dialog", AnswerDialogAsync(frame));
      return;
    }
  }
  std::vector<AcpEventEnvelope> envelopes =
      PiRpc::ToEnvelopes(frame, reported_model_ ? reported_model_ : setup_.initial_model);
  if (envelopes.empty()) return;
  if (frame.type == "message_end" && envelopes.size() == 1 && envelopes[0].kind == "user_message" &&
      envelopes[0].text && sent_prompts_.TryConsume(*envelopes[0].text)) {
    logger_.Log(kPiLogEchoDropped, setup_.agent_id);
    return;
  }
  for (AcpEventEnvelope& envelope : envelopes) Write(std::move(envelope), true);
}

// Pending commands, prompts and the turn state.

void PiRpcHostedAgentRuntime::SetBusy(bool busy) {
  turn_.SetBusy(busy);
  activity_->SetTurnInFlight(busy);
}

void PiRpcHostedAgentRuntime::Write(AcpEventEnvelope envelope, bool advance_activity) {
  if (advance_activity) activity_->Advance();
  if (envelopes_.IsCompleted()) {
    logger_.Log(kPiLogEnvelopeDropped);
    return;
  }
  std::optional<AcpEventEnvelope> journaled;
  if (setup_.journal) journaled = envelope;
  envelopes_.TryWrite(std::move(envelope));
  if (journaled) setup_.journal->Record(std::move(*journaled));
}

void PiRpcHostedAgentRuntime::EnterTerminal() {
  if (std::exchange(terminal_, true)) return;
  reap_gate_.Seal();
  ended_.Set();
  handshake_written_.Set();
  pending_.Close();
  FaultSessionReady("Pi: the hosted session ended before its identity handshake completed (agentId=" + setup_.agent_id +
                    ").");
  SetBusy(false);
  envelopes_.Complete();
}

// Input.

asio::awaitable<Result<void>> PiRpcHostedAgentRuntime::SendAsync(std::string text,
                                                                 std::optional<json::Guid> dispatch_id) {
  if (sent_prompts_.Remember(text)) logger_.Log(kPiLogPromptEvicted, setup_.agent_id);
  AcpEventEnvelope user;
  user.contract_version = 1;
  user.kind = "user_message";
  user.text = text;
  user.dispatch_id = dispatch_id;
  Write(std::move(user), false);
  const std::string id = NextCommandId();
  Completion<PiRpcFrame> response = pending_.Register(id);
  turn_.PromptWritten();
  co_await handshake_written_.Wait(lifetime_.Token());
  Result<void> written = co_await WriteAsync(PiRpc::PromptCommand(id, text));
  if (!written) {
    turn_.PromptWillNotStart();
    pending_.Erase(id);
    sent_prompts_.TryConsume(text);
    AcpEventEnvelope note;
    note.kind = "system_note";
    note.text = "Your message could not be delivered to the agent.";
    Write(std::move(note), false);
    co_return written.error();
  }
  tasks_.Spawn("Pi prompt response", ObservePromptResponseAsync(id, response));
  co_return Result<void>();
}

asio::awaitable<void> PiRpcHostedAgentRuntime::ObservePromptResponseAsync(std::string id,
                                                                          Completion<PiRpcFrame> response) {
  Result<PiRpcFrame> answer = co_await response.Wait(CancelToken{}, Event::AsioCancellation::kEndsWait);
  if (!answer) {
    logger_.Log(kPiLogResponseNeverArrived, setup_.agent_id, answer.error().message);
    co_return;
  }
  if (answer->success != false) co_return;
  turn_.PromptWillNotStart();
  const std::optional<std::string> error = json::StringMemberOf(answer->root, "error");
  AcpEventEnvelope note;
  note.kind = "system_note";
  note.text = "Your message was not accepted: " + error.value_or("pi rejected the message");
  Write(std::move(note), false);
}

asio::awaitable<Result<void>> PiRpcHostedAgentRuntime::SendUserInputAsync(std::string text) {
  co_return co_await SendAsync(std::move(text), std::nullopt);
}

asio::awaitable<Result<void>> PiRpcHostedAgentRuntime::SendUserInputAndWaitForWriteAsync(std::string text) {
  co_return co_await SendAsync(std::move(text), std::nullopt);
}

asio::awaitable<InputAdmissionResult> PiRpcHostedAgentRuntime::SendDispatchedInputAsync(std::string text,
                                                                                        json::Guid dispatch_id) {
  Result<void> sent = co_await SendAsync(std::move(text), dispatch_id);
  InputWrite write(executor_);
  write.TrySet(sent ? Result<Done>(Done{}) : Result<Done>(sent.error()));
  co_return InputAdmission::Of(write);
}

asio::awaitable<void> PiRpcHostedAgentRuntime::WaitForTurnIdleAsync(CancelToken cancel) {
  if (turn_.IsIdle()) co_return;
  auto waiter = std::make_shared<Event>(executor_);
  turn_.AddWaiter(waiter);
  if (!co_await waiter->Wait(cancel)) turn_.RemoveWaiter(waiter);
}

asio::awaitable<Result<void>> PiRpcHostedAgentRuntime::SendSpecialKeyAsync(std::string key) {
  if (!EqualsIgnoreAsciiCase(key, "escape")) {
    logger_.Log(kPiLogKeyIgnored, key);
    co_return Result<void>();
  }
  Result<void> written = co_await WriteAsync(PiRpc::AbortCommand(NextCommandId()));
  if (!written) logger_.Log(kPiLogAbortFailed, setup_.agent_id, written.error().message);
  co_return Result<void>();
}

asio::awaitable<Result<void>> PiRpcHostedAgentRuntime::SendRawInputAsync(std::string) {
  co_return Error::Make("not_supported", std::string(kPiRawInputRefusal));
}

void PiRpcHostedAgentRuntime::OnCommandsAvailable(HostedAgentCommandsCallback callback) {
  commands_.SetCallback(std::move(callback));
}

asio::awaitable<void> PiRpcHostedAgentRuntime::PublishCommandsAsync() {
  const std::string id = NextCommandId();
  Completion<PiRpcFrame> response = pending_.Register(id);
  Result<void> written = co_await WriteAsync(PiRpc::GetCommandsCommand(id));
  std::optional<Error> failure;
  if (!written) {
    failure = written.error();
  } else {
    TimeLimit limit = co_await TimeLimit::Start(clock_, setup_.handshake_deadline, lifetime_.Token());
    Result<PiRpcFrame> answer = co_await response.Wait(limit.Token());
    if (!answer) {
      failure = answer.error();
    } else if (std::vector<HostedAgentCommand> commands = PiRpc::ExtractCommands(*answer); !commands.empty()) {
      commands_.Publish(std::move(commands));
    }
  }
  if (failure) logger_.Log(kPiLogCommandsFailed, setup_.agent_id, failure->message);
  pending_.Erase(id);
}

asio::awaitable<void> PiRpcHostedAgentRuntime::AnswerDialogAsync(PiRpcFrame request) {
  const std::string id = request.id.value_or("");
  if (id.empty()) co_return;
  std::string answer = PiRpc::ExtensionUiCancelled(id);
  {
    std::optional<TimeLimit> deadline;
    const std::optional<int64_t> timeout = json::MemberViews(request.root).WholeNumber("timeout");
    CancelSource linked = CancelSource::LinkedTo(lifetime_.Token());
    if (timeout && *timeout >= 1) {
      deadline.emplace(co_await TimeLimit::Start(
          clock_, std::chrono::milliseconds(std::min<int64_t>(*timeout, 2147483647)), lifetime_.Token()));
    }
    const CancelToken token = deadline ? deadline->Token() : linked.Token();
    Result<bool> bound = co_await bound_.Wait(token);
    if (bound && !*bound) {
      logger_.Log(kPiLogDialogUnbound, id, setup_.agent_id);
    } else if (bound) {
      std::optional<AcpInteractionRequest> interaction =
          PiDialogBridge::ToInteraction(setup_.agent_id, session_id_.value_or(""), request.root);
      if (interaction) {
        Result<AcpInteractionDecision> decision = co_await dialogs_.RequestInteractionAsync(*interaction, token);
        if (decision) {
          answer = PiDialogBridge::ToResponse(id, *decision, request.root);
        } else if (lifetime_.IsCancelled()) {
          co_return;
        } else if (!(deadline && deadline->Expired())) {
          logger_.Log(kPiLogDialogAskFailed, id, setup_.agent_id, decision.error().message);
        }
      }
    } else if (lifetime_.IsCancelled()) {
      co_return;
    }
  }
  Result<void> written = co_await WriteAsync(answer);
  if (!written && !lifetime_.IsCancelled()) logger_.Log(kPiLogDialogWriteFailed, id, setup_.agent_id);
}

// Output and the transcript.

asio::awaitable<std::optional<TerminalChunk>> PiRpcHostedAgentRuntime::ReadOutputAsync(CancelToken cancel) {
  co_await ended_.Wait(cancel);
  co_return std::nullopt;
}

asio::awaitable<std::optional<AcpEventEnvelope>> PiRpcHostedAgentRuntime::ReadEnvelopeAsync(CancelToken cancel) {
  co_return co_await envelopes_.ReadAsync(cancel);
}

// Stopping.

asio::awaitable<void> PiRpcHostedAgentRuntime::RequestGracefulStopAsync() {
  Result<void> aborted = co_await WriteAsync(PiRpc::AbortCommand(NextCommandId()));
  if (!aborted) logger_.Log(kPiLogStopAbortFailed, setup_.agent_id, aborted.error().message);
  const Clock::SteadyTime started = clock_.SteadyNow();
  const std::chrono::nanoseconds budget = setup_.graceful_stop_budget;
  auto remaining = [&] { return std::max(std::chrono::nanoseconds(0), budget - (clock_.SteadyNow() - started)); };
  co_await process_->Child().CloseInputAsync(budget);
  co_await process_->Child().WaitForExitAsync(remaining());
  if (!process_->Child().HasExited()) {
    co_await TerminateAsync(budget);
    co_return;
  }
  TimeLimit drain = co_await TimeLimit::Start(clock_, remaining() + kPumpDrainSlack, CancelToken{});
  if (!co_await pump_done_.Wait(drain.Token(), Event::AsioCancellation::kIgnored)) {
    logger_.Log(kPiLogPumpNotDrained, setup_.agent_id);
  }
}

asio::awaitable<void> PiRpcHostedAgentRuntime::WaitForExitAsync(std::optional<std::chrono::nanoseconds> limit) {
  co_await process_->Child().WaitForExitAsync(limit);
}

asio::awaitable<void> PiRpcHostedAgentRuntime::TerminateAsync(std::optional<std::chrono::nanoseconds> grace) {
  EnterTerminal();
  lifetime_.Cancel();
  co_await process_->Child().TerminateAsync(grace);
}

asio::awaitable<void> PiRpcHostedAgentRuntime::DisposeAsync() {
  if (std::exchange(disposed_, true)) co_return;
  EnterTerminal();
  lifetime_.Cancel();
  {
    TimeLimit join = co_await TimeLimit::Start(clock_, kPumpJoinAtDisposal, CancelToken{});
    const bool pump = co_await pump_done_.Wait(join.Token(), Event::AsioCancellation::kIgnored);
    const bool handshake = pump && co_await handshake_done_.Wait(join.Token(), Event::AsioCancellation::kIgnored);
    if (!handshake) logger_.Log(kPiLogPumpNotJoined, setup_.agent_id);
  }
  co_await process_->DisposeAsync();
  co_await tasks_.Stop();
}

}  // namespace drav
