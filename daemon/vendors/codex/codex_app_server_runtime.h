#pragma once

// The hosted runtime of a Codex agent driven over `codex app-server`: one
// child speaking JSON-RPC lines on its standard streams, one Codex thread.
// Start brings the child up ("initialize"), makes sure the tool's Codex
// hooks are present and trusted (restarting the child once with a trust
// override when they can be seeded), starts or resumes the thread and
// queues the launch prompt (held until BeginFirstTurnAsync when the launch
// asks for it). Inputs become turns through the turn input dispatcher; the
// child's notifications become transcript envelopes (read through
// ReadEnvelopeAsync) and activity; its approval requests go to the approval
// bridge, or are declined when the launch relays none.
//
// The runtime has no terminal: its output stream yields nothing and ends
// when the session ends (the child's connection ended, the transcript
// forwarder stalled, or disposal). It never respawns a child outside the
// one hook-trust restart.
//
// Loop-only: every member runs on the executor given to the constructor.
// Every delay and bound runs on the injected clock. Call DisposeAsync
// before destroying it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/async/spawn.h"
#include "core/base/error.h"
#include "core/harness/codex_hook_trust.h"
#include "core/json/values.h"
#include "core/logging/log.h"
#include "core/recording/transcript_journal.h"
#include "daemon/acp/acp_child_process.h"
#include "daemon/acp/runtime/acp_activity.h"
#include "daemon/runtimes/hosted_agent_commands_relay.h"
#include "daemon/runtimes/hosted_agent_runtime.h"
#include "daemon/vendors/codex/codex_app_server_connection.h"
#include "daemon/vendors/codex/codex_app_server_launch.h"
#include "daemon/vendors/codex/codex_approval_bridge.h"
#include "daemon/vendors/codex/codex_forward_buffer.h"
#include "daemon/vendors/codex/codex_hosted_policy_seam.h"
#include "daemon/vendors/codex/codex_notification_mapper.h"
#include "daemon/vendors/codex/codex_submitted_inputs.h"
#include "daemon/vendors/codex/codex_turn_input_dispatcher.h"

