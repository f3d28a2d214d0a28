#pragma once

// A vendor's own terminal program (Claude Code, Codex) driven the way a
// person drives it: text goes in as one bracketed paste followed by Enter,
// and the program's screen decides when that may happen. The orchestrator
// feeds in what it learns about the screen (a dialog shows, the composer
// prompt shows) and what the agent's hooks relay (a turn, a session start).
//
// Everything that could submit a message passes the one input lane
// (PtyInputLane, over what PtyScreen knows of the screen); the first prompt
// and the hold on early input are PtyLaunchPrompt's, and typed messages
// queue behind each other in PtyMessageQueue. Keys and raw bytes from an attached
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
#include "core/async/on_demand_completion.h"
#include "core/base/shared.h"
#include "core/logging/log.h"
#include "daemon/pty/pty_process.h"
#include "daemon/pty/terminal_bytes.h"
#include "daemon/runtimes/hosted_agent_runtime.h"
#include "daemon/runtimes/pty_input_lane.h"
#include "daemon/runtimes/pty_launch_prompt.h"
#include "daemon/runtimes/pty_message_queue.h"
#include "daemon/runtimes/pty_screen.h"
#include "recording/input_log.h"

namespace drav {

class PtyHostedAgentRuntime final : public IHostedAgentRuntime,
                                    public IAgentTerminal,
                                    public std::enable_shared_from_this<PtyHostedAgentRuntime> {
 public:
  static constexpr std::chrono::seconds kStopLaneLimit{1};

  static constexpr LogMessage kLogWheelDropped{
      1402043, LogLevel::kDebug, "LogWheelDropped",
      "Dropped wheel input while PTY mouse reporting is inactive or the process has exited"};

  // An input log needs the agent its dispatches go to ("argument").
  // `person_text` tells which typed texts the input log enters.
  static Result<Shared<PtyHostedAgentRuntime>> Create(boost::asio::any_io_executor executor,
                                                      Shared<IPtyProcess> process, const Clock& clock, Logger logger,
                                                      Shared<const IPersonTextClassifier> person_text,
                                                      PtyRuntimeSettings settings);

  std::string Vendor() const override { return settings_.vendor; }
  int Pid() const override { return process_->Pid(); }
  bool HasExited() const override { return process_->HasExited(); }
  std::optional<int> ExitCode() const override { return process_->ExitCode(); }
  std::optional<std::string> StartIdentity() const override { return process_->StartIdentity(); }
  // The run ends with the terminal's output.
  boost::asio::awaitable<void> WaitForEndAsync(CancelToken cancel) override;

  void NoteTerminalDialog(bool showing) override;
  void NotePromptShown(bool shown) override;
  void NoteTurnRelayed() override;
  void NoteSessionStarted() override;

  // Types the first prompt once the program settled and confirms it through
  // the relayed turn. Once per runtime.
  Result<void> DeliverLaunchPrompt(std::string prompt, std::optional<json::Guid> launch_dispatch_id);
  // Holds the first typed message until the program settled.
  Result<void> HoldInputUntilReady();
  std::optional<Completion<LaunchPromptOutcome>> LaunchPromptDelivery() const override { return launch_.Delivery(); }
  bool LaunchPromptUnconfirmed() const override;
  std::optional<Completion<Done>> LaunchPromptOverdue() const override;
  // Completes once the launch prompt was pasted and submitted: true when the
  // terminal had settled first.
  Completion<bool> LaunchPromptPasted() const { return launch_.Pasted(); }
  ChangeSignal& LaunchPromptProgress() { return launch_.Progress(); }
  // The typed messages and their follow-up checks.
  const PtyMessageQueue& Messages() const { return messages_; }

  PtyMessageQueue::Enqueued SendUserInput(std::string text);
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
  bool LastOutputVisible() const override { return screen_.LastOutputVisible(); }
  bool OutputWaiting() const override { return process_->OutputWaiting(); }
  void Resize(uint16_t cols, uint16_t rows) override { process_->Resize(cols, rows); }
  boost::asio::awaitable<void> WaitForExitAsync(std::optional<std::chrono::nanoseconds> limit) override;
  boost::asio::awaitable<void> TerminateAsync(std::optional<std::chrono::nanoseconds> grace) override;
  boost::asio::awaitable<void> DisposeAsync() override;

  // Constructed through Create.
  PtyHostedAgentRuntime(boost::asio::any_io_executor executor, Shared<IPtyProcess> process, const Clock& clock,
                        Logger logger, Shared<const IPersonTextClassifier> person_text, PtyRuntimeSettings settings);

 private:
  Shared<IPtyProcess> process_;
  Logger logger_;
  Shared<const IPersonTextClassifier> person_text_;
  const PtyRuntimeSettings settings_;

  PtyScreen screen_;
  PtyInputLane lane_;
  PtyLaunchPrompt launch_;
  PtyMessageQueue messages_;
  bool disposed_ = false;
  // Made only while someone waits for the end.
  OnDemandCompletion<Done> output_ended_;
};

}  // namespace drav
