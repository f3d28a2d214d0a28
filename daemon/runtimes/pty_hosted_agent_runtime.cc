#include "daemon/runtimes/pty_hosted_agent_runtime.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/spawn.h"
#include "core/control/terminal_scroll_key.h"
#include "core/harness/bracketed_paste.h"

namespace drav {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

bool CanSubmit(std::string_view bytes) { return bytes.find_first_of("\r\n") != std::string_view::npos; }

Error StillStarting() {
  return Error::Make(ErrorReason::kIo, "the agent is still starting: finish what its terminal is asking, then send this again");
}

LaunchPromptOutcome OutcomeOfFailure(const Error& error) {
  return error.code == ErrorReason::kCancelled ? LaunchPromptOutcome::kCancelled : LaunchPromptOutcome::kWriteFailed;
}

}  // namespace

Result<std::shared_ptr<PtyHostedAgentRuntime>> PtyHostedAgentRuntime::Create(
    asio::any_io_executor executor, std::shared_ptr<IPtyProcess> process, const Clock& clock, Logger logger,
    std::shared_ptr<const IPersonTextClassifier> person_text, PtyRuntimeSettings settings) {
  if (!person_text) throw std::invalid_argument("a terminal runtime needs its person-text classifier");
  if (settings.input_log && (!settings.agent_id || settings.agent_id->empty())) {
    Error error =
        Error::Make(ErrorReason::kArgument, "A recorded session's runtime names the agent its dispatches go to");
    error.subject = "agentId";
    return error;
  }
  return std::make_shared<PtyHostedAgentRuntime>(std::move(executor), std::move(process), clock, std::move(logger),
                                                 std::move(person_text), std::move(settings));
}

PtyHostedAgentRuntime::PtyHostedAgentRuntime(asio::any_io_executor executor, std::shared_ptr<IPtyProcess> process,
                                             const Clock& clock, Logger logger,
                                             std::shared_ptr<const IPersonTextClassifier> person_text,
                                             PtyRuntimeSettings settings)
    : executor_(executor),
      process_(process ? std::move(process) : std::make_shared<NoopPtyProcess>()),
      clock_(clock),
      logger_(std::move(logger)),
      person_text_(std::move(person_text)),
      settings_(std::move(settings)),
      pasted_signal_(executor),
      session_started_(executor),
      launch_prompt_overdue_(executor),
      write_chain_(InputWrite::Completed(executor, Done{})),
      dialog_appeared_(executor) {}

Error PtyHostedAgentRuntime::AgentEnding() {
  return Error::Make(ErrorReason::kIo, "The agent is stopping or has exited, so the message was not sent.");
}

// ---- signals from the orchestrator ----

void PtyHostedAgentRuntime::NoteTerminalDialog(bool showing) {
  if (showing) {
    if (dialog_gone_) return;
    dialog_gone_.emplace(executor_);
    dialog_appeared_.TrySet(Done{});
    dialog_appeared_ = Completion<Done>(executor_);
    return;
  }
  if (!dialog_gone_) return;
  Completion<Done> gone = *dialog_gone_;
  dialog_gone_.reset();
  gone.TrySet(Done{});
}

void PtyHostedAgentRuntime::NotePromptShown(bool shown) {
  if (!shown) {
    prompt_state_ = 2;
    return;
  }
  if (prompt_state_ == 1) return;
  prompt_shown_at_ = Now();
  prompt_state_ = 1;
}

void PtyHostedAgentRuntime::NoteSessionStarted() {
  if (!settings_.awaits_session_start || session_started_.IsDone()) return;
  last_activity_at_ = Now();
  session_started_.TrySet(Done{});
}

void PtyHostedAgentRuntime::NoteTurnRelayed() {
  if (turn_waiter_) turn_waiter_->TrySet(Done{});
  launch_prompt_unconfirmed_ = false;
  NoteSessionStarted();
}

// ---- shared waits ----

bool PtyHostedAgentRuntime::ReadyForInput() const {
  return settings_.ready_on_bracketed_paste ? output_scanner_.IsBracketedPaste() : output_seen_;
}

