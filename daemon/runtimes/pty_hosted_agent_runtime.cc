#include "daemon/runtimes/pty_hosted_agent_runtime.h"

#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/spawn.h"
#include "core/contracts/vendor_facts.h"
#include "core/control/terminal_scroll_key.h"
#include "core/harness/bracketed_paste.h"

namespace drav {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

bool CanSubmit(std::string_view bytes) { return bytes.find_first_of("\r\n") != std::string_view::npos; }

// The failure of a message that cannot be sent any more ("io").
Error AgentEnding() {
  return Error::Make(ErrorReason::kIo, "The agent is stopping or has exited, so the message was not sent.");
}

LaunchPromptOutcome OutcomeOfFailure(const Error& error) {
  return error.code == ErrorReason::kCancelled ? LaunchPromptOutcome::kCancelled : LaunchPromptOutcome::kWriteFailed;
}

InputAttribution DispatchStamp(const PtyRuntimeSettings& settings, const json::Guid& dispatch_id) {
  if (!settings.agent_id) return InputAttribution{};
  return InputAttribution{dispatch_id, settings.agent_id, false};
}

}  // namespace

Result<Shared<PtyHostedAgentRuntime>> PtyHostedAgentRuntime::Create(
    asio::any_io_executor executor, Shared<IPtyProcess> process, const Clock& clock, Logger logger,
    Shared<const IPersonTextClassifier> person_text, PtyRuntimeSettings settings) {
  if (settings.input_log && (!settings.agent_id || settings.agent_id->empty())) {
    Error error =
        Error::Make(ErrorReason::kArgument, "A recorded session's runtime names the agent its dispatches go to");
    error.subject = "agentId";
    return error;
  }
  return MakeShared<PtyHostedAgentRuntime>(std::move(executor), std::move(process), clock, std::move(logger),
                                           person_text, std::move(settings));
}

PtyHostedAgentRuntime::PtyHostedAgentRuntime(asio::any_io_executor executor, Shared<IPtyProcess> process,
                                             const Clock& clock, Logger logger,
                                             Shared<const IPersonTextClassifier> person_text,
                                             PtyRuntimeSettings settings)
    : executor_(executor),
      process_(std::move(process)),
      clock_(clock),
      logger_(std::move(logger)),
      person_text_(person_text),
      settings_(std::move(settings)),
      screen_(executor, clock_, settings_.ready_on_bracketed_paste),
      lane_(executor, *process_, clock_, screen_, *person_text_, settings_),
      launch_(executor, *process_, clock_, screen_, lane_, settings_, logger_),
      write_chain_(InputWrite::Completed(executor, Done{})),
      output_ended_(executor) {}

// ---- signals from the orchestrator ----

void PtyHostedAgentRuntime::NoteTerminalDialog(bool showing) { screen_.NoteDialog(showing); }

void PtyHostedAgentRuntime::NotePromptShown(bool shown) { screen_.NotePromptShown(shown); }

void PtyHostedAgentRuntime::NoteSessionStarted() { launch_.NoteSessionStarted(); }

void PtyHostedAgentRuntime::NoteTurnRelayed() {
  lane_.NoteTurnRelayed();
  launch_.NoteTurnRelayed();
}

// ---- the launch prompt ----

Result<void> PtyHostedAgentRuntime::DeliverLaunchPrompt(std::string prompt,
                                                       std::optional<json::Guid> launch_dispatch_id) {
  Result<Completion<LaunchPromptOutcome>> delivery = launch_.BeginDelivery();
  if (!delivery) return delivery.error();
  InputAttribution stamp;
  if (launch_dispatch_id) stamp = DispatchStamp(settings_, *launch_dispatch_id);
  auto run = [](std::shared_ptr<PtyHostedAgentRuntime> self, std::string text, InputAttribution stamp,
                Completion<LaunchPromptOutcome> outcome) -> asio::awaitable<void> {
    outcome.TrySet(co_await self->launch_.DeliverAsync(std::move(text), std::move(stamp)));
  };
  Spawn(executor_, "launch prompt delivery", run(shared_from_this(), std::move(prompt), stamp, *delivery));
  return Result<void>();
}

