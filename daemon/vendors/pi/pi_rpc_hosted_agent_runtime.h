#pragma once

// The hosted runtime of one `pi --mode rpc` child. Construction starts the
// read pump and the identity handshake (get_state "init-state"); the
// factory awaits SessionReady(). The pump correlates Pi's responses with
// the commands sent (ids "drav-N"), keeps the turn state from
// "agent_start"/"agent_end", translates events into envelopes and
// drops Pi's echo of each prompt this daemon sent, whose "user_message" it
// writes itself before the prompt line. Pi's dialogs are answered through
// the interaction route once the server bound the session.
//
// Its parts: the command line (ids, writes, pending responses), the
// handshake (identity and command list), the dialog answers and the
// transcript output; the runtime keeps the pump, the prompts and stopping.
// A reviewer's runtime also has its watch (the round ceiling and the reap):
// it publishes no command list, asks nobody Pi's dialogs (a dialog reaps
// it) and refuses a prompt Pi would run as a command.
//
// Loop-only: every member runs on the executor given to the constructor.
// Every deadline runs on the injected clock. Call DisposeAsync before
// destroying it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/async/event.h"
#include "core/async/spawn.h"
#include "core/base/shared.h"
#include "core/logging/log.h"
#include "core/process/reap_verdict_gate.h"
#include "daemon/acp/runtime/acp_activity.h"
#include "daemon/acp/runtime/transcript_envelope_output.h"
#include "daemon/runtimes/hosted_agent_runtime.h"
#include "daemon/vendors/pi/pi_dialog_answers.h"
#include "daemon/vendors/pi/pi_reviewer_watch.h"
#include "daemon/vendors/pi/pi_rpc.h"
#include "daemon/vendors/pi/pi_rpc_child.h"
#include "daemon/vendors/pi/pi_rpc_command_line.h"
#include "daemon/vendors/pi/pi_rpc_handshake.h"
#include "daemon/vendors/pi/pi_rpc_runtime_state.h"

namespace drav {

class TranscriptJournal;
class IAcpInteractionRoute;

struct PiRuntimeSetup {
  static constexpr std::chrono::seconds kHandshakeDeadline{30};
  static constexpr std::chrono::seconds kGracefulStopBudget{3};

  std::string agent_id;
  // The model the factory resolved.
  std::optional<std::string> initial_model;
  std::string cwd;
  std::chrono::nanoseconds handshake_deadline = kHandshakeDeadline;
  std::chrono::nanoseconds graceful_stop_budget = kGracefulStopBudget;
  // The launch's journal, or none when the launch keeps none.
  std::shared_ptr<TranscriptJournal> journal;
  // Present exactly when the runtime hosts an unattended reviewer.
  std::optional<PiReviewerSetup> reviewer;
  // Pi was started again in an earlier session of its own (a resume after a
  // restart): the server may hold that session's events already.
  bool reopened = false;
};

class PiRpcHostedAgentRuntime final : public IHostedAgentRuntime, public IAcpTranscriptSource {
 public:
  static constexpr size_t kEnvelopeCapacity = TranscriptEnvelopeOutput::kDefaultCapacity;
  static constexpr std::chrono::seconds kPumpJoinAtDisposal{5};
  static constexpr std::chrono::seconds kPumpDrainSlack{1};

  // `dialogs` asks a person Pi's dialog questions; `activity` is the agent's
  // activity clock as the runtime sees it.
  PiRpcHostedAgentRuntime(boost::asio::any_io_executor executor, std::unique_ptr<LineProtocolChild> process,
                          Logger logger, const Clock& clock, Shared<IAcpActivity> activity,
                          IAcpInteractionRoute& dialogs, PiRuntimeSetup setup);
  PiRpcHostedAgentRuntime(const PiRpcHostedAgentRuntime&) = delete;
  PiRpcHostedAgentRuntime& operator=(const PiRpcHostedAgentRuntime&) = delete;
  ~PiRpcHostedAgentRuntime() override;