bool PtyHostedAgentRuntime::HeldTooLong() const {
  return launch_prompt_overdue_.IsDone() && !session_started_.IsDone();
}

InputAttribution PtyHostedAgentRuntime::DispatchStamp(const json::Guid& dispatch_id) const {
  if (!settings_.agent_id) return InputAttribution{};
  return InputAttribution{dispatch_id, settings_.agent_id, false};
}

template <typename T>
asio::awaitable<bool> PtyHostedAgentRuntime::WaitSignal(Completion<T> signal, std::chrono::nanoseconds limit,
                                                       CancelToken cancel) {
  if (signal.IsDone()) co_return true;
  TimeLimit time_limit = co_await TimeLimit::Start(clock_, limit, cancel);
  co_await signal.Wait(time_limit.Token());
  co_return signal.IsDone();
}

asio::awaitable<Result<void>> PtyHostedAgentRuntime::WaitWhileDialogShowsAsync(CancelToken cancel) {
  while (dialog_gone_ && !Gone() && !stop_requested_) {
    co_await WaitSignal(*dialog_gone_, kPollInterval, cancel);
    if (cancel.IsCancelled()) co_return Error::Cancelled();
  }
  co_return Result<void>();
}

asio::awaitable<Result<void>> PtyHostedAgentRuntime::WaitForRedrawToSettleAsync() {
  const Clock::SteadyTime start = Now();
  while (!DialogShows() && !Gone() && !stop_requested_) {
    if (Now() - start >= kSettleLimit) break;
    const auto quiet = Now() - last_activity_at_;
    if (ReadyForInput() && prompt_state_ != 2) {
      if (quiet >= kQuietPeriod) break;
      if (prompt_state_ == 1 && Now() - prompt_shown_at_ >= kQuietPeriod) break;
    }
    const std::chrono::nanoseconds pause = quiet < kQuietPeriod ? kQuietPeriod - quiet : kPollInterval;
    if (!co_await clock_.Wait(pause, StopToken())) co_return Error::Cancelled();
  }
  co_return Result<void>();
}

asio::awaitable<Result<void>> PtyHostedAgentRuntime::WaitOutDialogAsync() {
  while (DialogShows() && !Gone() && !stop_requested_) {
    if (Result<void> gone = co_await WaitWhileDialogShowsAsync(StopToken()); !gone) co_return gone;
    if (Result<void> settled = co_await WaitForRedrawToSettleAsync(); !settled) co_return settled;
  }
  co_return Result<void>();
}

asio::awaitable<Result<bool>> PtyHostedAgentRuntime::WaitOutDialogsReportingAsync() {
  bool waited = false;
  while (DialogShows() && !Gone() && !stop_requested_) {
    waited = true;
    // Handed back so that keys typed into the dialog can pass.
    lane_held_for_delivery_ = false;
    input_lane_.Release();
    if (Result<void> out = co_await WaitOutDialogAsync(); !out) co_return out.error();
    if (!co_await input_lane_.Acquire(StopToken())) co_return Error::Cancelled();
    lane_held_for_delivery_ = true;
  }
  co_return waited;
}

asio::awaitable<Result<bool>> PtyHostedAgentRuntime::WaitOutDialogsAsync() {
  Result<bool> waited = co_await WaitOutDialogsReportingAsync();
  if (!waited) co_return waited.error();
  co_return !stop_requested_;
}

asio::awaitable<bool> PtyHostedAgentRuntime::TakeLaneWithinAsync(std::chrono::nanoseconds limit) {
  // The stop token stands for the lane's disposal.
  TimeLimit time_limit = co_await TimeLimit::Start(clock_, limit, StopToken());
  co_return co_await input_lane_.Acquire(time_limit.Token());
}

void PtyHostedAgentRuntime::ReleaseDeliveryLane() {
  if (!lane_held_for_delivery_) return;
  lane_held_for_delivery_ = false;
  input_lane_.Release();
}