Result<void> PtyHostedAgentRuntime::HoldInputUntilReady() {
  Result<std::optional<Completion<bool>>> hold = launch_.BeginHold();
  if (!hold) return hold.error();
  if (!*hold) return Result<void>();
  auto run = [](std::shared_ptr<PtyHostedAgentRuntime> self, Completion<bool> readiness) -> asio::awaitable<void> {
    Result<bool> settled = co_await self->launch_.WaitForStartupToSettleAsync(self->lane_.StopToken());
    // A disposed runtime holds nothing back.
    readiness.TrySet(settled ? *settled : true);
  };
  Spawn(executor_, "terminal startup hold", run(shared_from_this(), **hold));
  return Result<void>();
}

bool PtyHostedAgentRuntime::LaunchPromptUnconfirmed() const { return launch_.Unconfirmed(); }

std::optional<Completion<Done>> PtyHostedAgentRuntime::LaunchPromptOverdue() const { return launch_.Overdue(); }

// ---- typed messages ----

PtyHostedAgentRuntime::Enqueued PtyHostedAgentRuntime::Enqueue(std::string text, InputAttribution stamp) {
  const bool queued = screen_.DialogShows() || !write_chain_.IsDone();
  InputWrite previous = write_chain_;
  InputWrite next(executor_);
  write_chain_ = next;
  Spawn(executor_, "terminal message", WriteAfterAsync(shared_from_this(), previous, next, std::move(text), stamp));
  return Enqueued{next, queued};
}

asio::awaitable<void> PtyHostedAgentRuntime::WriteAfterAsync(std::shared_ptr<PtyHostedAgentRuntime> self,
                                                             InputWrite previous, InputWrite next, std::string text,
                                                             InputAttribution stamp) {
  // However the previous message ended, it never blocks this one.
  co_await previous.Wait();
  Result<void> written = co_await self->PasteAndSubmitAsync(std::move(text), std::move(stamp));
  next.TrySet(written ? Result<Done>(Done{}) : Result<Done>(written.error()));
}

PtyHostedAgentRuntime::Enqueued PtyHostedAgentRuntime::SendUserInput(std::string text) {
  return Enqueue(std::move(text), InputAttribution{});
}

asio::awaitable<Result<void>> PtyHostedAgentRuntime::SendUserInputAsync(std::string text) {
  SendUserInput(std::move(text));
  co_return Result<void>();
}

asio::awaitable<Result<void>> PtyHostedAgentRuntime::SendUserInputAndWaitForWriteAsync(std::string text) {
  Enqueued enqueued = SendUserInput(std::move(text));
  Result<Done> written = co_await enqueued.write.Wait();
  if (!written) co_return written.error();
  co_return Result<void>();
}

asio::awaitable<Result<void>> PtyHostedAgentRuntime::SendOwnerInputAsync(std::string text) {
  Enqueue(std::move(text), InputAttribution{std::nullopt, std::nullopt, true});
  co_return Result<void>();
}

