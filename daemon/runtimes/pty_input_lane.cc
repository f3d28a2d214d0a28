/*
 * Decides who may write to a terminal program and when a message's Enter may be pressed. A
 * delivery acquires the lane, marks its hold, writes its text, calls SubmitAsync with a gate that
 * waits out dialogs, settles its log entry and gives the lane back. ConfirmArrivalAsync then runs
 * without the lane and takes it again for a second Enter. A stop request is a flag the loops look
 * at, while closing cancels a token, so a stop ends a wait with a value and a close ends it with
 * an error.
 */
#include "daemon/runtimes/pty_input_lane.h"

#include <algorithm>
#include <utility>

namespace drav {

namespace asio = boost::asio;

PtyInputLane::PtyInputLane(asio::any_io_executor executor, IPtyProcess& process, const Clock& clock, PtyScreen& screen,
                           const IPersonTextClassifier& person_text, const PtyRuntimeSettings& settings)
    : executor_(std::move(executor)),
      process_(process),
      clock_(clock),
      screen_(screen),
      person_text_(person_text),
      settings_(settings) {}

void PtyInputLane::RequestStop() {
  if (screen_.DialogShows()) stop_during_dialog_ = true;
  stop_requested_ = true;
}

asio::awaitable<bool> PtyInputLane::AcquireAsync() { co_return co_await lane_.Acquire(StopToken()); }

asio::awaitable<bool> PtyInputLane::TakeLaneWithinAsync(std::chrono::nanoseconds limit) {
  // The stop token stands for the lane's disposal.
  TimeLimit time_limit = co_await TimeLimit::Start(clock_, limit, StopToken());
  co_return co_await lane_.Acquire(time_limit.Token());
}

void PtyInputLane::ReleaseDeliveryLane() {
  // A dialog wait that failed leaves the mark cleared, so a delivery can call this on its way out
  // without releasing a hold that is by then someone else's.
  if (!held_for_delivery_) return;
  held_for_delivery_ = false;
  lane_.Release();
}

// Succeeds also when the program exited or a stop came, so callers check for those themselves. The
// poll interval has both noticed within about 250 ms, without the dialog's signal.
asio::awaitable<Result<void>> PtyInputLane::WaitWhileDialogShowsAsync(CancelToken cancel) {
  while (screen_.DialogShows() && !Gone() && !stop_requested_) {
    co_await WaitSignal(*screen_.DialogGone(), kPollInterval, cancel);
    if (cancel.IsCancelled()) co_return Error::Cancelled();
  }
  co_return Result<void>();
}

// Leaves at once when a dialog shows again, and gives up with success after 10 seconds, so that a
// program that keeps drawing cannot hold a message for good.
asio::awaitable<Result<void>> PtyInputLane::WaitForRedrawToSettleAsync() {
  const Clock::SteadyTime start = Now();
  while (!screen_.DialogShows() && !Gone() && !stop_requested_) {
    if (Now() - start >= kSettleLimit) break;
    const auto quiet = Now() - screen_.LastActivityAt();
    if (screen_.ReadyForInput() && !screen_.PromptHidden()) {
      if (quiet >= kQuietPeriod) break;
      const std::optional<Clock::SteadyTime> shown = screen_.PromptShownAt();
      if (shown && Now() - *shown >= kQuietPeriod) break;
    }
    // Sleeps just until the quiet period could be complete: with the last activity 200 ms ago, 300
    // ms. When it is quiet but not ready, it polls.
    const std::chrono::nanoseconds pause = quiet < kQuietPeriod ? kQuietPeriod - quiet : kPollInterval;
    if (!co_await clock_.Wait(pause, StopToken())) co_return Error::Cancelled();
  }
  co_return Result<void>();
}

asio::awaitable<Result<void>> PtyInputLane::WaitOutDialogAsync() {
  // Another dialog may show while the screen settles after the first, which ends the settling
  // early, so both waits are repeated until no dialog is left.
  while (screen_.DialogShows() && !Gone() && !stop_requested_) {
    if (Result<void> gone = co_await WaitWhileDialogShowsAsync(StopToken()); !gone) co_return gone;
    if (Result<void> settled = co_await WaitForRedrawToSettleAsync(); !settled) co_return settled;
  }
  co_return Result<void>();
}

// The caller must hold the lane for a delivery. On success it holds the lane, though other input
// may have passed in between; on an error it holds nothing, and held_for_delivery_ says so.
asio::awaitable<Result<bool>> PtyInputLane::WaitOutDialogsReportingAsync() {
  bool waited = false;
  while (screen_.DialogShows() && !Gone() && !stop_requested_) {
    waited = true;
    // Handed back so that keys typed into the dialog can pass.
    held_for_delivery_ = false;
    lane_.Release();
    if (Result<void> out = co_await WaitOutDialogAsync(); !out) co_return out.error();
    if (!co_await lane_.Acquire(StopToken())) co_return Error::Cancelled();
    held_for_delivery_ = true;
  }
  co_return waited;
}

asio::awaitable<Result<bool>> PtyInputLane::WaitOutDialogsAsync() {
  Result<bool> waited = co_await WaitOutDialogsReportingAsync();
  if (!waited) co_return waited.error();
  // A stop leaves the lane held, so a caller that gets false still has to release it.
  co_return !stop_requested_;
}

asio::awaitable<Result<PtyInputLane::Submitted>> PtyInputLane::SubmitAsync(Gate gate) {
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
    // The pauses add up: when the gate does not wait, the Enters go about 120, 470, 1170 and 2370
    // ms after the start. The gate is asked anew for each, since a dialog that opened in between
    // would take the next Enter as its answer.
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

asio::awaitable<bool> PtyInputLane::WriteSubmitCarriageReturnAsync() {
  if (Gone()) co_return false;
  Result<void> written = co_await process_.WriteAsync("\r");
  co_return written.has_value();
}

std::optional<int64_t> PtyInputLane::Pending(const InputAttribution& stamp, std::string_view text) {
  if (!settings_.input_log || !person_text_.IsPersonText(text, settings_.vendor)) {
    return std::nullopt;
  }
  return settings_.input_log->AppendPending(stamp, text);
}

void PtyInputLane::Settle(std::optional<int64_t> entry, bool paste_started, bool submitted) {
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

void PtyInputLane::SuspendInputLog(std::string_view reason) {
  if (settings_.input_log) settings_.input_log->Suspend(reason);
}

PtyInputLane::Turn PtyInputLane::AwaitTurn(bool share) {
  // A new completion replaces the old one, which NoteTurnRelayed then no longer reaches, so
  // whoever still awaits the old one gets no arrival from it. Sharing avoids this while the old
  // turn is pending.
  if (!share || !turn_waiter_ || turn_waiter_->IsDone()) turn_waiter_.emplace(executor_);
  return *turn_waiter_;
}

void PtyInputLane::NoteTurnRelayed() {
  if (turn_waiter_) turn_waiter_->TrySet(Done{});
}

std::optional<LaunchPromptOutcome> PtyInputLane::Withdrawn() const {
  if (Gone()) return LaunchPromptOutcome::kAgentExited;
  if (stop_requested_) return LaunchPromptOutcome::kStopRequested;
  return std::nullopt;
}

asio::awaitable<Result<bool>> PtyInputLane::ArrivesWithinAsync(Turn turn, std::chrono::nanoseconds window) {
  // Moves to the latest sight of a dialog, so time waited before the dialog is dropped too: with a
  // 10-second window and a dialog last seen at second 7, the wait can last until second 17.
  Clock::SteadyTime start = Now();
  while (!turn.IsDone() && !Gone() && !stop_requested_) {
    // Time under a dialog does not count: the program cannot start a turn.
    if (screen_.DialogShows()) start = Now();
    const auto elapsed = Now() - start;
    if (elapsed >= window) co_return false;
    co_await WaitSignal(turn, std::min<std::chrono::nanoseconds>(window - elapsed, kPollInterval), StopToken());
    if (StopToken().IsCancelled()) co_return Error::Cancelled();
  }
  // False here means that the program exited or a stop came first; callers ask Withdrawn which it
  // was.
  co_return turn.IsDone();
}

asio::awaitable<Result<LaunchPromptOutcome>> PtyInputLane::ConfirmArrivalAsync(Turn turn,
                                                                               std::function<bool()> should_resubmit,
                                                                               std::chrono::nanoseconds window) {
  Result<bool> arrived = co_await ArrivesWithinAsync(turn, window);
  if (!arrived) co_return arrived.error();
  if (*arrived) co_return LaunchPromptOutcome::kConfirmed;
  if (std::optional<LaunchPromptOutcome> withdrawn = Withdrawn()) co_return *withdrawn;
  if (!co_await TakeLaneWithinAsync(kLaneRetakeLimit)) {
    if (StopToken().IsCancelled()) co_return Error::Cancelled();
    // The lane stayed taken for five seconds, so no Enter is pressed, but the turn may have
    // arrived meanwhile.
    co_return turn.IsDone() ? LaunchPromptOutcome::kConfirmed : LaunchPromptOutcome::kNotConfirmed;
  }
  held_for_delivery_ = true;
  Result<bool> may_go_on = co_await WaitOutDialogsAsync();
  if (!may_go_on) {
    ReleaseDeliveryLane();
    co_return may_go_on.error();
  }
  // Stays empty when the second Enter was written, which leads to the second window. The turn is
  // looked at again first, because it may have arrived during the waits for the lane and the
  // dialogs.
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

}  // namespace drav
