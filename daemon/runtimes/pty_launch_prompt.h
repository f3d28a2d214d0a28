#pragma once

// The start of a terminal program's session: the first prompt, typed once
// the program settled (its hooks' session start, its terminal taken over,
// its screen ready and quiet, no dialog) and confirmed through the relayed
// turn, or, without a first prompt, the hold on the first typed message
// until the program settled. Typed messages pass WaitForLaunchPromptAsync
// first: it answers once the prompt or the hold is done, or refuses a
// message whose program has been starting too long. The delivery itself
// runs as the caller's task (BeginDelivery, then DeliverAsync), so the
// caller keeps the runtime alive while it runs. Loop-only; every reference
// must outlive it.

#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/change_signal.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/base/error.h"
#include "core/logging/log.h"
#include "daemon/pty/pty_process.h"
#include "daemon/runtimes/hosted_agent_runtime.h"
#include "daemon/runtimes/pty_input_lane.h"
#include "daemon/runtimes/pty_screen.h"
#include "recording/input_log.h"

namespace drav {

class PtyLaunchPrompt {
 public:
  static constexpr std::chrono::seconds kLaunchArrivalWindow{20};

  static constexpr LogMessage kLogInputSentUnsettled{
      1402041, LogLevel::kWarning, "LogInputSentUnsettled",
      "A {Vendor} agent's first message was pasted without its terminal settling within {Seconds}s, so it may "
      "not have been submitted"};

  PtyLaunchPrompt(boost::asio::any_io_executor executor, IPtyProcess& process, const Clock& clock, PtyScreen& screen,
                  PtyInputLane& lane, const PtyRuntimeSettings& settings, Logger logger);

  void NoteSessionStarted();
  // The program's output ended or a stop was requested: the waits for the
  // session start and for the terminal's take-over look again.
  void NoteEnding();
  void NoteTurnRelayed();

  // The outcome the delivery will complete; refused when a prompt is
  // already queued.
  Result<Completion<LaunchPromptOutcome>> BeginDelivery();
  // Completes the delivery's outcome with what it returns.
  boost::asio::awaitable<LaunchPromptOutcome> DeliverAsync(std::string prompt, InputAttribution stamp);
  // The readiness a new hold completes, none when a hold is under way
  // already; refused when a launch prompt holds input.
  Result<std::optional<Completion<bool>>> BeginHold();
  // True when the program settled before the settle limit.
  boost::asio::awaitable<Result<bool>> WaitForStartupToSettleAsync(CancelToken cancel);
  // For a typed message: once the launch prompt or the hold is done.
  boost::asio::awaitable<Result<void>> WaitForLaunchPromptAsync();

  const std::optional<Completion<LaunchPromptOutcome>>& Delivery() const { return delivery_; }
  bool Unconfirmed() const;
  std::optional<Completion<Done>> Overdue() const;
  Completion<bool> Pasted() const { return pasted_; }
  // Pulsed as the prompt becomes overdue, is pasted and is delivered: one
  // wait for whichever of them comes first.
  ChangeSignal& Progress() { return progress_; }

 private:
  bool HeldTooLong() const { return overdue_.IsDone() && !session_started_.IsDone(); }
  boost::asio::awaitable<Result<void>> WaitForSessionStartAsync(CancelToken cancel);
  boost::asio::awaitable<Result<LaunchPromptOutcome>> PasteAsync(const std::string& prompt,
                                                                 const InputAttribution& stamp);

  const boost::asio::any_io_executor executor_;
  IPtyProcess& process_;
  const Clock& clock_;
  PtyScreen& screen_;
  PtyInputLane& lane_;
  const PtyRuntimeSettings& settings_;
  Logger logger_;

  Completion<bool> pasted_;
  Completion<Done> session_started_;
  Completion<Done> overdue_;
  // Set by the session start, the output's end or a stop: the wait for the
  // session start sleeps on it, so a program that waits costs no wake-ups.
  Completion<Done> wake_;
  std::optional<Completion<bool>> readiness_;
  std::optional<Completion<LaunchPromptOutcome>> delivery_;
  ChangeSignal progress_;
  bool unconfirmed_ = false;
};

}  // namespace drav