asio::awaitable<Result<PtyHostedAgentRuntime::Submitted>> PtyHostedAgentRuntime::SubmitAsync(Gate gate) {
  auto enter = [&](std::chrono::milliseconds pause) -> asio::awaitable<Result<std::optional<bool>>> {
    // Not cancellable: an Enter that is due is pressed or abandoned by the
    // gate, never cut off half-way by disposal.
    co_await clock_.Wait(pause);
    if (gate) {
      Result<bool> open = co_await gate();
      if (!open) co_return open.error();
      if (!*open) co_return std::optional<bool>();
    }
    co_return std::optional<bool>(co_await WriteSubmitCarriageReturnAsync());
  };
  bool entered = false;
  if (settings_.submit_with_enter_ladder) {
    for (std::chrono::milliseconds pause : kEnterLadder) {
      if (Gone()) break;
      Result<std::optional<bool>> written = co_await enter(pause);
      if (!written) co_return written.error();
      if (!*written) co_return Submitted::kRefused;
      if (!**written) break;
      entered = true;
    }
  } else {
    Result<std::optional<bool>> written = co_await enter(kSingleEnterDelay);
    if (!written) co_return written.error();
    if (!*written) co_return Submitted::kRefused;
    entered = **written;
  }
  co_return entered ? Submitted::kEntered : Submitted::kNotEntered;
}

asio::awaitable<bool> PtyHostedAgentRuntime::WriteSubmitCarriageReturnAsync() {
  if (Gone()) co_return false;
  Result<void> written = co_await process_->WriteAsync("\r");
  co_return written.has_value();
}

std::optional<int64_t> PtyHostedAgentRuntime::Pending(const InputAttribution& stamp, std::string_view text) {
  if (!settings_.input_log || !person_text_->IsPersonText(text, settings_.vendor)) {
    return std::nullopt;
  }
  return settings_.input_log->AppendPending(stamp, text);
}

void PtyHostedAgentRuntime::Settle(std::optional<int64_t> entry, bool paste_started, bool submitted) {
  if (!settings_.input_log || !entry) return;
  if (submitted) {
    settings_.input_log->MarkWritten(*entry);
  } else if (paste_started) {
    // Part of the text may have reached the program: the log can no longer
    // tell which row is whose.
    settings_.input_log->Suspend("a message failed after its paste started");
  } else {
    settings_.input_log->Update(*entry, nullptr);
  }
}

void PtyHostedAgentRuntime::SuspendInputLog(std::string_view reason) {
  if (settings_.input_log) settings_.input_log->Suspend(reason);
}

// ---- the launch prompt ----

asio::awaitable<Result<void>> PtyHostedAgentRuntime::WaitForSessionStartAsync(CancelToken cancel) {
  if (!settings_.awaits_session_start) co_return Result<void>();
  const Clock::SteadyTime start = Now();
  while (!session_started_.IsDone() && !Gone() && !stop_requested_) {
    co_await WaitSignal(session_started_, kPollInterval, cancel);
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    if (!session_started_.IsDone() && Now() - start >= kLaunchArrivalWindow) launch_prompt_overdue_.TrySet(Done{});
  }
  co_return Result<void>();
}

