/*
 * Carries an agent's first prompt into its terminal and holds later input until that is done.
 * DeliverAsync runs PasteAsync, which waits for the session start and a settled screen, takes the
 * input lane, pastes, submits and, when the hooks report turns, waits for the turn that proves
 * arrival. The Note methods bring in outside events and wake the session wait. Other senders go
 * through WaitForLaunchPromptAsync, which waits for the delivery or, without one, for a readiness
 * hold. BeginDelivery has to come before DeliverAsync, because it makes the completion those
 * senders wait on.
 */
#include "daemon/runtimes/pty_launch_prompt.h"

#include <algorithm>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/harness/bracketed_paste.h"

namespace drav {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

Error StillStarting() {
  return Error::Make(ErrorReason::kIo,
                     "the agent is still starting: finish what its terminal is asking, then send this again");
}

}  // namespace

PtyLaunchPrompt::PtyLaunchPrompt(IPtyProcess& process, const Clock& clock, PtyScreen& screen, PtyInputLane& lane,
                                 const PtyRuntimeSettings& settings, const Logger& logger)
    : process_(process), clock_(clock), screen_(screen), lane_(lane), settings_(settings), logger_(logger) {}

void PtyLaunchPrompt::NoteSessionStarted() {
  if (!settings_.awaits_session_start || session_started_) return;
  screen_.NoteActivity();
  // Set before the wake, so that the woken wait finds it and does not take the wake for an
  // unexplained one.
  session_started_ = true;
  // Nothing makes the prompt overdue any more.
  overdue_.Close();
  wake_.Set(Done{});
}

void PtyLaunchPrompt::NoteEnding() {
  screen_.NoteEnding();
  wake_.Set(Done{});
}

// A relayed turn proves that a session started, even when the start itself was not reported.
void PtyLaunchPrompt::NoteTurnRelayed() {
  unconfirmed_ = false;
  NoteSessionStarted();
}

Result<Completion<LaunchPromptOutcome>> PtyLaunchPrompt::BeginDelivery() {
  if (DeliveryBegun()) return Error::Make(ErrorReason::kInvalidOperation, "The launch prompt is already queued.");
  delivery_.emplace(lane_.Executor());
  return *delivery_;
}

Result<std::optional<Completion<bool>>> PtyLaunchPrompt::BeginHold() {
  if (DeliveryBegun()) return Error::Make(ErrorReason::kInvalidOperation, "The launch prompt already holds input.");
  // The empty optional tells the caller that an earlier hold is still pending and that it has none
  // of its own.
  if (readiness_ && !readiness_->IsDone()) return std::optional<Completion<bool>>();
  readiness_.emplace(lane_.Executor());
  return std::optional<Completion<bool>>(*readiness_);
}

std::optional<Completion<LaunchPromptOutcome>> PtyLaunchPrompt::Delivery() const {
  // After the delivery the stored outcome is handed out as a completion that is already done, so
  // late callers do not wait.
  if (delivered_) return Completion<LaunchPromptOutcome>::Completed(lane_.Executor(), *delivered_);
  return delivery_;
}

Completion<bool> PtyLaunchPrompt::Pasted() const { return pasted_.Get(lane_.Executor()); }

bool PtyLaunchPrompt::Unconfirmed() const { return unconfirmed_ || (DeliveryBegun() && HeldTooLong()); }

std::optional<Completion<Done>> PtyLaunchPrompt::Overdue() const {
  if (!settings_.awaits_session_start) return std::nullopt;
  return overdue_.Get(lane_.Executor());
}

asio::awaitable<Result<void>> PtyLaunchPrompt::WaitForSessionStartAsync(CancelToken cancel) {
  if (!settings_.awaits_session_start) co_return Result<void>();
  const Clock::SteadyTime start = lane_.Now();
  while (!session_started_ && !lane_.Gone() && !lane_.StopRequested()) {
    // Woken by the session start, the output's end or a stop, and until
    // the prompt is overdue also when it becomes so; never by a poll. A
    // wake that none of them shows yet is looked at again after a poll
    // interval.
    if (wake_.IsSet()) {
      // The wake stays set, so waiting on it again would return at once and spin. This happens,
      // for instance, when the output has ended but the process does not count as exited yet.
      if (!co_await clock_.Wait(PtyInputLane::kPollInterval, cancel)) co_return Error::Cancelled();
    } else if (overdue_.IsSet()) {
      (void)co_await wake_.Get(lane_.Executor()).Wait(cancel);
    } else {
      const std::chrono::nanoseconds left = kLaunchArrivalWindow - (lane_.Now() - start);
      co_await lane_.WaitSignal(wake_.Get(lane_.Executor()), std::max(left, std::chrono::nanoseconds::zero()), cancel);
    }
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    // Becoming overdue does not end this wait: it releases senders blocked in
    // WaitForLaunchPromptAsync, while the prompt itself goes on waiting for the session.
    if (!session_started_ && !overdue_.IsSet() && lane_.Now() - start >= kLaunchArrivalWindow) {
      overdue_.Set(Done{});
      progress_.Pulse();
    }
  }
  co_return Result<void>();
}

