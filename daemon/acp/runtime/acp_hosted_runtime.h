#pragma once

// The hosted runtime of every vendor driven over the agent client protocol:
// one child speaking JSON-RPC on its standard streams. The runtime brings the
// child to a session (four handshake stages, each with its own deadline),
// turns the person's input into turns sent one at a time, reduces the
// child's session updates into transcript envelopes that the transcript
// forwarder reads, routes the child's blocking requests to the interaction
// bridge, and, when the child dies, starts a new one and reopens the same
// session in place ("reconnect") so the orchestrator never sees an exit.
//
// The runtime has no terminal: EmitsTerminalOutput is false and its output
// stream yields nothing; its transcript leaves through ReadEnvelopeAsync.
//
// Loop-only: every member runs on the executor given to Create, so the state
// needs no locks. Deadlines and back-off run on the injected clock (the
// reconnect support's clock for reconnect waits).

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/async_gate.h"
#include "core/async/bounded_channel.h"
#include "core/async/cancellation.h"
#include "core/async/change_signal.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/async/event.h"
#include "core/base/error.h"
#include "core/contracts/acp_records.h"
#include "core/contracts/relay_records.h"
#include "core/contracts/transcript_upload_records.h"
#include "core/logging/log.h"
#include "core/policy/line_redactor.h"
#include "core/process/reap_verdict_gate.h"
#include "daemon/acp/acp_announced_tool_calls.h"
#include "daemon/acp/acp_child_process.h"
#include "daemon/acp/acp_connection.h"
#include "daemon/acp/acp_event_translator.h"
#include "daemon/acp/acp_interaction_bridge.h"
#include "daemon/acp/acp_reconnect_support.h"
#include "daemon/acp/acp_vendor_descriptors.h"
#include "daemon/acp/runtime/acp_activity.h"
#include "daemon/acp/runtime/acp_session_update_reduction.h"
#include "daemon/runtimes/hosted_agent_commands_relay.h"
#include "daemon/runtimes/hosted_agent_runtime.h"

