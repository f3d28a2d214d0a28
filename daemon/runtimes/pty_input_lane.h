#pragma once

// The one lane every input to a terminal program passes, and the waits that
// decide when a message may go: a dialog must go and the screen settle
// first, a message's Enter goes only through its gate, and a message whose
// turn the hooks did not relay is submitted once more at most. While a
// message waits out a dialog it hands the lane back, so that keys typed
// into the dialog can pass. The lane also keeps the input log's entries of
// what was typed, the turn the hooks are awaited for and the count of
// inputs that reached the terminal outside a message. A stop request ends
// every wait that loops; closing the lane cancels every wait on it. Every
// deadline runs on the injected clock. Loop-only; the process, the screen
// and the settings must outlive it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/async_gate.h"
#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/base/error.h"
#include "daemon/pty/pty_process.h"
#include "daemon/runtimes/hosted_agent_runtime.h"
#include "daemon/runtimes/pty_screen.h"
#include "recording/input_log.h"

namespace drav {

// Whether a typed text will show up as a person-authored row of the vendor's
// transcript (only such texts are entered in the input log).
class IPersonTextClassifier {
 public:
  virtual ~IPersonTextClassifier() = default;
  virtual bool IsPersonText(std::string_view text, std::string_view vendor) const = 0;
};

struct PtyRuntimeSettings {
  std::string vendor;
  // Four Enters on a widening ladder instead of one.
  bool submit_with_enter_ladder = false;
  // The program takes input once it turned bracketed paste on; otherwise
  // once it printed anything.
  bool ready_on_bracketed_paste = false;
  // The launch prompt waits for the hooks' session start.
  bool awaits_session_start = false;
  // The hooks relay each turn, which proves that a message arrived.
  bool hooks_report_turns = false;
  std::shared_ptr<InputLog> input_log;
  std::optional<std::string> agent_id;
};

class PtyInputLane {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{250};
  static constexpr std::chrono::milliseconds kQuietPeriod{500};
  static constexpr std::chrono::seconds kSettleLimit{10};
  static constexpr std::chrono::milliseconds kSingleEnterDelay{150};
  static constexpr std::chrono::milliseconds kEnterLadder[] = {
      std::chrono::milliseconds(120), std::chrono::milliseconds(350), std::chrono::milliseconds(700),
      std::chrono::milliseconds(1200)};
  static constexpr std::chrono::seconds kLaneRetakeLimit{5};

  enum class Submitted { kRefused, kEntered, kNotEntered };
  // Asked before each Enter: false refuses it, an error ends the submit.
  using Gate = std::function<boost::asio::awaitable<Result<bool>>()>;
  using Turn = Completion<Done>;

  PtyInputLane(boost::asio::any_io_executor executor, IPtyProcess& process, const Clock& clock, PtyScreen& screen,
               const IPersonTextClassifier& person_text, const PtyRuntimeSettings& settings);

  const boost::asio::any_io_executor& Executor() const { return executor_; }
  Clock::SteadyTime Now() const { return clock_.SteadyNow(); }
  bool Gone() const { return process_.HasExited(); }
  CancelToken StopToken() const { return stop_source_.Token(); }
  bool StopRequested() const { return stop_requested_; }
  // The stop was requested while a dialog showed.
  bool StopDuringDialog() const { return stop_during_dialog_; }
  void RequestStop();
  // Every wait on the lane ends with cancellation.
  void Close() { stop_source_.Cancel(); }

  // The lane itself. A holder that marked its hold as a delivery's gives it
  // back through ReleaseDeliveryLane, which does nothing once a dialog wait
  // handed it back.
  boost::asio::awaitable<bool> AcquireAsync();
  boost::asio::awaitable<bool> TakeLaneWithinAsync(std::chrono::nanoseconds limit);
  void Release() { lane_.Release(); }
  void HoldForDelivery() { held_for_delivery_ = true; }
  void ReleaseDeliveryLane();

  // True when `signal` completed within `limit`.
  template <typename T>
  boost::asio::awaitable<bool> WaitSignal(Completion<T> signal, std::chrono::nanoseconds limit, CancelToken cancel);
  boost::asio::awaitable<Result<void>> WaitWhileDialogShowsAsync(CancelToken cancel);
  boost::asio::awaitable<Result<void>> WaitOutDialogAsync();
  // The delivery's hold is handed back while each dialog shows: true when
  // it waited.
  boost::asio::awaitable<Result<bool>> WaitOutDialogsReportingAsync();
  // False when a stop came while waiting.
  boost::asio::awaitable<Result<bool>> WaitOutDialogsAsync();

  // One Enter, or the vendor's ladder of them, each through `gate`.
  boost::asio::awaitable<Result<Submitted>> SubmitAsync(Gate gate);
  boost::asio::awaitable<bool> WriteSubmitCarriageReturnAsync();

  // The input log's entry of a typed text, when it enters one, and what
  // became of it.
  std::optional<int64_t> Pending(const InputAttribution& stamp, std::string_view text);
  void Settle(std::optional<int64_t> entry, bool paste_started, bool submitted);
  void SuspendInputLog(std::string_view reason);

  // The turn a pasted message awaits: a new one, or with `share` the one
  // still awaited.
  Turn AwaitTurn(bool share);
  void NoteTurnRelayed();
  void NoteOutOfLaneInput() { ++out_of_lane_inputs_; }
  uint32_t OutOfLaneInputs() const { return out_of_lane_inputs_; }

  // Waits for `turn` within `window` (time under a dialog does not count);
  // without it, submits once more when `should_resubmit` says so.
  boost::asio::awaitable<Result<LaunchPromptOutcome>> ConfirmArrivalAsync(Turn turn,
                                                                          std::function<bool()> should_resubmit,
                                                                          std::chrono::nanoseconds window);
  // The outcome of a delivery the agent's end withdrew, or none.
  std::optional<LaunchPromptOutcome> Withdrawn() const;

 private:
  boost::asio::awaitable<Result<void>> WaitForRedrawToSettleAsync();
  boost::asio::awaitable<Result<bool>> ArrivesWithinAsync(Turn turn, std::chrono::nanoseconds window);

  const boost::asio::any_io_executor executor_;
  IPtyProcess& process_;
  const Clock& clock_;
  PtyScreen& screen_;
  const IPersonTextClassifier& person_text_;
  const PtyRuntimeSettings& settings_;

  AsyncGate lane_;
  CancelSource stop_source_;
  bool stop_requested_ = false;
  bool stop_during_dialog_ = false;
  bool held_for_delivery_ = false;
  std::optional<Turn> turn_waiter_;
  uint32_t out_of_lane_inputs_ = 0;
};

template <typename T>
boost::asio::awaitable<bool> PtyInputLane::WaitSignal(Completion<T> signal, std::chrono::nanoseconds limit,
                                                      CancelToken cancel) {
  if (signal.IsDone()) co_return true;
  TimeLimit time_limit = co_await TimeLimit::Start(clock_, limit, cancel);
  co_await signal.Wait(time_limit.Token());
  co_return signal.IsDone();
}

}  // namespace drav