// True when the program is ready, but also when it exited or a stop came, which the caller checks.
// False when the 10-second limit ran out; the prompt is then pasted all the same. A dialog or a
// cooked terminal restarts that limit.
asio::awaitable<Result<bool>> PtyLaunchPrompt::WaitForStartupToSettleAsync(CancelToken cancel) {
  if (Result<void> started = co_await WaitForSessionStartAsync(cancel); !started) co_return started.error();
  Clock::SteadyTime start = lane_.Now();
  bool was_cooked = false;
  std::optional<Clock::SteadyTime> raw_since;
  for (;;) {
    if (lane_.Gone() || lane_.StopRequested()) co_return true;
    if (screen_.DialogShows()) {
      if (Result<void> gone = co_await lane_.WaitWhileDialogShowsAsync(cancel); !gone) co_return gone.error();
      start = lane_.Now();
      continue;
    }
    if (process_.IsInputCooked()) {
      // The program has not taken over its terminal yet. It does so as it
      // starts drawing: while it shows activity it is looked at again each
      // poll interval; once it has been quiet for the settle limit, only at
      // its next activity, dialog or ending, so that a program waiting on a
      // cooked terminal costs no wake-ups.
      if (!screen_.Ending() && lane_.Now() - screen_.LastActivityAt() >= PtyInputLane::kSettleLimit) {
        (void)co_await screen_.NextChange().Wait(cancel);
        if (cancel.IsCancelled()) co_return Error::Cancelled();
      } else if (!co_await clock_.Wait(PtyInputLane::kPollInterval, cancel)) {
        co_return Error::Cancelled();
      }
      start = lane_.Now();
      was_cooked = true;
      continue;
    }
    if (was_cooked) {
      // Quiet from before the program took over its terminal proves nothing. If its last output
      // came 3 seconds before the switch, the quiet period would seem long over; counting from the
      // switch makes it wait the full 500 ms.
      raw_since = lane_.Now();
      was_cooked = false;
    }
    const auto remaining = PtyInputLane::kSettleLimit - (lane_.Now() - start);
    if (remaining <= std::chrono::nanoseconds::zero()) co_return false;
    if (screen_.ReadyForInput()) {
      if (settings_.ready_on_bracketed_paste) co_return true;
      const Clock::SteadyTime since =
          raw_since ? std::max(screen_.LastActivityAt(), *raw_since) : screen_.LastActivityAt();
      const auto quiet = lane_.Now() - since;
      if (quiet >= PtyInputLane::kQuietPeriod) co_return true;
      if (!co_await clock_.Wait(PtyInputLane::kQuietPeriod - quiet, cancel)) co_return Error::Cancelled();
      continue;
    }
    const std::chrono::nanoseconds pause = std::min<std::chrono::nanoseconds>(remaining, PtyInputLane::kPollInterval);
    if (!co_await clock_.Wait(pause, cancel)) co_return Error::Cancelled();
  }
}

// Takes both arguments by value because PasteAsync refers to them across its suspensions. An error
// result is turned into an outcome: cancellation becomes kCancelled, any other error kWriteFailed.
asio::awaitable<LaunchPromptOutcome> PtyLaunchPrompt::DeliverAsync(std::string prompt, InputAttribution stamp) {
  Result<LaunchPromptOutcome> pasted = co_await PasteAsync(prompt, stamp);
  LaunchPromptOutcome outcome = LaunchPromptOutcome::kWriteFailed;
  if (pasted) {
    outcome = *pasted;
  } else if (pasted.error().code == ErrorReason::kCancelled) {
    outcome = LaunchPromptOutcome::kCancelled;
  }
  if (delivery_) {
    delivery_->TrySet(outcome);
    // Whoever still holds the outcome or the paste keeps them; the prompt
    // keeps only the outcome.
    delivered_ = outcome;
    delivery_.reset();
    // Once the delivery is over, nothing pastes any more.
    pasted_.Close();
  }
  progress_.Pulse();
  co_return outcome;
}