asio::awaitable<Result<bool>> PtyHostedAgentRuntime::WaitForStartupToSettleAsync(CancelToken cancel) {
  if (Result<void> started = co_await WaitForSessionStartAsync(cancel); !started) co_return started.error();
  Clock::SteadyTime start = Now();
  bool was_cooked = false;
  std::optional<Clock::SteadyTime> raw_since;
  for (;;) {
    if (Gone() || stop_requested_) co_return true;
    if (DialogShows()) {
      if (Result<void> gone = co_await WaitWhileDialogShowsAsync(cancel); !gone) co_return gone.error();
      start = Now();
      continue;
    }
    if (process_->IsInputCooked()) {
      // The program has not taken over its terminal yet.
      if (!co_await clock_.Wait(kPollInterval, cancel)) co_return Error::Cancelled();
      start = Now();
      was_cooked = true;
      continue;
    }
    if (was_cooked) {
      raw_since = Now();
      was_cooked = false;
    }
    const auto remaining = kSettleLimit - (Now() - start);
    if (remaining <= std::chrono::nanoseconds::zero()) co_return false;
    if (ReadyForInput()) {
      if (settings_.ready_on_bracketed_paste) co_return true;
      const Clock::SteadyTime since = raw_since ? std::max(last_activity_at_, *raw_since) : last_activity_at_;
      const auto quiet = Now() - since;
      if (quiet >= kQuietPeriod) co_return true;
      if (!co_await clock_.Wait(kQuietPeriod - quiet, cancel)) co_return Error::Cancelled();
      continue;
    }
    const std::chrono::nanoseconds pause = std::min<std::chrono::nanoseconds>(remaining, kPollInterval);
    if (!co_await clock_.Wait(pause, cancel)) co_return Error::Cancelled();
  }
}

std::optional<LaunchPromptOutcome> PtyHostedAgentRuntime::Withdrawn() const {
  if (Gone()) return LaunchPromptOutcome::kAgentExited;
  if (stop_requested_) return LaunchPromptOutcome::kStopRequested;
  return std::nullopt;
}

asio::awaitable<Result<bool>> PtyHostedAgentRuntime::ArrivesWithinAsync(Turn turn, std::chrono::nanoseconds window) {
  Clock::SteadyTime start = Now();
  while (!turn.IsDone() && !Gone() && !stop_requested_) {
    // Time under a dialog does not count: the program cannot start a turn.
    if (DialogShows()) start = Now();
    const auto elapsed = Now() - start;
    if (elapsed >= window) co_return false;
    co_await WaitSignal(turn, std::min<std::chrono::nanoseconds>(window - elapsed, kPollInterval), StopToken());
    if (StopToken().IsCancelled()) co_return Error::Cancelled();
  }
  co_return turn.IsDone();
}

asio::awaitable<Result<LaunchPromptOutcome>> PtyHostedAgentRuntime::ConfirmArrivalAsync(
    Turn turn, std::function<bool()> should_resubmit, std::chrono::nanoseconds window) {
  Result<bool> arrived = co_await ArrivesWithinAsync(turn, window);
  if (!arrived) co_return arrived.error();
  if (*arrived) co_return LaunchPromptOutcome::kConfirmed;
  if (std::optional<LaunchPromptOutcome> withdrawn = Withdrawn()) co_return *withdrawn;
  if (!co_await TakeLaneWithinAsync(kLaneRetakeLimit)) {
    if (StopToken().IsCancelled()) co_return Error::Cancelled();
    co_return turn.IsDone() ? LaunchPromptOutcome::kConfirmed : LaunchPromptOutcome::kNotConfirmed;
  }
  lane_held_for_delivery_ = true;
  Result<bool> may_go_on = co_await WaitOutDialogsAsync();
  if (!may_go_on) {
    ReleaseDeliveryLane();
    co_return may_go_on.error();
  }
  std::optional<LaunchPromptOutcome> decided;
  if (!*may_go_on) {
    decided = LaunchPromptOutcome::kStopRequested;
  } else if (turn.IsDone()) {
    decided = LaunchPromptOutcome::kConfirmed;
  } else if (!should_resubmit()) {
    // Something else may have submitted; a second Enter could send an
    // unrelated line.
    decided = LaunchPromptOutcome::kNotConfirmed;
  } else if (!co_await WriteSubmitCarriageReturnAsync()) {
    decided = Gone() ? LaunchPromptOutcome::kAgentExited : LaunchPromptOutcome::kWriteFailed;
  }
  ReleaseDeliveryLane();
  if (decided) co_return *decided;
  arrived = co_await ArrivesWithinAsync(turn, window);
  if (!arrived) co_return arrived.error();
  if (*arrived) co_return LaunchPromptOutcome::kConfirmedAfterResubmit;
  if (std::optional<LaunchPromptOutcome> withdrawn = Withdrawn()) co_return *withdrawn;
  co_return turn.IsDone() ? LaunchPromptOutcome::kConfirmedAfterResubmit : LaunchPromptOutcome::kNotConfirmed;
}