asio::awaitable<Result<void>> PtyHostedAgentRuntime::PasteAndSubmitAsync(std::string text, InputAttribution stamp) {
  if (Result<void> launch = co_await launch_.WaitForLaunchPromptAsync(); !launch) co_return launch;
  for (;;) {
    if (Result<void> out = co_await lane_.WaitOutDialogAsync(); !out) co_return out;
    if (!co_await lane_.AcquireAsync()) co_return Error::Cancelled();
    if (lane_.StopRequested() || lane_.Gone() || !screen_.DialogShows()) break;
    lane_.Release();
  }
  lane_.HoldForDelivery();
  const std::optional<int64_t> entry = lane_.Pending(stamp, text);
  bool pasted = false;
  bool submitted = false;
  Result<void> result;
  std::optional<PtyInputLane::Turn> turn;
  uint32_t sequence = 0;
  uint32_t inputs = 0;
  if (lane_.StopRequested() || lane_.Gone()) {
    result = AgentEnding();
  } else {
    sequence = ++paste_sequence_;
    inputs = lane_.OutOfLaneInputs();
    // A message pasted while an earlier turn is still awaited shares it.
    if (settings_.hooks_report_turns) turn = lane_.AwaitTurn(true);
    pasted = true;
    result = co_await process_->WriteAsync(BracketedPaste::Frame(text));
    if (result) {
      PtyInputLane::Gate gate = [this]() -> asio::awaitable<Result<bool>> {
        Result<bool> waited = co_await lane_.WaitOutDialogsReportingAsync();
        if (!waited) co_return waited.error();
        if (screen_.DialogShows() || lane_.Gone()) co_return false;
        if (*waited && lane_.StopDuringDialog()) co_return false;
        co_return true;
      };
      Result<PtyInputLane::Submitted> submit = co_await lane_.SubmitAsync(std::move(gate));
      if (!submit) {
        result = submit.error();
      } else if (*submit != PtyInputLane::Submitted::kEntered) {
        result = AgentEnding();
      } else {
        submitted = true;
      }
    }
  }
  lane_.Settle(entry, pasted, submitted);
  lane_.ReleaseDeliveryLane();
  if (!result) co_return result;
  if (turn) {
    Completion<LaunchPromptOutcome> confirmation(executor_);
    follow_up_confirmation_ = confirmation;
    auto run = [](std::shared_ptr<PtyHostedAgentRuntime> self, PtyInputLane::Turn turn, uint32_t sequence,
                  uint32_t inputs, Completion<LaunchPromptOutcome> outcome) -> asio::awaitable<void> {
      outcome.TrySet(co_await self->ConfirmFollowUpAsync(std::move(turn), sequence, inputs));
    };
    Spawn(executor_, "follow-up arrival check", run(shared_from_this(), *turn, sequence, inputs, confirmation));
  }
  co_return Result<void>();
}

asio::awaitable<LaunchPromptOutcome> PtyHostedAgentRuntime::ConfirmFollowUpAsync(PtyInputLane::Turn turn,
                                                                                 uint32_t sequence, uint32_t inputs) {
  Result<LaunchPromptOutcome> outcome = co_await lane_.ConfirmArrivalAsync(
      std::move(turn),
      [this, sequence, inputs] { return paste_sequence_ == sequence && lane_.OutOfLaneInputs() == inputs; },
      kFollowUpArrivalWindow);
  if (!outcome) co_return OutcomeOfFailure(outcome.error());
  if (*outcome == LaunchPromptOutcome::kNotConfirmed) logger_.Log(kLogFollowUpNotConfirmed, settings_.vendor);
  co_return *outcome;
}

asio::awaitable<InputAdmissionResult> PtyHostedAgentRuntime::SendDispatchedInputAsync(std::string text,
                                                                                     json::Guid dispatch_id) {
  Completion<Done> appeared = screen_.NextDialog();
  Enqueued enqueued = Enqueue(std::move(text), DispatchStamp(settings_, dispatch_id));
  if (enqueued.queued) co_return std::optional<InputWrite>(enqueued.write);
  co_await (enqueued.write.Wait() || appeared.Wait());
  // A dialog came first: the write goes on behind it.
  if (!enqueued.write.IsDone()) co_return std::optional<InputWrite>(enqueued.write);
  co_return InputAdmission::Of(enqueued.write);
}

CompactionStart PtyHostedAgentRuntime::StartCompaction(json::Guid dispatch_id) {
  if (!HostedVendorTraits::Of(settings_.vendor).compacts_on_command) {
    return CompactionStart{std::nullopt, std::nullopt, CompactionStart::Kind::kUnsupported};
  }
  if (screen_.DialogShows()) return CompactionStart{std::nullopt, std::nullopt, CompactionStart::Kind::kPromptOpen};
  Enqueued enqueued = Enqueue("/compact", DispatchStamp(settings_, dispatch_id));
  return CompactionStart{enqueued.write, std::nullopt, CompactionStart::Kind::kStarted};
}

asio::awaitable<bool> PtyHostedAgentRuntime::ResubmitAsync(std::function<bool()> still_wanted) {
  if (disposed_ || !co_await lane_.TakeLaneWithinAsync(PtyInputLane::kLaneRetakeLimit)) co_return false;
  bool written = false;
  if (!lane_.StopRequested() && !screen_.DialogShows() && (!still_wanted || still_wanted())) {
    written = co_await lane_.WriteSubmitCarriageReturnAsync();
  }
  lane_.Release();
  co_return written;
}

// ---- keys, raw input, stop ----