asio::awaitable<Result<LaunchPromptOutcome>> PtyLaunchPrompt::PasteAsync(const std::string& prompt,
                                                                         const InputAttribution& stamp) {
  bool settled = false;
  for (;;) {
    Result<bool> startup = co_await WaitForStartupToSettleAsync(lane_.StopToken());
    if (!startup) co_return startup.error();
    settled = *startup;
    if (lane_.Gone()) co_return LaunchPromptOutcome::kAgentExited;
    if (lane_.StopRequested()) co_return LaunchPromptOutcome::kStopRequested;
    if (!co_await lane_.AcquireAsync()) co_return Error::Cancelled();
    // A dialog may open, or bracketed paste go off, while the lane is awaited, so both are looked
    // at again with the lane held. After a settling that timed out the mode is not asked for,
    // since a program that never turns it on would keep this loop going.
    const bool redrawn_away = settings_.ready_on_bracketed_paste && settled && !screen_.IsBracketedPaste();
    if (!screen_.DialogShows() && !redrawn_away) break;
    lane_.Release();
  }
  lane_.HoldForDelivery();
  // Taken before the paste, so that out-of-lane input noted at any point after it forbids the
  // second Enter.
  const uint32_t inputs_before = lane_.OutOfLaneInputs();
  const std::optional<int64_t> entry = lane_.Pending(stamp, prompt);
  bool pasted = false;
  bool submitted = false;
  std::optional<PtyInputLane::Turn> turn;
  Result<LaunchPromptOutcome> failed = LaunchPromptOutcome::kStopRequested;
  if (!lane_.StopRequested()) {
    // Made before anything is written, as the hooks may relay the turn while the Enters are still
    // going out. It is a new one, so that an earlier turn cannot pass for this prompt's.
    if (settings_.hooks_report_turns) turn = lane_.AwaitTurn(false);
    // Set before the write, because a write that fails may still have passed part of the text, and
    // Settle must then suspend the log.
    pasted = true;
    Result<void> written = co_await process_.WriteAsync(BracketedPaste::Frame(prompt));
    if (!written) {
      failed = LaunchPromptOutcome::kWriteFailed;
    } else {
      Result<PtyInputLane::Submitted> submit =
          co_await lane_.SubmitAsync([this]() { return lane_.WaitOutDialogsAsync(); });
      if (!submit) {
        failed = submit.error();
      } else if (*submit == PtyInputLane::Submitted::kRefused) {
        failed = LaunchPromptOutcome::kStopRequested;
      } else if (*submit == PtyInputLane::Submitted::kNotEntered) {
        // Pasted, but no Enter reached the program.
        failed = lane_.Gone() ? LaunchPromptOutcome::kAgentExited : LaunchPromptOutcome::kWriteFailed;
      } else {
        submitted = true;
      }
    }
  }
  lane_.Settle(entry, pasted, submitted);
  lane_.ReleaseDeliveryLane();
  if (!submitted) co_return failed;
  // Announced before the arrival is confirmed, so that whoever awaits the paste need not sit
  // through the arrival window.
  pasted_.Set(settled);
  progress_.Pulse();
  if (!turn) co_return settled ? LaunchPromptOutcome::kDelivered : LaunchPromptOutcome::kDeliveredAfterMaxWait;
  Result<LaunchPromptOutcome> outcome = co_await lane_.ConfirmArrivalAsync(
      *turn, [this, inputs_before] { return lane_.OutOfLaneInputs() == inputs_before; }, kLaunchArrivalWindow);
  if (outcome && *outcome == LaunchPromptOutcome::kNotConfirmed) {
    // The turn may come just as the window closes. Marking the prompt unconfirmed after that would
    // leave the mark standing until another turn, since NoteTurnRelayed has already run.
    if (turn->IsDone()) co_return LaunchPromptOutcome::kConfirmedAfterResubmit;
    unconfirmed_ = true;
  }
  co_return outcome;
}

asio::awaitable<Result<void>> PtyLaunchPrompt::WaitForLaunchPromptAsync() {
  // Both are copies, because the members can be reset while this is suspended: DeliverAsync drops
  // its completion, and another waiter may clear the hold.
  const std::optional<Completion<LaunchPromptOutcome>> launch = Delivery();
  const std::optional<Completion<bool>> readiness = readiness_;
  if (!launch && !readiness) co_return Result<void>();
  const CancelToken stop = lane_.StopToken();
  auto gate_done = [&] { return launch ? launch->IsDone() : readiness->IsDone(); };
  // Only a session that has not started can become overdue.
  if (!gate_done() && settings_.awaits_session_start && !session_started_) {
    Completion<Done> overdue = overdue_.Get(lane_.Executor());
    if (launch) {
      co_await (launch->Wait(stop) || overdue.Wait(stop));
    } else {
      co_await (readiness->Wait(stop) || overdue.Wait(stop));
    }
    if (stop.IsCancelled()) co_return Error::Cancelled();
    if (HeldTooLong() && !gate_done()) co_return StillStarting();
  }
  if (launch) {
    co_await launch->Wait(stop);
  } else {
    co_await readiness->Wait(stop);
  }
  if (stop.IsCancelled()) co_return Error::Cancelled();
  // Several senders may wait on one hold. The first to resume clears it and logs, and the others
  // find it gone. A newer hold is left alone, as it is not the same completion.
  if (readiness && readiness_ && readiness_->SameAs(*readiness)) {
    readiness_.reset();
    const std::optional<Result<bool>>& settled = readiness->Peek();
    if (settled && *settled && !**settled) {
      logger_.Log(kLogInputSentUnsettled, settings_.vendor, PtyInputLane::kSettleLimit.count());
    }
  }
  co_return Result<void>();
}

}  // namespace drav
