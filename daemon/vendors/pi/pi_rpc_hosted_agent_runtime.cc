#include "daemon/vendors/pi/pi_rpc_hosted_agent_runtime.h"

#include <algorithm>
#include <utility>

#include "core/base/ascii_text.h"
#include "core/json/element_access.h"
#include "daemon/acp/runtime/acp_runtime_notes.h"
#include "daemon/vendors/pi/pi_dialog_bridge.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr LogMessage kPiLogUnknownFrame{346708537, LogLevel::kDebug, "",
                                        "Pi: ignoring an unrecognized frame shape (agentId={AgentId})."};
constexpr LogMessage kPiLogPumpFailed{392122260, LogLevel::kDebug, "",
                                      "Pi: the read pump ended unexpectedly (agentId={AgentId}). {Error}"};
constexpr LogMessage kPiLogEchoDropped{1387588920, LogLevel::kDebug, "",
                                       "Pi: dropped the echo of a prompt this daemon sent (agentId={AgentId})."};
constexpr LogMessage kPiLogPromptEvicted{337034744, LogLevel::kDebug, "",
                                         "Pi: evicted an un-echoed sent-prompt at the cap (agentId={AgentId})."};
constexpr LogMessage kPiLogResponseNeverArrived{440264732, LogLevel::kDebug, "",
                                                "Pi: a prompt's response never arrived (agentId={AgentId}). {Error}"};
constexpr LogMessage kPiLogAbortFailed{1162549309, LogLevel::kDebug, "",
                                       "Pi: failed to send an abort command (agentId={AgentId}). {Error}"};
constexpr LogMessage kPiLogKeyIgnored{1606363630, LogLevel::kDebug, "",
                                      "Pi runtime ignoring SendSpecialKeyAsync({Key}) — no equivalent command."};
constexpr LogMessage kPiLogStopAbortFailed{315671772, LogLevel::kDebug, "",
                                           "Pi: failed to send the graceful-stop abort (agentId={AgentId}). {Error}"};
constexpr LogMessage kPiLogPumpNotDrained{437280955, LogLevel::kDebug, "",
                                          "Pi: the read pump did not drain after a graceful exit (agentId={AgentId})."};
constexpr LogMessage kPiLogPumpNotJoined{
    1030312908, LogLevel::kDebug, "", "Pi: the read pump did not join within the dispose budget (agentId={AgentId})."};

}  // namespace

PiRpcHostedAgentRuntime::PiRpcHostedAgentRuntime(asio::any_io_executor executor,
                                                 std::unique_ptr<LineProtocolChild> process, Logger logger,
                                                 const Clock& clock, Shared<IAcpActivity> activity,
                                                 IAcpInteractionRoute& dialogs, PiRuntimeSetup setup)
    : executor_(executor),
      process_(std::move(process)),
      logger_(std::move(logger)),
      clock_(clock),
      activity_(std::move(activity)),
      setup_(std::move(setup)),
      output_(executor, TranscriptEnvelopeOutput::kDefaultCapacity, "Pi", logger_, *activity_, setup_.journal),
      ended_(executor),
      turn_(*activity_),
      reap_gate_(launch_window_),
      commands_(executor, *process_, lifetime_, logger_, setup_.agent_id),
      handshake_(executor,
                 PiHandshakeParts{commands_, clock_, lifetime_, logger_, *activity_, turn_, tasks_,
                                  !setup_.reviewer.has_value()},
                 setup_.agent_id, setup_.handshake_deadline),
      dialogs_(executor, dialogs, commands_, handshake_, clock_, lifetime_, logger_, setup_.agent_id),
      pump_done_(executor),
      tasks_(executor) {
  if (setup_.reviewer) {
    reviewer_.emplace(executor, *setup_.reviewer, clock_, reap_gate_, commands_, tasks_, logger_, setup_.agent_id,
                      *this);
  }
  if (setup_.reopened) {
    // The first envelope of a reopened session: its acceptance tells the
    // daemon that the server continues the session's numbering.
    AcpEventEnvelope note;
    note.kind = "system_note";
    note.text = AcpRuntimeNotes::ReopenedAfterRestart();
    output_.Write(std::move(note), false);
  }
  tasks_.Spawn("Pi read pump", RunPumpAsync());
  tasks_.Spawn("Pi identity handshake", handshake_.RunAsync());
}

