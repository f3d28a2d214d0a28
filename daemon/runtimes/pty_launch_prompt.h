#pragma once

// The start of a terminal program's session: the first prompt, typed once
// the program settled (its hooks' session start, its terminal taken over,
// its screen ready and quiet, no dialog) and confirmed through the relayed
// turn, or, without a first prompt, the hold on the first typed message
// until the program settled. Typed messages pass WaitForLaunchPromptAsync
// first: it answers once the prompt or the hold is done, or refuses a
// message whose program has been starting too long. The delivery itself
// runs as the caller's task (BeginDelivery, then DeliverAsync), so the
// caller keeps the runtime alive while it runs. The signals of the start are
// made while someone holds or waits for them and let go once the start is
// over, so an idle agent keeps none of them. Loop-only; every reference must
// outlive it.

#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/change_signal.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/async/on_demand_completion.h"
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

  PtyLaunchPrompt(IPtyProcess& process, const Clock& clock, PtyScreen& screen, PtyInputLane& lane,
                  const PtyRuntimeSettings& settings, const Logger& logger);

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

  std::optional<Completion<LaunchPromptOutcome>> Delivery() const;
  bool Unconfirmed() const;
  std::optional<Completion<Done>> Overdue() const;
  Completion<bool> Pasted() const;
  // Pulsed as the prompt becomes overdue, is pasted and is delivered: one
  // wait for whichever of them comes first.
  ChangeSignal& Progress() { return progress_; }

 private:
  bool HeldTooLong() const { return overdue_.IsSet() && !session_started_; }
  bool DeliveryBegun() const { return delivery_ || delivered_; }
  boost::asio::awaitable<Result<void>> WaitForSessionStartAsync(CancelToken cancel);
  boost::asio::awaitable<Result<LaunchPromptOutcome>> PasteAsync(const std::string& prompt,
                                                                 const InputAttribution& stamp);

  IPtyProcess& process_;
  const Clock& clock_;
  PtyScreen& screen_;
  PtyInputLane& lane_;
  const PtyRuntimeSettings& settings_;
  const Logger& logger_;

  // Made while someone holds them, and let go once set or once nothing can
  // set them any more: the paste's settling (closed when the delivery is
  // over) and the prompt becoming overdue (closed when the session starts).
  mutable OnDemandCompletion<bool> pasted_;
  mutable OnDemandCompletion<Done> overdue_;
  // Set by the session start, the output's end or a stop: the wait for the
  // session start sleeps on it, so a program that waits costs no wake-ups.
  OnDemandCompletion<Done> wake_;
  // The delivery's outcome while it runs, then only the outcome.
  std::optional<Completion<LaunchPromptOutcome>> delivery_;
  std::optional<LaunchPromptOutcome> delivered_;
  bool session_started_ = false;
  bool unconfirmed_ = false;
  std::optional<Completion<bool>> readiness_;
  ChangeSignal progress_;
};

}  // namespace drav