namespace drav {

struct CodexAppServerRuntimeOptions {
  std::optional<std::string> agent_id;
  Logger logger{"drav.Daemon.Codex.AppServer"};
  std::chrono::nanoseconds forward_stall_timeout = CodexForwardBuffer::kStallTimeout;
  // True: notifications become transcript envelopes.
  bool emits_transcript = true;
  // True: the launch prompt waits for BeginFirstTurnAsync.
  bool requires_source_claim_before_first_turn = true;
  std::chrono::nanoseconds approval_timeout = std::chrono::seconds(45);
  // None when the launch is not journaled.
  std::shared_ptr<TranscriptJournal> journal;
  // Our own command line, whose exact hook commands count as ours.
  std::optional<std::string> own_cli;
  // DRAV_ACP_DEBUG_FRAMES.
  bool debug_frames = false;
};

// What the runtime needs besides its launch. All required; a launch
// without an interaction relay passes ICodexInteractionRelay::None(), one
// without a policy seam a NoCodexHostedPolicySeam, one without an activity
// clock a NoAcpActivity.
struct CodexAppServerRuntimeParts {
  std::shared_ptr<ICodexAppServerChildren> children;
  std::shared_ptr<IAcpActivity> activity;
  std::shared_ptr<ICodexInteractionRelay> relay;
  std::shared_ptr<ICodexHostedPolicySeam> seam;
};

class CodexAppServerRuntime final : public IHostedAgentRuntime,
                                    public IAcpTranscriptSource,
                                    private ICodexTurnRequests,
                                    private ICodexCompactionRequests,
                                    private ICodexNotificationSubscriber,
                                    private ICodexServerRequestHandler,
                                    private ICodexForwardStallObserver,
                                    private ICodexModelSource {
 public:
  static constexpr int kMaxRequestAttempts = 6;
  static constexpr size_t kForwardCapacity = CodexForwardBuffer::kCapacity;
  static constexpr std::chrono::seconds kTeardownWait{5};
  static constexpr std::chrono::seconds kGracefulInterruptWait{5};
  // The wait before attempt `attempt` + 1 after a -32001 answer.
  static std::chrono::milliseconds OverloadBackoff(int attempt);

  CodexAppServerRuntime(boost::asio::any_io_executor executor, CodexAppServerLaunch launch,
                        CodexAppServerRuntimeParts parts, const Clock& clock, CodexAppServerRuntimeOptions options);
  CodexAppServerRuntime(const CodexAppServerRuntime&) = delete;
  CodexAppServerRuntime& operator=(const CodexAppServerRuntime&) = delete;
  ~CodexAppServerRuntime() override;

  // Once. Fails with the failing step's error; the caller disposes.
  boost::asio::awaitable<Result<void>> StartAsync(CancelToken cancel);

  // IHostedAgentRuntime
  std::string Vendor() const override { return "codex"; }
  std::string RuntimeTransport() const override { return "app-server"; }
  std::optional<std::string> VendorResumeToken() const override { return thread_id_; }
  int Pid() const override;
  bool HasExited() const override;
  std::optional<int> ExitCode() const override;
  bool EmitsTerminalOutput() const override { return false; }
  boost::asio::awaitable<std::optional<TerminalChunk>> ReadOutputAsync(CancelToken cancel) override;
  boost::asio::awaitable<Result<void>> SendUserInputAsync(std::string text) override;
  boost::asio::awaitable<Result<void>> SendUserInputAndWaitForWriteAsync(std::string text) override;
  boost::asio::awaitable<InputAdmissionResult> SendDispatchedInputAsync(std::string text,
                                                                        json::Guid dispatch_id) override;
  CompactionStart StartCompaction(json::Guid dispatch_id) override;
  boost::asio::awaitable<void> WaitForTurnIdleAsync(CancelToken cancel) override;
  bool RequiresSourceClaimBeforeFirstTurn() const override {
    return options_.requires_source_claim_before_first_turn;
  }
  boost::asio::awaitable<void> BeginFirstTurnAsync(CancelToken cancel) override;
  boost::asio::awaitable<Result<void>> SendSpecialKeyAsync(std::string) override { co_return Result<void>(); }
  boost::asio::awaitable<Result<void>> SendRawInputAsync(std::string bytes) override;
  void Resize(uint16_t, uint16_t) override {}
  void OnCommandsAvailable(HostedAgentCommandsCallback callback) override;
  boost::asio::awaitable<void> RequestGracefulStopAsync() override;
  boost::asio::awaitable<void> WaitForExitAsync(std::optional<std::chrono::nanoseconds> limit) override;
  boost::asio::awaitable<void> TerminateAsync(std::optional<std::chrono::nanoseconds> grace) override;
  boost::asio::awaitable<void> DisposeAsync() override;

  // IAcpTranscriptSource
  std::optional<std::string> AcpSessionId() const override { return thread_id_.value_or(""); }
  std::optional<std::string> Cwd() const override { return launch_.cwd; }
  std::optional<std::string> ResolvedModel() const override { return resolved_model_; }
  // A resumed thread is a new session to the server's binding: the
  // runtime's own source claim opens its first turn.
  bool Reopened() const override { return false; }
  boost::asio::awaitable<std::optional<AcpEventEnvelope>> ReadEnvelopeAsync(CancelToken cancel) override;
  std::optional<AcpEventEnvelope> TryReadEnvelope() override;

  // Observations, for the factory, status and tests.
  const std::optional<std::string>& ThreadId() const { return thread_id_; }
  // Completes once the session ended (connection, stall or disposal).
  Completion<Done> Exited() const { return exited_; }
  int32_t ChildrenStarted() const { return children_started_; }
  // Open approval cards: a compaction is refused while one waits.
  int32_t OpenApprovalCards() const { return bridge_ ? bridge_->OpenApprovalCards() : 0; }

 private:
  struct Incarnation;

  // Start, thread, requests and shutdown (codex_app_server_runtime.cc).
  boost::asio::awaitable<Result<void>> SpawnAndInitializeAsync(std::optional<std::string> config_override,
                                                               CancelToken cancel);
  boost::asio::awaitable<Result<CodexHookTrustDecision::Case>> ClassifyHooksAsync(CancelToken cancel);
  boost::asio::awaitable<Result<void>> StartThreadAsync(CancelToken cancel);
  boost::asio::awaitable<void> PublishSkillsAsync(CancelToken cancel);
  boost::asio::awaitable<void> RunConnectionAsync(std::shared_ptr<Incarnation> incarnation);
  boost::asio::awaitable<Result<json::JsonElement>> RequestAsync(std::string method, json::JsonElement params,
                                                                 CancelToken cancel);
  boost::asio::awaitable<void> TeardownChildAsync();
  void FireExit();
  Error InFlightEnded() const;

  // Turns, notifications and compaction (codex_app_server_runtime_turns.cc).
  Result<Completion<Done>> Submit(std::string text, std::optional<json::Guid> dispatch_id, CancelToken cancel);
  boost::asio::awaitable<Result<CodexTurnStart>> StartTurnAsync(std::string text, CancelToken cancel) override;
  boost::asio::awaitable<Result<void>> SteerTurnAsync(std::string turn_id, std::string text,
                                                      CancelToken cancel) override;
  boost::asio::awaitable<Result<void>> CompactThreadAsync(CancelToken cancel) override;
  boost::asio::awaitable<void> OnNotificationAsync(AcpNotification notification, CancelToken cancel) override;
  boost::asio::awaitable<Result<std::optional<json::JsonElement>>> OnServerRequestAsync(AcpRequest request,
                                                                                      CancelToken cancel) override;
  void OnForwardBufferStalled(std::chrono::nanoseconds stall_timeout) override;
  std::optional<std::string> CurrentModel() const override { return resolved_model_; }
  void ObserveFileChange(const std::string& method, const std::optional<json::JsonElement>& params);
  boost::asio::awaitable<void> RecordRequestedCompactionAsync();

  const boost::asio::any_io_executor executor_;
  const CodexAppServerLaunch launch_;
  CodexAppServerRuntimeParts parts_;
  const Clock& clock_;
  CodexAppServerRuntimeOptions options_;
  Logger logger_;

  CancelSource lifetime_;
  Completion<Done> exited_;
  // Cancelled when the exit fires, for waits that end with the session.
  CancelSource exit_cancel_;
  HostedAgentCommandsRelay commands_;
  std::optional<CodexApprovalBridge> bridge_;
  CodexTurnInputDispatcher dispatcher_;
  CodexNotificationMapper mapper_;
  CodexSubmittedInputs submitted_;
  CodexForwardBuffer buffer_;

  std::shared_ptr<Incarnation> incarnation_;
  int32_t children_started_ = 0;
  std::optional<std::string> thread_id_;
  std::optional<std::string> resolved_model_;
  std::optional<Completion<Done>> first_turn_;
  std::deque<json::Guid> pending_compactions_;
  bool started_ = false;
  bool disposed_ = false;
  // Last: its tasks use the members above.
  TaskScope tasks_;
};

}  // namespace drav