PiRpcHostedAgentRuntime::~PiRpcHostedAgentRuntime() = default;

int PiRpcHostedAgentRuntime::Pid() const { return process_->Pid(); }
bool PiRpcHostedAgentRuntime::HasExited() const { return process_->HasExited(); }
std::optional<int> PiRpcHostedAgentRuntime::ExitCode() const { return process_->ExitCode(); }

// The pump.

asio::awaitable<void> PiRpcHostedAgentRuntime::RunPumpAsync() {
  while (true) {
    Result<std::optional<std::string>> line = co_await process_->ReadLineAsync(lifetime_.Token());
    if (!line) {
      if (!line.error().IsCancelled()) logger_.Log(kPiLogPumpFailed, setup_.agent_id, line.error().message);
      break;
    }
    if (!*line) break;
    std::optional<PiRpcFrame> frame = PiRpc::TryParseLine(**line);
    if (!frame) continue;
    switch (frame->kind) {
      case PiRpcFrameKind::kResponse:
        if (reviewer_ && frame->id && !frame->id->empty()) {
          reviewer_->Ceiling().Response(*frame->id, frame->success != false);
        }
        commands_.Complete(*frame);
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

void PiRpcHostedAgentRuntime::HandleEvent(const PiRpcFrame& frame) {
  if (reviewer_) reviewer_->Ceiling().Activity();
  if (frame.type == "agent_start") {
    if (reviewer_) reviewer_->Ceiling().AgentStarted();
    turn_.AgentStarted();
    turn_.SetBusy(true);
    return;
  }
  // Pi ends each run of the agent with "agent_end", after the run's last
  // "turn_end" (a run with tool calls holds several turns).
  if (frame.type == "agent_end") {
    launch_window_.Settled();
    if (reviewer_) reviewer_->Ceiling().AgentSettled();
    turn_.SetBusy(false);
    return;
  }
  if (frame.type == "extension_ui_request") {
    const std::optional<std::string> method = json::StringMemberOf(frame.root, "method");
    if (method && PiDialogBridge::IsDialog(*method)) {
      if (reviewer_) {
        reviewer_->StartReap(PiReviewerWatch::kUnexpectedDialog);
        return;
      }
      tasks_.Spawn("Pi dialog", dialogs_.AnswerAsync(frame));
      return;
    }
  }
  std::vector<AcpEventEnvelope> envelopes =
      PiRpc::ToEnvelopes(frame, handshake_.ReportedModel() ? handshake_.ReportedModel() : setup_.initial_model);
  if (envelopes.empty()) return;
  const bool user_message =
      frame.type == "message_end" && envelopes.size() == 1 && envelopes[0].kind == "user_message" && envelopes[0].text;
  if (user_message && reviewer_ && reviewer_->TryConsumeRoundEcho(*envelopes[0].text)) {
    reviewer_->Ceiling().UserEcho();
  }
  if (user_message && sent_prompts_.TryConsume(*envelopes[0].text)) {
    logger_.Log(kPiLogEchoDropped, setup_.agent_id);
    return;
  }
  for (AcpEventEnvelope& envelope : envelopes) output_.Write(std::move(envelope), true);
}

void PiRpcHostedAgentRuntime::EnterTerminal() {
  if (std::exchange(terminal_, true)) return;
  reap_gate_.Seal();
  if (reviewer_) reviewer_->Ceiling().Terminal();
  ended_.Set();
  commands_.Close();
  handshake_.SessionEnded();
  turn_.SetBusy(false);
  output_.Complete();
}

// Input.

asio::awaitable<Result<void>> PiRpcHostedAgentRuntime::SendAsync(std::string text,
                                                                 std::optional<json::Guid> dispatch_id) {
  if (reviewer_) {
    if (std::optional<Error> refused = reviewer_->RefuseCommand(text)) co_return *refused;
    reviewer_->RememberRound(text);
  }
  if (sent_prompts_.Remember(text)) logger_.Log(kPiLogPromptEvicted, setup_.agent_id);
  AcpEventEnvelope user;
  user.contract_version = 1;
  user.kind = "user_message";
  user.text = text;
  user.dispatch_id = dispatch_id;
  output_.Write(std::move(user), false);
  const std::string id = commands_.NextId();
  Completion<PiRpcFrame> response = commands_.Register(id);
  if (reviewer_) reviewer_->Ceiling().PromptWriting(id);
  turn_.PromptWritten();
  co_await handshake_.WaitWritten(lifetime_.Token());
  Result<void> written = co_await commands_.WriteAsync(PiRpc::PromptCommand(id, text));
  if (!written) {
    if (reviewer_) reviewer_->Ceiling().PromptWriteFailed(id);
    turn_.PromptWillNotStart();
    commands_.Erase(id);
    sent_prompts_.TryConsume(text);
    if (reviewer_) reviewer_->TryConsumeRoundEcho(text);
    AcpEventEnvelope note;
    note.kind = "system_note";
    note.text = "Your message could not be delivered to the agent.";
    output_.Write(std::move(note), false);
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
  output_.Write(std::move(note), false);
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
  Result<void> written = co_await commands_.WriteAsync(PiRpc::AbortCommand(commands_.NextId()));
  if (!written) logger_.Log(kPiLogAbortFailed, setup_.agent_id, written.error().message);
  co_return Result<void>();
}

// Output and the transcript.

asio::awaitable<void> PiRpcHostedAgentRuntime::WaitForEndAsync(CancelToken cancel) { co_await ended_.Wait(cancel); }

// Stopping.

asio::awaitable<void> PiRpcHostedAgentRuntime::RequestGracefulStopAsync() {
  Result<void> aborted = co_await commands_.WriteAsync(PiRpc::AbortCommand(commands_.NextId()));
  if (!aborted) logger_.Log(kPiLogStopAbortFailed, setup_.agent_id, aborted.error().message);
  const Clock::SteadyTime started = clock_.SteadyNow();
  const std::chrono::nanoseconds budget = setup_.graceful_stop_budget;
  auto remaining = [&] { return std::max(std::chrono::nanoseconds(0), budget - (clock_.SteadyNow() - started)); };
  co_await process_->CloseInputAsync(budget);
  co_await process_->WaitForExitAsync(remaining());
  if (!process_->HasExited()) {
    co_await TerminateAsync(budget);
    co_return;
  }
  TimeLimit drain = co_await TimeLimit::Start(clock_, remaining() + kPumpDrainSlack, CancelToken{});
  if (!co_await pump_done_.Wait(drain.Token(), Event::AsioCancellation::kIgnored)) {
    logger_.Log(kPiLogPumpNotDrained, setup_.agent_id);
  }
}

asio::awaitable<void> PiRpcHostedAgentRuntime::WaitForExitAsync(std::optional<std::chrono::nanoseconds> limit) {
  co_await process_->WaitForExitAsync(limit);
}

asio::awaitable<void> PiRpcHostedAgentRuntime::TerminateAsync(std::optional<std::chrono::nanoseconds> grace) {
  EnterTerminal();
  lifetime_.Cancel();
  co_await process_->TerminateAsync(grace);
}

asio::awaitable<void> PiRpcHostedAgentRuntime::DisposeAsync() {
  if (std::exchange(disposed_, true)) co_return;
  EnterTerminal();
  lifetime_.Cancel();
  if (reviewer_) co_await reviewer_->AwaitReapAsync(reap_gate_.Seal(), setup_.graceful_stop_budget);
  {
    TimeLimit join = co_await TimeLimit::Start(clock_, kPumpJoinAtDisposal, CancelToken{});
    const bool pump = co_await pump_done_.Wait(join.Token(), Event::AsioCancellation::kIgnored);
    const bool handshake = pump && co_await handshake_.WaitFinished(join.Token());
    if (!handshake) logger_.Log(kPiLogPumpNotJoined, setup_.agent_id);
  }
  co_await process_->DisposeAsync();
  co_await tasks_.Stop();
  if (reviewer_) reviewer_->Disposed();
}

}  // namespace drav