Result<void> PtyHostedAgentRuntime::DeliverLaunchPrompt(std::string prompt,
                                                       std::optional<json::Guid> launch_dispatch_id) {
  if (launch_delivery_) return Error::Make(ErrorReason::kInvalidOperation, "The launch prompt is already queued.");
  InputAttribution stamp;
  if (launch_dispatch_id) stamp = DispatchStamp(*launch_dispatch_id);
  launch_delivery_.emplace(executor_);
  auto run = [](std::shared_ptr<PtyHostedAgentRuntime> self, std::string text, InputAttribution stamp,
                Completion<LaunchPromptOutcome> outcome) -> asio::awaitable<void> {
    outcome.TrySet(co_await self->DeliverLaunchPromptAsync(std::move(text), std::move(stamp)));
  };
  Spawn(executor_, "launch prompt delivery", run(shared_from_this(), std::move(prompt), stamp, *launch_delivery_));
  return Result<void>();
}

asio::awaitable<LaunchPromptOutcome> PtyHostedAgentRuntime::DeliverLaunchPromptAsync(std::string prompt,
                                                                                     InputAttribution stamp) {
  Result<LaunchPromptOutcome> outcome = co_await PasteLaunchPromptAsync(prompt, stamp);
  co_return outcome ? *outcome : OutcomeOfFailure(outcome.error());
}

asio::awaitable<Result<LaunchPromptOutcome>> PtyHostedAgentRuntime::PasteLaunchPromptAsync(
    const std::string& prompt, const InputAttribution& stamp) {
  bool settled = false;
  for (;;) {
    Result<bool> startup = co_await WaitForStartupToSettleAsync(StopToken());
    if (!startup) co_return startup.error();
    settled = *startup;
    if (Gone()) co_return LaunchPromptOutcome::kAgentExited;
    if (stop_requested_) co_return LaunchPromptOutcome::kStopRequested;
    if (!co_await input_lane_.Acquire(StopToken())) co_return Error::Cancelled();
    const bool redrawn_away =
        settings_.ready_on_bracketed_paste && settled && !output_scanner_.IsBracketedPaste();
    if (!DialogShows() && !redrawn_away) break;
    input_lane_.Release();
  }
  lane_held_for_delivery_ = true;
  const uint32_t inputs_before = out_of_lane_inputs_;
  const std::optional<int64_t> entry = Pending(stamp, prompt);
  bool pasted = false;
  bool submitted = false;
  std::optional<Turn> turn;
  Result<LaunchPromptOutcome> failed = LaunchPromptOutcome::kStopRequested;
  if (!stop_requested_) {
    if (settings_.hooks_report_turns) {
      turn_waiter_.emplace(executor_);
      turn = *turn_waiter_;
    }
    pasted = true;
    Result<void> written = co_await process_->WriteAsync(BracketedPaste::Frame(prompt));
    if (!written) {
      failed = LaunchPromptOutcome::kWriteFailed;
    } else {
      Result<Submitted> submit = co_await SubmitAsync([this]() { return WaitOutDialogsAsync(); });
      if (!submit) {
        failed = submit.error();
      } else if (*submit == Submitted::kRefused) {
        failed = LaunchPromptOutcome::kStopRequested;
      } else if (*submit == Submitted::kNotEntered) {
        // Pasted, but no Enter reached the program.
        failed = Gone() ? LaunchPromptOutcome::kAgentExited : LaunchPromptOutcome::kWriteFailed;
      } else {
        submitted = true;
      }
    }
  }
  Settle(entry, pasted, submitted);
  ReleaseDeliveryLane();
  if (!submitted) co_return failed;
  pasted_signal_.TrySet(settled);
  if (!turn) co_return settled ? LaunchPromptOutcome::kDelivered : LaunchPromptOutcome::kDeliveredAfterMaxWait;
  Result<LaunchPromptOutcome> outcome = co_await ConfirmArrivalAsync(
      *turn, [this, inputs_before] { return out_of_lane_inputs_ == inputs_before; }, kLaunchArrivalWindow);
  if (outcome && *outcome == LaunchPromptOutcome::kNotConfirmed) {
    if (turn->IsDone()) co_return LaunchPromptOutcome::kConfirmedAfterResubmit;
    launch_prompt_unconfirmed_ = true;
  }
  co_return outcome;
}