asio::awaitable<Result<void>> PtyHostedAgentRuntime::SendSpecialKeyAsync(std::string key) {
  std::optional<std::string> wheel;
  if (key.starts_with(TerminalScrollKey::kPrefix)) wheel = TerminalScrollKey::TryDecode(key);
  const std::string bytes = wheel ? *wheel : SpecialKeyMap::ToBytes(key);
  if (bytes.empty()) co_return Result<void>();
  if (!co_await lane_.AcquireAsync()) co_return Error::Cancelled();
  Result<void> written;
  if (wheel) {
    if (screen_.IsMouseReporting() && !lane_.Gone()) {
      written = co_await process_->WriteAsync(bytes);
    } else {
      logger_.Log(kLogWheelDropped);
    }
  } else {
    lane_.NoteOutOfLaneInput();
    if (CanSubmit(bytes)) lane_.SuspendInputLog("a special key that can submit reached the terminal");
    written = co_await process_->WriteAsync(bytes);
  }
  lane_.Release();
  co_return written;
}

asio::awaitable<Result<void>> PtyHostedAgentRuntime::SendRawInputAsync(std::string bytes) {
  if (!co_await lane_.AcquireAsync()) co_return Error::Cancelled();
  Result<void> written;
  if (!bytes.empty()) {
    // A terminal's automatic answers to queries are not a person typing.
    if (!TerminalReply::IsOnlyReplies(bytes)) {
      lane_.NoteOutOfLaneInput();
      if (CanSubmit(bytes)) lane_.SuspendInputLog("raw input that can submit reached the terminal");
    }
    written = co_await process_->WriteAsync(std::move(bytes));
  }
  lane_.Release();
  co_return written;
}

asio::awaitable<void> PtyHostedAgentRuntime::RequestGracefulStopAsync() {
  lane_.RequestStop();
  launch_.NoteEnding();
  const bool taken = !disposed_ && co_await lane_.TakeLaneWithinAsync(kStopLaneLimit);
  std::optional<int64_t> entry;
  if (taken) {
    entry = lane_.Pending(InputAttribution{}, "/exit");
  } else {
    lane_.SuspendInputLog("a stop wrote to the terminal without the input lane");
  }
  co_await process_->WriteAsync("/exit");
  co_await lane_.SubmitAsync(nullptr);
  lane_.Settle(entry, true, true);
  if (taken) lane_.Release();
}

// ---- output and the process ----

asio::awaitable<std::optional<TerminalChunk>> PtyHostedAgentRuntime::ReadOutputAsync(CancelToken cancel) {
  Result<std::optional<std::string>> chunk = co_await process_->ReadOutputAsync(cancel);
  if (!chunk || !*chunk) {
    // The end (or the reader's failure), not a cancelled read.
    if (chunk || chunk.error().code != ErrorReason::kCancelled) {
      launch_.NoteEnding();
      output_ended_.TrySet(Done{});
    }
    co_return std::nullopt;
  }
  screen_.NoteOutput(**chunk);
  co_return std::make_shared<const std::string>(std::move(**chunk));
}

asio::awaitable<void> PtyHostedAgentRuntime::WaitForEndAsync(CancelToken cancel) {
  Completion<Done> ended = output_ended_;
  co_await ended.Wait(cancel);
}

asio::awaitable<void> PtyHostedAgentRuntime::WaitForExitAsync(std::optional<std::chrono::nanoseconds> limit) {
  std::optional<std::chrono::milliseconds> bound;
  if (limit) bound = std::chrono::duration_cast<std::chrono::milliseconds>(*limit);
  co_await process_->WaitForExitAsync(bound);
}

asio::awaitable<void> PtyHostedAgentRuntime::TerminateAsync(std::optional<std::chrono::nanoseconds> grace) {
  std::optional<std::chrono::milliseconds> bound;
  if (grace) bound = std::chrono::duration_cast<std::chrono::milliseconds>(*grace);
  co_await process_->TerminateAsync(bound);
}

asio::awaitable<void> PtyHostedAgentRuntime::DisposeAsync() {
  if (disposed_) co_return;
  disposed_ = true;
  // Every wait on the stop token, including the lane's waiters, ends with
  // cancellation.
  lane_.Close();
  co_await process_->DisposeAsync();
}

}  // namespace drav