  // Succeeds once the handshake did; fails with its fault.
  Completion<Done> SessionReady() const { return handshake_.Ready(); }
  // The start of Pi's standard error, for launch-failure reports.
  std::optional<std::string> StderrText() const { return process_->StderrText(); }

  // Records the prompt, then writes it; fails with the write's failure.
  boost::asio::awaitable<Result<void>> SendAsync(std::string text, std::optional<json::Guid> dispatch_id);

  // IHostedAgentRuntime
  std::string Vendor() const override { return "pi"; }
  std::optional<std::string> VendorResumeToken() const override { return handshake_.SessionFile(); }
  int Pid() const override;
  bool HasExited() const override;
  std::optional<int> ExitCode() const override;
  std::optional<TerminationVerdict> ReadTerminationVerdict() const override { return reap_gate_.ReadVerdict(); }
  boost::asio::awaitable<void> WaitForEndAsync(CancelToken cancel) override;
  boost::asio::awaitable<Result<void>> SendUserInputAsync(std::string text) override;
  boost::asio::awaitable<Result<void>> SendUserInputAndWaitForWriteAsync(std::string text) override;
  boost::asio::awaitable<InputAdmissionResult> SendDispatchedInputAsync(std::string text,
                                                                        json::Guid dispatch_id) override;
  boost::asio::awaitable<void> WaitForTurnIdleAsync(CancelToken cancel) override;
  boost::asio::awaitable<Result<void>> SendSpecialKeyAsync(std::string key) override;
  void OnCommandsAvailable(Shared<IHostedAgentCommandsListener> listener) override {
    handshake_.OnCommandsAvailable(std::move(listener));
  }
  boost::asio::awaitable<void> RequestGracefulStopAsync() override;
  boost::asio::awaitable<void> WaitForExitAsync(std::optional<std::chrono::nanoseconds> limit) override;
  boost::asio::awaitable<void> TerminateAsync(std::optional<std::chrono::nanoseconds> grace) override;
  boost::asio::awaitable<void> DisposeAsync() override;

  // IAcpTranscriptSource
  std::optional<std::string> AcpSessionId() const override { return handshake_.SessionId(); }
  std::optional<std::string> Cwd() const override { return setup_.cwd; }
  std::optional<std::string> ResolvedModel() const override { return handshake_.ReportedModel(); }
  bool Reopened() const override { return setup_.reopened; }
  boost::asio::awaitable<std::optional<AcpEventEnvelope>> ReadEnvelopeAsync(CancelToken cancel) override {
    co_return co_await output_.ReadAsync(cancel);
  }
  std::optional<AcpEventEnvelope> TryReadEnvelope() override { return output_.TryRead(); }
  void ServerBindSettled(bool bound) override { dialogs_.ServerBindSettled(bound); }

 private:
  boost::asio::awaitable<void> RunPumpAsync();
  void HandleEvent(const PiRpcFrame& frame);
  boost::asio::awaitable<void> ObservePromptResponseAsync(std::string id, Completion<PiRpcFrame> response);
  void EnterTerminal();

  const boost::asio::any_io_executor executor_;
  std::unique_ptr<LineProtocolChild> process_;
  Logger logger_;
  const Clock& clock_;
  Shared<IAcpActivity> activity_;
  const PiRuntimeSetup setup_;

  CancelSource lifetime_;
  TranscriptEnvelopeOutput output_;
  Event ended_;
  PiTurnState turn_;
  PiLaunchWindow launch_window_;
  ReapVerdictGate reap_gate_;
  PiRpcCommandLine commands_;
  PiSessionHandshake handshake_;
  PiDialogAnswers dialogs_;
  PiSentPrompts sent_prompts_;
  std::optional<PiReviewerWatch> reviewer_;
  bool terminal_ = false;
  bool disposed_ = false;
  Event pump_done_;
  // Last: its tasks use the members above.
  TaskScope tasks_;
};

}  // namespace drav