namespace drav {

// What the factory decides for one runtime besides the child, its
// connection and the vendor's descriptor.
// Kiro reviewers: sees every notification first.
class IMcpSurfaceMonitor {
 public:
  virtual ~IMcpSurfaceMonitor() = default;
  // The violation that makes the reviewer be reaped, or none.
  virtual std::optional<std::string> Observe(const AcpNotification& notification) = 0;
};

// Records every envelope a runtime queued for the forwarder.
class IAcpJournalRecorder {
 public:
  virtual ~IAcpJournalRecorder() = default;
  virtual void Record(const AcpEventEnvelope& envelope) = 0;
};

struct AcpHostedRuntimeOptions {
  std::string agent_id;
  Logger logger{"drav.Daemon.Acp.Runtime"};
  // DRAV_ACP_DEBUG_FRAMES: every connection of the runtime logs its frames,
  // and the silence warning carries the child's standard error.
  bool debug_frames = false;
  size_t envelope_capacity = 2000;
  size_t pending_turn_capacity = 50;
  // Present when the launch may put the child's blocking requests to people
  // or to the preset: the runtime builds its interaction bridge from it and
  // installs its own reap callback. Without it the child's requests are
  // answered as methods that are not served.
  std::optional<AcpInteractionBridge::Options> interaction;
  // Present when a dead child may be replaced in place.
  std::optional<AcpReconnectSupport> reconnect;
  // Kiro reviewers only; none for every other launch.
  std::shared_ptr<IMcpSurfaceMonitor> mcp_surface_monitor;
  // Reviewers of vendors with a launch cap: the child is reaped when it
  // produced no output this long after its first prompt.
  std::optional<std::chrono::nanoseconds> first_output_bound;
  // The launch is a reviewer in a server-driven flow.
  bool review_flow = false;
  // Required.
  std::shared_ptr<IAcpActivity> activity;
  // None when the launch is not journaled.
  std::shared_ptr<IAcpJournalRecorder> journal;
  // Runs at the end of disposal once the child is known to have exited (a
  // reviewer's isolated home is deleted by it).
  std::function<void()> cleanup;
  // The first degradation of a degraded approval policy, noted in the
  // transcript when the session starts.
  std::optional<std::string> policy_degradation;
  // Removes secrets from the child's standard error. Without it a silent
  // turn's warning gives only the length of the standard error, never its
  // text, whatever the debug-frames switch says; the factory always gives
  // the daemon's redactor.
  std::shared_ptr<const ILineRedactor> stderr_redactor;
};

// What StartAsync brings the child to.
struct AcpStartRequest {
  std::string cwd;
  // The first prompt, or none.
  std::optional<std::string> prompt;
  // The model to ask for, or none.
  std::optional<std::string> model;
  std::vector<AcpMcpServerSpec> mcp_servers;
  // The model whose non-application the person must be told about.
  std::optional<std::string> model_owed_explanation;
  // The agent's session to reopen after a daemon restart, or none.
  std::optional<std::string> resume_session_id;
};

class AcpHostedRuntime final : public IHostedAgentRuntime,
                               public IAcpTranscriptSource,
                               public IAcpReadPacer,
                               public std::enable_shared_from_this<AcpHostedRuntime> {
 public:
  // Failure codes of StartAsync (besides "cancelled" and what escapes the
  // model stage unchanged). The message of each is the full text.
  static constexpr std::string_view kStageTimeoutCode = "acp_launch_stage_timeout";
  static constexpr std::string_view kProtocolVersionCode = "acp_protocol_version";
  // The replaced failure's code is kept in `subject`.
  static constexpr std::string_view kHandshakeFailedCode = "acp_handshake_failed";

  static constexpr std::chrono::seconds kStageDeadline{90};
  static constexpr std::chrono::seconds kWedgedChildGrace{5};
  static constexpr std::chrono::seconds kGracefulStopWait{1};
  static constexpr std::chrono::seconds kTurnSilenceNotice{180};
  static constexpr std::chrono::seconds kReviewerReapGrace{2};
  static constexpr std::chrono::milliseconds kTrackingInterval{50};
  static constexpr std::chrono::seconds kOwnerWaitAtDisposal{3};
  static constexpr std::chrono::seconds kTurnWorkerWaitAtDisposal{5};
  static constexpr std::chrono::seconds kReapWaitAtDisposal{5};
  static constexpr std::chrono::seconds kChildExitWaitBeforeCleanup{5};
  static constexpr size_t kForwardedDetailLength = 500;
  static constexpr size_t kUpdateCapacity = 2000;
  // The reduced updates keep their texts and raw JSON: the most they take
  // together (oldest dropped past it).
  static constexpr size_t kUpdateBytes = 8 * 1024 * 1024;
  // Envelopes waiting for the forwarder, in its estimate of their written
  // size. Past the first bound the agent's output is not read on (the agent
  // waits on its full pipe) until the forwarder takes some; a forwarder that
  // takes nothing for kEnvelopeReaderStallLimit no longer holds the agent
  // back. Past the second bound a new envelope's texts go as the
  // capture-loss marker. Twice the transport budget of one envelope, and
  // four times, so that one line's envelopes fit between the two.
  static constexpr size_t kEnvelopeBytesBeforePause = 2 * kMaxBatchBytes;
  static constexpr size_t kMaxEnvelopeBytes = 4 * kMaxBatchBytes;
  static constexpr std::chrono::seconds kEnvelopeReaderStallLimit{10};

  enum class Phase : int32_t { kRunning = 0, kReconnecting = 1, kTerminal = 2 };

  // Takes the first incarnation: the started child and the connection on its
  // streams (whose read loop StartAsync starts). Starts watching the child's
  // exit at once.
  static std::shared_ptr<AcpHostedRuntime> Create(boost::asio::any_io_executor executor,
                                                  std::unique_ptr<AcpChildProcess> child,
                                                  std::unique_ptr<AcpConnection> connection,
                                                  const AcpVendorDescriptor& descriptor,
                                                  AcpHostedRuntimeOptions options, const Clock& clock);

  AcpHostedRuntime(const AcpHostedRuntime&) = delete;
  AcpHostedRuntime& operator=(const AcpHostedRuntime&) = delete;
  ~AcpHostedRuntime() override;

  // Once. Completes when the session is ready and the first prompt (if any)
  // was queued. The child is not released on failure: the caller disposes.
  boost::asio::awaitable<Result<void>> StartAsync(AcpStartRequest request, CancelToken cancel);

  // IHostedAgentRuntime
  std::string Vendor() const override { return vendor_; }
  int Pid() const override;
  bool HasExited() const override;
  std::optional<int> ExitCode() const override;
  bool EmitsTerminalOutput() const override { return false; }
  std::optional<TerminationVerdict> ReadTerminationVerdict() const override { return reap_gate_.ReadVerdict(); }
  boost::asio::awaitable<std::optional<TerminalChunk>> ReadOutputAsync(CancelToken cancel) override;
  boost::asio::awaitable<Result<void>> SendUserInputAsync(std::string text) override;
  boost::asio::awaitable<Result<void>> SendUserInputAndWaitForWriteAsync(std::string text) override;
  boost::asio::awaitable<InputAdmissionResult> SendDispatchedInputAsync(std::string text,
                                                                        json::Guid dispatch_id) override;
  boost::asio::awaitable<void> WaitForTurnIdleAsync(CancelToken cancel) override;
  boost::asio::awaitable<Result<void>> SendSpecialKeyAsync(std::string key) override;
  boost::asio::awaitable<Result<void>> SendRawInputAsync(std::string bytes) override;
  void Resize(uint16_t, uint16_t) override {}
  void OnCommandsAvailable(HostedAgentCommandsCallback callback) override;
  boost::asio::awaitable<void> RequestGracefulStopAsync() override;
  boost::asio::awaitable<void> WaitForExitAsync(std::optional<std::chrono::nanoseconds> limit) override;
  boost::asio::awaitable<void> TerminateAsync(std::optional<std::chrono::nanoseconds> grace) override;
  boost::asio::awaitable<void> DisposeAsync() override;

  // IAcpTranscriptSource
  std::optional<std::string> AcpSessionId() const override { return session_id_; }
  std::optional<std::string> Cwd() const override { return cwd_; }
  std::optional<std::string> ResolvedModel() const override { return resolved_model_; }
  bool Reopened() const override { return reopened_; }
  boost::asio::awaitable<std::optional<AcpEventEnvelope>> ReadEnvelopeAsync(CancelToken cancel) override;
  // The oldest queued envelope without waiting (on the runtime's loop, as
  // every reader is).
  std::optional<AcpEventEnvelope> TryReadEnvelope() override;
  // Opens the first turn of a reopened session and arms the first-output
  // watchdog; nothing without such a gate, and only the first call acts.
  void ReleaseFirstTurn() override;

  // IAcpReadPacer: holds the read loop while the envelope queue is past
  // kEnvelopeBytesBeforePause and the forwarder takes from it.
  boost::asio::awaitable<void> BeforeNextLineAsync(CancelToken cancel) override;

  // For the factory: the verdict of a reap, read to reclassify a failed
  // launch.
  const ReapVerdictGate& ReapGate() const { return reap_gate_; }
  // For the status send: a non-failure status starts under the gate.
  ReapVerdictGate& ReapGate() { return reap_gate_; }
  const std::optional<AcpReconnectSupport>& ReconnectSupport() const { return options_.reconnect; }
  // The program a person should check, and the hint appended to failures
  // that look like authentication problems.
  std::string DiagnosticBinary() const;
  std::string DiagnosticAuthHint() const;

  // Reaps an unattended reviewer through the reap gate: only the first cause
  // acts.
  void HandleMcpSurfaceViolation(std::string violation);
  void HandleUnexpectedUnattendedInteraction(std::string reason);

  // Observations, for the factory, status and tests.
  Phase CurrentPhase() const { return phase_; }
  int64_t IncarnationNumber() const;
  int32_t ResumeCount() const { return resume_count_; }
  int64_t ContentEnvelopes() const { return content_count_; }
  int64_t DroppedEnvelopes() const { return dropped_envelopes_; }
  // Envelopes whose texts went as the capture-loss marker for want of room.
  int64_t CappedEnvelopes() const { return capped_envelopes_; }
  int64_t DroppedTurns() const { return dropped_turns_; }
  int64_t SuppressedReplayUpdates() const { return suppressed_replay_; }
  std::optional<int32_t> ProtocolVersion() const { return protocol_version_; }
  std::optional<AgentCapabilities> Capabilities() const { return capabilities_; }
  const std::vector<AcpSessionModel>& ReportedModels() const { return reported_models_; }
  // The reduced updates of the agent's own session (2000, oldest dropped).
  BoundedChannel<AcpSessionUpdate>& Updates() { return updates_; }
  // Completes once the session ended for good.
  Completion<Done> Exited() const { return exited_; }

 private:
  struct Incarnation;
  class IncarnationHandler;
  struct PendingTurn;
  struct PendingInteraction;

  AcpHostedRuntime(boost::asio::any_io_executor executor, const AcpVendorDescriptor& descriptor,
                   AcpHostedRuntimeOptions options, const Clock& clock);

  // Envelopes and input (acp_hosted_runtime.cc).
  std::string NowIso() const;
  void EmitEnvelope(AcpEventEnvelope envelope, bool advance_activity);
  void NoteEnvelopeTaken();
  void EmitSystemNote(std::string text);
  Result<void> RequireSessionId() const;
  Result<std::optional<Completion<Done>>> EnqueueTurn(std::string text, bool wait_for_write,
                                                      std::optional<json::Guid> dispatch_id);
  void HandleNotification(const std::shared_ptr<Incarnation>& incarnation, const AcpNotification& notification);
  void WireIncarnation(const std::shared_ptr<Incarnation>& incarnation);
  std::shared_ptr<Incarnation> MakeIncarnation(std::unique_ptr<AcpChildProcess> child,
                                               std::unique_ptr<AcpConnection> connection);
  void StartIncarnationTasks(const std::shared_ptr<Incarnation>& incarnation);

  // Start (acp_runtime_start.cc).
  template <typename T>
  boost::asio::awaitable<Result<T>> RunHandshakeStageAsync(
      std::string_view stage, std::function<boost::asio::awaitable<Result<T>>(CancelToken)> step, CancelToken cancel);
  boost::asio::awaitable<Result<void>> HandshakeAsync(const AcpStartRequest& request, CancelToken cancel);
  void ArmFirstOutputWatchdog();
  boost::asio::awaitable<void> FirstOutputWatchdogAsync(std::chrono::nanoseconds bound);

  // Turns (acp_runtime_turns.cc).
  boost::asio::awaitable<void> RunTurnWorkerAsync(CancelToken cancel);
  boost::asio::awaitable<void> ProcessAdmittedTurnAsync(std::shared_ptr<PendingTurn> turn, CancelToken cancel);
  boost::asio::awaitable<void> WatchForTurnSilenceAsync(std::shared_ptr<PendingTurn> turn, CancelToken cancel);
  void FailTurn(const std::shared_ptr<PendingTurn>& turn, std::string_view message);

  // Incarnations and reconnection (acp_runtime_reconnect.cc).
  boost::asio::awaitable<void> RunIncarnationLoopAsync(std::shared_ptr<Incarnation> incarnation);
  boost::asio::awaitable<void> WatchProcessExitAsync(std::shared_ptr<Incarnation> incarnation);
  void HandleTransportEnded(int64_t number);
  bool EligibleForReconnect() const;
  boost::asio::awaitable<void> RunReconnectOwnerAsync(CancelToken cancel);
  boost::asio::awaitable<Result<bool>> RetireInstalledAsync();
  boost::asio::awaitable<Result<void>> InitializeCandidateAsync(const std::shared_ptr<Incarnation>& candidate,
                                                                CancelToken cancel);
  boost::asio::awaitable<Result<void>> LoadSessionAsync(const std::shared_ptr<Incarnation>& candidate,
                                                        CancelToken cancel);
  boost::asio::awaitable<Result<void>> ReapplyModelAsync(const std::shared_ptr<Incarnation>& candidate,
                                                         CancelToken cancel);
  Result<bool> TryCommit(const std::shared_ptr<Incarnation>& candidate);
  Result<bool> TryReopen();
  boost::asio::awaitable<bool> DisposeCandidateAsync(std::shared_ptr<Incarnation> candidate, bool clear_pid_record);
  boost::asio::awaitable<void> TerminalizeIncidentAsync(std::string reason, std::shared_ptr<Incarnation> candidate,
                                                        bool clear_pid_record);
  Result<std::shared_ptr<Incarnation>> SpawnCandidate();
  void CompleteTerminal();

  // Requests, reaping, descendants, stop (acp_runtime_requests.cc).
  boost::asio::awaitable<Result<std::optional<json::JsonElement>>> RouteServerRequestAsync(int64_t number,
                                                                                          AcpRequest request,
                                                                                          CancelToken cancel);
  std::optional<json::JsonElement> DeclineFor(const AcpRequest& request);
  void NotePermissionOutcome(std::string_view method, const std::optional<json::JsonElement>& result);
  std::vector<std::shared_ptr<PendingInteraction>> MarkPendingInteractionsCancelled();
  void ScheduleInteractionSweep(std::vector<std::shared_ptr<PendingInteraction>> interactions);
  void StartReap(std::string reason, bool log_violation);
  boost::asio::awaitable<void> ReapUnexpectedInteractionAsync(std::string reason);
  void StartTrackingDescendants(const std::shared_ptr<Incarnation>& incarnation, CancelToken cancel);
  boost::asio::awaitable<void> TrackDescendantsAsync(std::shared_ptr<Incarnation> incarnation, CancelToken cancel);
  void MergeDescendants(Incarnation& incarnation);
  boost::asio::awaitable<void> StopTrackingDescendantsAsync(std::shared_ptr<Incarnation> incarnation);
  boost::asio::awaitable<bool> ReapDescendantsAsync(std::shared_ptr<Incarnation> incarnation);

  const boost::asio::any_io_executor executor_;
  const AcpVendorDescriptor& descriptor_;
  AcpHostedRuntimeOptions options_;
  const Clock& clock_;
  const std::string vendor_;
  Logger logger_;

  std::optional<AcpInteractionBridge> bridge_;
  std::optional<AcpAnnouncedToolCalls> announced_;
  HostedAgentCommandsRelay commands_;
  ReapVerdictGate reap_gate_;
  // The aggregator's view of this runtime.
  class UpdateSink final : public IAcpUpdateSink {
   public:
    explicit UpdateSink(AcpHostedRuntime& runtime) : runtime_(runtime) {}
    void Emit(AcpEventEnvelope envelope) override;
    void Held() override;
    std::string NowIso() const override;
    std::optional<std::string> Model() const override;

   private:
    AcpHostedRuntime& runtime_;
  };
  UpdateSink update_sink_{*this};
  // The bridge's reap of an unattended reviewer.
  class Reaper final : public IAcpUnattendedReaper {
   public:
    explicit Reaper(AcpHostedRuntime& runtime) : runtime_(runtime) {}
    void Reap(std::string reason) override;

   private:
    AcpHostedRuntime& runtime_;
  };
  Reaper reaper_{*this};
  AcpUpdateAggregator aggregator_;

  std::shared_ptr<Incarnation> installed_;
  int64_t next_incarnation_ = 0;
  Phase phase_ = Phase::kRunning;
  int64_t crashed_marker_ = -1;
  int64_t chain_marker_ = -1;
  int32_t resume_count_ = 0;
  bool stopping_ = false;
  bool disposed_ = false;
  bool start_called_ = false;
  bool replay_suppression_ = false;
  int64_t suppressed_replay_ = 0;
  bool turn_in_flight_at_crash_ = false;

  std::optional<std::string> session_id_;
  std::optional<std::string> cwd_;
  std::optional<std::string> requested_model_;
  std::optional<std::string> resolved_model_;
  std::vector<AcpMcpServerSpec> mcp_servers_;
  bool reopened_ = false;
  std::optional<int32_t> protocol_version_;
  std::optional<AgentCapabilities> capabilities_;
  std::vector<AcpSessionModel> reported_models_;
  std::optional<json::JsonElement> last_load_result_;

  BoundedChannel<AcpSessionUpdate> updates_;
  BoundedChannel<AcpEventEnvelope> envelopes_;
  BoundedChannel<std::shared_ptr<PendingTurn>> pending_turns_;

  AsyncGate prompt_gate_;
  std::shared_ptr<PendingTurn> in_flight_turn_;
  int32_t in_flight_progress_ = 0;
  std::shared_ptr<PendingTurn> held_turn_;
  std::optional<Completion<Done>> first_turn_gate_;
  Completion<Done> first_turn_settled_;
  Completion<Done> reconnect_settled_;
  Completion<Done> exited_;

  int64_t content_count_ = 0;
  int64_t dropped_envelopes_ = 0;
  int64_t capped_envelopes_ = 0;
  // Pulsed whenever the forwarder takes an envelope.
  ChangeSignal envelope_taken_;
  bool envelope_reader_stalled_ = false;
  bool capping_logged_ = false;
  int64_t dropped_turns_ = 0;
  bool output_seen_ = false;
  bool visible_output_in_turn_ = false;
  bool permission_refused_in_turn_ = false;

  std::vector<std::shared_ptr<PendingInteraction>> pending_interactions_;

  CancelSource shutdown_;
  std::optional<CancelSource> reconnect_cancel_;
  std::shared_ptr<Event> owner_done_;
  std::shared_ptr<Event> worker_done_;
  bool worker_started_ = false;
  bool watchdog_armed_ = false;
};

}  // namespace drav