Result<void> PtyHostedAgentRuntime::HoldInputUntilReady() {
  if (launch_delivery_) return Error::Make(ErrorReason::kInvalidOperation, "The launch prompt already holds input.");
  if (input_readiness_ && !input_readiness_->IsDone()) return Result<void>();
  input_readiness_.emplace(executor_);
  auto run = [](std::shared_ptr<PtyHostedAgentRuntime> self, Completion<bool> readiness) -> asio::awaitable<void> {
    Result<bool> settled = co_await self->WaitForStartupToSettleAsync(self->StopToken());
    // A disposed runtime holds nothing back.
    readiness.TrySet(settled ? *settled : true);
  };
  Spawn(executor_, "terminal startup hold", run(shared_from_this(), *input_readiness_));
  return Result<void>();
}

bool PtyHostedAgentRuntime::LaunchPromptUnconfirmed() const {
  return launch_prompt_unconfirmed_ || (launch_delivery_ && HeldTooLong());
}

std::optional<Completion<Done>> PtyHostedAgentRuntime::LaunchPromptOverdue() const {
  if (!settings_.awaits_session_start) return std::nullopt;
  return launch_prompt_overdue_;
}

// ---- typed messages ----

PtyHostedAgentRuntime::Enqueued PtyHostedAgentRuntime::Enqueue(std::string text, InputAttribution stamp) {
  const bool queued = DialogShows() || !write_chain_.IsDone();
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

PtyHostedAgentRuntime::Enqueued PtyHostedAgentRuntime::SendOwnerInput(std::string text) {
  return Enqueue(std::move(text), InputAttribution{std::nullopt, std::nullopt, true});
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
  SendOwnerInput(std::move(text));
  co_return Result<void>();
}

asio::awaitable<Result<void>> PtyHostedAgentRuntime::WaitForLaunchPromptAsync() {
  const std::optional<Completion<LaunchPromptOutcome>> launch = launch_delivery_;
  const std::optional<Completion<bool>> readiness = input_readiness_;
  if (!launch && !readiness) co_return Result<void>();
  auto gate_done = [&] { return launch ? launch->IsDone() : readiness->IsDone(); };
  if (!gate_done()) {
    Completion<Done> overdue = launch_prompt_overdue_;
    if (launch) {
      co_await (launch->Wait(StopToken()) || overdue.Wait(StopToken()));
    } else {
      co_await (readiness->Wait(StopToken()) || overdue.Wait(StopToken()));
    }
    if (StopToken().IsCancelled()) co_return Error::Cancelled();
    if (HeldTooLong() && !gate_done()) co_return StillStarting();
  }
  if (launch) {
    co_await launch->Wait(StopToken());
  } else {
    co_await readiness->Wait(StopToken());
  }
  if (StopToken().IsCancelled()) co_return Error::Cancelled();
  if (readiness && input_readiness_ && input_readiness_->SameAs(*readiness)) {
    input_readiness_.reset();
    const std::optional<Result<bool>>& settled = readiness->Peek();
    if (settled && *settled && !**settled) {
      logger_.Log(kLogInputSentUnsettled, settings_.vendor, kSettleLimit.count());
    }
  }
  co_return Result<void>();
}

asio::awaitable<Result<void>> PtyHostedAgentRuntime::PasteAndSubmitAsync(std::string text, InputAttribution stamp) {
  if (Result<void> launch = co_await WaitForLaunchPromptAsync(); !launch) co_return launch;
  for (;;) {
    if (Result<void> out = co_await WaitOutDialogAsync(); !out) co_return out;
    if (!co_await input_lane_.Acquire(StopToken())) co_return Error::Cancelled();
    if (stop_requested_ || Gone() || !DialogShows()) break;
    input_lane_.Release();
  }
  lane_held_for_delivery_ = true;
  const std::optional<int64_t> entry = Pending(stamp, text);
  bool pasted = false;
  bool submitted = false;
  Result<void> result;
  std::optional<Turn> turn;
  uint32_t sequence = 0;
  uint32_t inputs = 0;
  if (stop_requested_ || Gone()) {
    result = AgentEnding();
  } else {
    sequence = ++paste_sequence_;
    inputs = out_of_lane_inputs_;
    if (settings_.hooks_report_turns) {
      // A message pasted while an earlier turn is still awaited shares it.
      if (!turn_waiter_ || turn_waiter_->IsDone()) turn_waiter_.emplace(executor_);
      turn = *turn_waiter_;
    }
    pasted = true;
    result = co_await process_->WriteAsync(BracketedPaste::Frame(text));
    if (result) {
      Gate gate = [this]() -> asio::awaitable<Result<bool>> {
        Result<bool> waited = co_await WaitOutDialogsReportingAsync();
        if (!waited) co_return waited.error();
        if (DialogShows() || Gone()) co_return false;
        if (*waited && stop_during_dialog_) co_return false;
        co_return true;
      };
      Result<Submitted> submit = co_await SubmitAsync(std::move(gate));
      if (!submit) {
        result = submit.error();
      } else if (*submit != Submitted::kEntered) {
        result = AgentEnding();
      } else {
        submitted = true;
      }
    }
  }
  Settle(entry, pasted, submitted);
  ReleaseDeliveryLane();
  if (!result) co_return result;
  if (turn) {
    Completion<LaunchPromptOutcome> confirmation(executor_);
    follow_up_confirmation_ = confirmation;
    auto run = [](std::shared_ptr<PtyHostedAgentRuntime> self, Turn turn, uint32_t sequence, uint32_t inputs,
                  Completion<LaunchPromptOutcome> outcome) -> asio::awaitable<void> {
      outcome.TrySet(co_await self->ConfirmFollowUpAsync(std::move(turn), sequence, inputs));
    };
    Spawn(executor_, "follow-up arrival check", run(shared_from_this(), *turn, sequence, inputs, confirmation));
  }
  co_return Result<void>();
}

asio::awaitable<LaunchPromptOutcome> PtyHostedAgentRuntime::ConfirmFollowUpAsync(Turn turn, uint32_t sequence,
                                                                                 uint32_t inputs) {
  Result<LaunchPromptOutcome> outcome = co_await ConfirmArrivalAsync(
      std::move(turn),
      [this, sequence, inputs] { return paste_sequence_ == sequence && out_of_lane_inputs_ == inputs; },
      kFollowUpArrivalWindow);
  if (!outcome) co_return OutcomeOfFailure(outcome.error());
  if (*outcome == LaunchPromptOutcome::kNotConfirmed) logger_.Log(kLogFollowUpNotConfirmed, settings_.vendor);
  co_return *outcome;
}

asio::awaitable<InputAdmissionResult> PtyHostedAgentRuntime::SendDispatchedInputAsync(std::string text,
                                                                                     json::Guid dispatch_id) {
  Completion<Done> appeared = dialog_appeared_;
  Enqueued enqueued = Enqueue(std::move(text), DispatchStamp(dispatch_id));
  if (enqueued.queued) co_return std::optional<InputWrite>(enqueued.write);
  co_await (enqueued.write.Wait() || appeared.Wait());
  // A dialog came first: the write goes on behind it.
  if (!enqueued.write.IsDone()) co_return std::optional<InputWrite>(enqueued.write);
  co_return InputAdmission::Of(enqueued.write);
}

CompactionStart PtyHostedAgentRuntime::StartCompaction(json::Guid dispatch_id) {
  if (settings_.vendor != "claude" && settings_.vendor != "codex") {
    return CompactionStart{std::nullopt, std::nullopt, CompactionStart::Kind::kUnsupported};
  }
  if (DialogShows()) return CompactionStart{std::nullopt, std::nullopt, CompactionStart::Kind::kPromptOpen};
  Enqueued enqueued = Enqueue("/compact", DispatchStamp(dispatch_id));
  return CompactionStart{enqueued.write, std::nullopt, CompactionStart::Kind::kStarted};
}

asio::awaitable<bool> PtyHostedAgentRuntime::ResubmitAsync(std::function<bool()> still_wanted) {
  if (disposed_ || !co_await TakeLaneWithinAsync(kLaneRetakeLimit)) co_return false;
  bool written = false;
  if (!stop_requested_ && !DialogShows() && (!still_wanted || still_wanted())) {
    written = co_await WriteSubmitCarriageReturnAsync();
  }
  input_lane_.Release();
  co_return written;
}

// ---- keys, raw input, stop ----

asio::awaitable<Result<void>> PtyHostedAgentRuntime::SendSpecialKeyAsync(std::string key) {
  std::optional<std::string> wheel;
  if (key.starts_with(TerminalScrollKey::kPrefix)) wheel = TerminalScrollKey::TryDecode(key);
  const std::string bytes = wheel ? *wheel : SpecialKeyMap::ToBytes(key);
  if (bytes.empty()) co_return Result<void>();
  if (!co_await input_lane_.Acquire(StopToken())) co_return Error::Cancelled();
  Result<void> written;
  if (wheel) {
    if (output_scanner_.IsMouseReporting() && !Gone()) {
      written = co_await process_->WriteAsync(bytes);
    } else {
      logger_.Log(kLogWheelDropped);
    }
  } else {
    ++out_of_lane_inputs_;
    if (CanSubmit(bytes)) SuspendInputLog("a special key that can submit reached the terminal");
    written = co_await process_->WriteAsync(bytes);
  }
  input_lane_.Release();
  co_return written;
}

asio::awaitable<Result<void>> PtyHostedAgentRuntime::SendRawInputAsync(std::string bytes) {
  if (!co_await input_lane_.Acquire(StopToken())) co_return Error::Cancelled();
  Result<void> written;
  if (!bytes.empty()) {
    // A terminal's automatic answers to queries are not a person typing.
    if (!TerminalReply::IsOnlyReplies(bytes)) {
      ++out_of_lane_inputs_;
      if (CanSubmit(bytes)) SuspendInputLog("raw input that can submit reached the terminal");
    }
    written = co_await process_->WriteAsync(std::move(bytes));
  }
  input_lane_.Release();
  co_return written;
}

asio::awaitable<void> PtyHostedAgentRuntime::RequestGracefulStopAsync() {
  if (DialogShows()) stop_during_dialog_ = true;
  stop_requested_ = true;
  const bool taken = !disposed_ && co_await TakeLaneWithinAsync(kStopLaneLimit);
  std::optional<int64_t> entry;
  if (taken) {
    entry = Pending(InputAttribution{}, "/exit");
  } else {
    SuspendInputLog("a stop wrote to the terminal without the input lane");
  }
  co_await process_->WriteAsync("/exit");
  co_await SubmitAsync(nullptr);
  Settle(entry, true, true);
  if (taken) input_lane_.Release();
}

// ---- output and the process ----

asio::awaitable<std::optional<TerminalChunk>> PtyHostedAgentRuntime::ReadOutputAsync(CancelToken cancel) {
  Result<std::optional<std::string>> chunk = co_await process_->ReadOutputAsync(cancel);
  if (!chunk || !*chunk) co_return std::nullopt;
  last_activity_at_ = Now();
  last_output_visible_ = output_scanner_.Feed(**chunk);
  output_seen_ = true;
  co_return std::make_shared<const std::string>(std::move(**chunk));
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
  stop_source_.Cancel();
  co_await process_->DisposeAsync();
}

}  // namespace drav
