#pragma once

// A vendor's own terminal program (Claude Code, Codex) driven the way a
// person drives it: text goes in as one bracketed paste followed by Enter,
// and the program's screen decides when that may happen. The orchestrator
// feeds in what it learns about the screen (a dialog shows, the composer
// prompt shows) and what the agent's hooks relay (a turn, a session start).
//
// Everything that could submit a message passes the one input lane; typed
// messages also queue behind each other. Keys and raw bytes from an attached
// terminal wait only for the lane, and a message hands the lane back while it
// waits out a dialog, so a person can always answer the dialog. Every
// deadline runs on the injected clock. Loop-only.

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
#include "core/logging/log.h"
#include "daemon/pty/pty_process.h"
#include "daemon/pty/terminal_bytes.h"
#include "daemon/runtimes/hosted_agent_runtime.h"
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

class PtyHostedAgentRuntime final : public IHostedAgentRuntime,
                                    public std::enable_shared_from_this<PtyHostedAgentRuntime> {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{250};
  static constexpr std::chrono::milliseconds kQuietPeriod{500};
  static constexpr std::chrono::seconds kSettleLimit{10};
  static constexpr std::chrono::milliseconds kSingleEnterDelay{150};
  static constexpr std::chrono::milliseconds kEnterLadder[] = {std::chrono::milliseconds(120),
                                                               std::chrono::milliseconds(350),
                                                               std::chrono::milliseconds(700),
                                                               std::chrono::milliseconds(1200)};
  static constexpr std::chrono::seconds kLaneRetakeLimit{5};
  static constexpr std::chrono::seconds kStopLaneLimit{1};
  static constexpr std::chrono::seconds kLaunchArrivalWindow{20};
  static constexpr std::chrono::seconds kFollowUpArrivalWindow{5};

  static constexpr LogMessage kLogInputSentUnsettled{
      1402041, LogLevel::kWarning, "LogInputSentUnsettled",
      "A {Vendor} agent's first message was pasted without its terminal settling within {Seconds}s, so it may "
      "not have been submitted"};
  static constexpr LogMessage kLogFollowUpNotConfirmed{
      1402042, LogLevel::kWarning, "LogFollowUpNotConfirmed",
      "A {Vendor} agent reported no turn for a message after its submit was sent twice"};
  static constexpr LogMessage kLogWheelDropped{
      1402043, LogLevel::kDebug, "LogWheelDropped",
      "Dropped wheel input while PTY mouse reporting is inactive or the process has exited"};

  // An input log needs the agent its dispatches go to ("argument").
  // `person_text` tells which typed texts the input log enters.
  static Result<std::shared_ptr<PtyHostedAgentRuntime>> Create(
      boost::asio::any_io_executor executor, std::shared_ptr<IPtyProcess> process, const Clock& clock, Logger logger,
      std::shared_ptr<const IPersonTextClassifier> person_text, PtyRuntimeSettings settings);

  // A typed message: its write, and whether it had to wait behind a dialog
  // or an earlier message.
  struct Enqueued {
    InputWrite write;
    bool queued = false;
  };

  std::string Vendor() const override { return settings_.vendor; }
  int Pid() const override { return process_->Pid(); }
  bool HasExited() const override { return process_->HasExited(); }
  std::optional<int> ExitCode() const override { return process_->ExitCode(); }
  std::optional<std::string> StartIdentity() const override { return process_->StartIdentity(); }
  bool EmitsTerminalOutput() const override { return true; }

  void NoteTerminalDialog(bool showing) override;
  void NotePromptShown(bool shown) override;
  void NoteTurnRelayed() override;
  void NoteSessionStarted() override;

  // Types the first prompt once the program settled and confirms it through
  // the relayed turn. Once per runtime.
  Result<void> DeliverLaunchPrompt(std::string prompt, std::optional<json::Guid> launch_dispatch_id);
  // Holds the first typed message until the program settled.
  Result<void> HoldInputUntilReady();
  std::optional<Completion<LaunchPromptOutcome>> LaunchPromptDelivery() const override { return launch_delivery_; }
  bool LaunchPromptUnconfirmed() const override;
  std::optional<Completion<Done>> LaunchPromptOverdue() const override;
  // Completes once the launch prompt was pasted and submitted: true when the
  // terminal had settled first.
  Completion<bool> LaunchPromptPasted() const { return pasted_signal_; }
  // The latest follow-up's arrival check, or none.
  std::optional<Completion<LaunchPromptOutcome>> FollowUpConfirmation() const { return follow_up_confirmation_; }

  Enqueued SendUserInput(std::string text);
  Enqueued SendOwnerInput(std::string text);
  // Answers once the message was queued.
  boost::asio::awaitable<Result<void>> SendUserInputAsync(std::string text) override;
  boost::asio::awaitable<Result<void>> SendUserInputAndWaitForWriteAsync(std::string text) override;
  boost::asio::awaitable<Result<void>> SendOwnerInputAsync(std::string text) override;
  // Admitted with the still-pending write when the message had to wait (or a
  // dialog interrupted it), else once it was written.
  boost::asio::awaitable<InputAdmissionResult> SendDispatchedInputAsync(std::string text,
                                                                        json::Guid dispatch_id) override;
  CompactionStart StartCompaction(json::Guid dispatch_id) override;
  boost::asio::awaitable<bool> ResubmitAsync(std::function<bool()> still_wanted) override;
  boost::asio::awaitable<Result<void>> SendSpecialKeyAsync(std::string key) override;
  boost::asio::awaitable<Result<void>> SendRawInputAsync(std::string bytes) override;
  boost::asio::awaitable<void> RequestGracefulStopAsync() override;

  boost::asio::awaitable<std::optional<TerminalChunk>> ReadOutputAsync(CancelToken cancel) override;
  bool LastOutputVisible() const override { return last_output_visible_; }
  void Resize(uint16_t cols, uint16_t rows) override { process_->Resize(cols, rows); }
  boost::asio::awaitable<void> WaitForExitAsync(std::optional<std::chrono::nanoseconds> limit) override;
  boost::asio::awaitable<void> TerminateAsync(std::optional<std::chrono::nanoseconds> grace) override;
  boost::asio::awaitable<void> DisposeAsync() override;

  // The failure of a message that cannot be sent any more ("io").
  static Error AgentEnding();

  // Constructed through Create.
  PtyHostedAgentRuntime(boost::asio::any_io_executor executor, std::shared_ptr<IPtyProcess> process,
                        const Clock& clock, Logger logger, std::shared_ptr<const IPersonTextClassifier> person_text,
                        PtyRuntimeSettings settings);

 private:
  enum class Submitted { kRefused, kEntered, kNotEntered };
  using Gate = std::function<boost::asio::awaitable<Result<bool>>()>;
  using Turn = Completion<Done>;

  Clock::SteadyTime Now() const { return clock_.SteadyNow(); }
  bool Gone() const { return process_->HasExited(); }
  bool DialogShows() const { return dialog_gone_.has_value(); }
  bool ReadyForInput() const;
  bool HeldTooLong() const;
  CancelToken StopToken() const { return stop_source_.Token(); }
  InputAttribution DispatchStamp(const json::Guid& dispatch_id) const;

  // True when `signal` completed within `limit`.
  template <typename T>
  boost::asio::awaitable<bool> WaitSignal(Completion<T> signal, std::chrono::nanoseconds limit, CancelToken cancel);

  boost::asio::awaitable<Result<void>> WaitWhileDialogShowsAsync(CancelToken cancel);
  boost::asio::awaitable<Result<void>> WaitForRedrawToSettleAsync();
  boost::asio::awaitable<Result<void>> WaitOutDialogAsync();
  boost::asio::awaitable<Result<bool>> WaitOutDialogsReportingAsync();
  boost::asio::awaitable<Result<bool>> WaitOutDialogsAsync();
  boost::asio::awaitable<bool> TakeLaneWithinAsync(std::chrono::nanoseconds limit);
  void ReleaseDeliveryLane();
  boost::asio::awaitable<Result<Submitted>> SubmitAsync(Gate gate);
  boost::asio::awaitable<bool> WriteSubmitCarriageReturnAsync();
  std::optional<int64_t> Pending(const InputAttribution& stamp, std::string_view text);
  void Settle(std::optional<int64_t> entry, bool paste_started, bool submitted);
  void SuspendInputLog(std::string_view reason);

  boost::asio::awaitable<Result<void>> WaitForSessionStartAsync(CancelToken cancel);
  boost::asio::awaitable<Result<bool>> WaitForStartupToSettleAsync(CancelToken cancel);
  boost::asio::awaitable<Result<bool>> ArrivesWithinAsync(Turn turn, std::chrono::nanoseconds window);
  boost::asio::awaitable<Result<LaunchPromptOutcome>> ConfirmArrivalAsync(Turn turn,
                                                                          std::function<bool()> should_resubmit,
                                                                          std::chrono::nanoseconds window);
  std::optional<LaunchPromptOutcome> Withdrawn() const;
  boost::asio::awaitable<LaunchPromptOutcome> DeliverLaunchPromptAsync(std::string prompt, InputAttribution stamp);
  boost::asio::awaitable<Result<LaunchPromptOutcome>> PasteLaunchPromptAsync(const std::string& prompt,
                                                                             const InputAttribution& stamp);

  Enqueued Enqueue(std::string text, InputAttribution stamp);
  static boost::asio::awaitable<void> WriteAfterAsync(std::shared_ptr<PtyHostedAgentRuntime> self,
                                                      InputWrite previous, InputWrite next, std::string text,
                                                      InputAttribution stamp);
  boost::asio::awaitable<Result<void>> PasteAndSubmitAsync(std::string text, InputAttribution stamp);
  boost::asio::awaitable<Result<void>> WaitForLaunchPromptAsync();
  boost::asio::awaitable<LaunchPromptOutcome> ConfirmFollowUpAsync(Turn turn, uint32_t sequence, uint32_t inputs);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<IPtyProcess> process_;
  const Clock& clock_;
  Logger logger_;
  std::shared_ptr<const IPersonTextClassifier> person_text_;
  PtyRuntimeSettings settings_;

  // Modes and visibility, in one pass over each chunk.
  TerminalOutputScanner output_scanner_;
  bool last_output_visible_ = false;
  AsyncGate input_lane_;
  CancelSource stop_source_;
  bool disposed_ = false;

  Completion<bool> pasted_signal_;
  Completion<Done> session_started_;
  Completion<Done> launch_prompt_overdue_;
  std::optional<Completion<Done>> dialog_gone_;
  std::optional<Turn> turn_waiter_;
  InputWrite write_chain_;
  Completion<Done> dialog_appeared_;
  std::optional<Completion<bool>> input_readiness_;
  std::optional<Completion<LaunchPromptOutcome>> launch_delivery_;
  std::optional<Completion<LaunchPromptOutcome>> follow_up_confirmation_;

  Clock::SteadyTime last_activity_at_{};
  Clock::SteadyTime prompt_shown_at_{};
  int prompt_state_ = 0;  // 0 unknown, 1 shown, 2 not shown
  uint32_t paste_sequence_ = 0;
  uint32_t out_of_lane_inputs_ = 0;
  bool output_seen_ = false;
  bool stop_requested_ = false;
  bool stop_during_dialog_ = false;
  bool lane_held_for_delivery_ = false;
  bool launch_prompt_unconfirmed_ = false;
};

}  // namespace drav
