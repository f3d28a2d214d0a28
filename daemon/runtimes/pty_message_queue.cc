/*
 * Types messages into a terminal program one at a time. Enqueue links each message to the write
 * before it and spawns a task, which waits for that write, then for the launch prompt, a dialog's
 * going and the input lane. It then pastes the text, sends Enter through the lane and completes
 * its own write, which lets the next message start. With turn-reporting hooks, a second task
 * checks the arrival afterwards, so the next message does not wait for that check.
 */
#include "daemon/runtimes/pty_message_queue.h"

#include <utility>

#include "core/async/spawn.h"
#include "core/harness/bracketed_paste.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// The failure of a message that cannot be sent any more ("io").
Error AgentEnding() {
  return Error::Make(ErrorReason::kIo, "The agent is stopping or has exited, so the message was not sent.");
}

LaunchPromptOutcome OutcomeOfFailure(const Error& error) {
  return error.code == ErrorReason::kCancelled ? LaunchPromptOutcome::kCancelled : LaunchPromptOutcome::kWriteFailed;
}

}  // namespace

PtyMessageQueue::PtyMessageQueue(IPtyProcess& process, PtyScreen& screen, PtyInputLane& lane, PtyLaunchPrompt& launch,
                                 const PtyRuntimeSettings& settings, const Logger& logger)
    : process_(process), screen_(screen), lane_(lane), launch_(launch), settings_(settings), logger_(logger) {}

PtyMessageQueue::Enqueued PtyMessageQueue::Enqueue(std::shared_ptr<void> owner, std::string text,
                                                   InputAttribution stamp) {
  // Read before the chain moves on, or the message would find its own unfinished write and always
  // count as queued. It only informs the caller: the task takes the same path either way.
  const bool queued = screen_.DialogShows() || (write_chain_ && !write_chain_->IsDone());
  std::optional<InputWrite> previous = write_chain_;
  InputWrite next(lane_.Executor());
  // The chain points at this write before its task is spawned, so a message enqueued right after
  // this one waits behind it.
  write_chain_ = next;
  Spawn(lane_.Executor(), "terminal message",
        WriteAfterAsync(std::move(owner), std::move(previous), next, std::move(text), stamp));
  return Enqueued{next, queued};
}

asio::awaitable<void> PtyMessageQueue::WriteAfterAsync(std::shared_ptr<void> owner, std::optional<InputWrite> previous,
                                                       InputWrite next, std::string text, InputAttribution stamp) {
  // However the previous message ended, it never blocks this one.
  if (previous) co_await previous->Wait();
  Result<void> written = co_await PasteAndSubmitAsync(owner, std::move(text), std::move(stamp));
  // Completed on failure too, with the error, since the next message's task waits on it.
  next.TrySet(written ? Result<Done>(Done{}) : Result<Done>(written.error()));
}

asio::awaitable<Result<void>> PtyMessageQueue::PasteAndSubmitAsync(std::shared_ptr<void> owner, std::string text,
                                                                   InputAttribution stamp) {
  if (Result<void> launch = co_await launch_.WaitForLaunchPromptAsync(); !launch) co_return launch;
  // A dialog can appear while the lane is awaited, so it is looked for again once the lane is
  // held. If one shows, the lane is given back and both waits start over. A stop or an exit leaves
  // the loop with the lane still held, and the failure then takes the common way out below.
  for (;;) {
    if (Result<void> out = co_await lane_.WaitOutDialogAsync(); !out) co_return out;
    if (!co_await lane_.AcquireAsync()) co_return Error::Cancelled();
    if (lane_.StopRequested() || lane_.Gone() || !screen_.DialogShows()) break;
    lane_.Release();
  }
  // From here until ReleaseDeliveryLane nothing returns early: failures are kept in `result`, so
  // the entry is settled and the lane released on every outcome.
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
    // Both counts are taken before the write, so input from outside the lane during the write
    // already makes a difference to the later check.
    inputs = lane_.OutOfLaneInputs();
    // A message pasted while an earlier turn is still awaited shares it.
    if (settings_.hooks_report_turns) turn = lane_.AwaitTurn(true);
    // Set before the write, because a failed write may still have put part of the text in. Such a
    // message settles as pasted but not submitted.
    pasted = true;
    result = co_await process_.WriteAsync(BracketedPaste::Frame(text));
    if (result) {
      // Asked by the lane around Enter: a dialog that came up after the paste must not receive the
      // key. It answers false while a dialog shows, once the program is gone, or when a stop came
      // during a dialog that was waited out.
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
    Completion<LaunchPromptOutcome> confirmation(lane_.Executor());
    follow_up_confirmation_ = confirmation;
    Spawn(lane_.Executor(), "follow-up arrival check",
          ConfirmFollowUpAsync(std::move(owner), *turn, sequence, inputs, confirmation));
  }
  co_return Result<void>();
}

asio::awaitable<void> PtyMessageQueue::ConfirmFollowUpAsync(std::shared_ptr<void> owner, PtyInputLane::Turn turn,
                                                            uint32_t sequence, uint32_t inputs,
                                                            Completion<LaunchPromptOutcome> outcome) {
  // The predicate holds only while this is the latest paste and no input went around the lane. If
  // this was paste 4 and another message is pasted, the sequence becomes 5 and the predicate turns
  // false.
  Result<LaunchPromptOutcome> confirmed = co_await lane_.ConfirmArrivalAsync(
      std::move(turn),
      [this, sequence, inputs] { return paste_sequence_ == sequence && lane_.OutOfLaneInputs() == inputs; },
      kFollowUpArrivalWindow);
  if (!confirmed) {
    outcome.TrySet(OutcomeOfFailure(confirmed.error()));
  } else {
    if (*confirmed == LaunchPromptOutcome::kNotConfirmed) logger_.Log(kLogFollowUpNotConfirmed, settings_.vendor);
    outcome.TrySet(*confirmed);
  }
  (void)owner;
}

}  // namespace drav
