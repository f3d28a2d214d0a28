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
// The runtime has no terminal; its transcript leaves through
// ReadEnvelopeAsync.
//
// The runtime itself only composes its parts and answers its interfaces;
// each part has one job: the transcript queue, the handshake, the turn
// worker, the notification intake, the interaction router, the reviewer
// reap, the descendant tracker, the incarnation wiring and the reconnector.
// They share the runtime's state (acp_runtime_state.h).
//
// Loop-only: every member runs on the executor given to Create, so the state
// needs no locks. Deadlines and back-off run on the injected clock (the
// reconnect support's clock for reconnect waits).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/bounded_channel.h"
#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/base/error.h"
#include "core/contracts/acp_records.h"
#include "core/process/reap_verdict_gate.h"
#include "daemon/acp/acp_child_process.h"
#include "daemon/acp/acp_connection.h"
#include "daemon/acp/acp_event_translator.h"
#include "daemon/acp/acp_vendor_descriptors.h"
#include "daemon/acp/runtime/acp_descendant_tracker.h"
#include "daemon/acp/runtime/acp_hosted_runtime_options.h"
#include "daemon/acp/runtime/acp_incarnation_wiring.h"
#include "daemon/acp/runtime/acp_interaction_router.h"
#include "daemon/acp/runtime/acp_notification_intake.h"
#include "daemon/acp/runtime/acp_reconnector.h"
#include "daemon/acp/runtime/acp_reviewer_reap.h"
#include "daemon/acp/runtime/acp_runtime_state.h"
#include "daemon/acp/runtime/acp_session_handshake.h"
#include "daemon/acp/runtime/acp_transcript_queue.h"
#include "daemon/acp/runtime/acp_turn_worker.h"
#include "daemon/runtimes/hosted_agent_runtime.h"

namespace drav {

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

// What the runtime counted, for the factory, status and tests.
struct AcpRuntimeCounters {
  // The number of the installed child, from 1.
  int64_t incarnation = 0;
  int32_t resume_count = 0;
  // Envelopes whose texts went as the capture-loss marker for want of room.
  int64_t capped_envelopes = 0;
  int64_t dropped_turns = 0;
  int64_t suppressed_replay_updates = 0;
  bool operator==(const AcpRuntimeCounters&) const = default;
};

class AcpHostedRuntime final : public IHostedAgentRuntime,
                               public IAcpTranscriptSource,
                               public IAcpReadPacer,
                               public std::enable_shared_from_this<AcpHostedRuntime> {
 public:
  // Failure codes of StartAsync (besides "cancelled" and what escapes the
  // model stage unchanged). The message of each is the full text.
  static constexpr std::string_view kStageTimeoutCode = AcpSessionHandshake::kStageTimeoutCode;
  static constexpr std::string_view kProtocolVersionCode = AcpSessionHandshake::kProtocolVersionCode;
  // The replaced failure's code is kept in `subject`.
  static constexpr std::string_view kHandshakeFailedCode = AcpSessionHandshake::kHandshakeFailedCode;

  static constexpr std::chrono::seconds kStageDeadline = AcpSessionHandshake::kStageDeadline;
  static constexpr std::chrono::seconds kGracefulStopWait{1};
  static constexpr std::chrono::seconds kTurnSilenceNotice = AcpTurnWorker::kTurnSilenceNotice;
  static constexpr std::chrono::seconds kReviewerReapGrace{2};
  static constexpr std::chrono::seconds kReapWaitAtDisposal{5};
  static constexpr std::chrono::seconds kChildExitWaitBeforeCleanup{5};
  static constexpr size_t kForwardedDetailLength = 500;
  static constexpr size_t kEnvelopeBytesBeforePause = AcpTranscriptQueue::kEnvelopeBytesBeforePause;
  static constexpr size_t kMaxEnvelopeBytes = AcpTranscriptQueue::kMaxEnvelopeBytes;
  static constexpr std::chrono::seconds kEnvelopeReaderStallLimit = AcpTranscriptQueue::kEnvelopeReaderStallLimit;

  using Phase = AcpRuntimePhase;

  // Takes the first incarnation: the started child and the connection on its
  // streams (whose read loop StartAsync starts). Starts watching the child's
  // exit at once.
  static Shared<AcpHostedRuntime> Create(boost::asio::any_io_executor executor, std::unique_ptr<AcpChildProcess> child,
                                         std::unique_ptr<AcpConnection> connection,
                                         const AcpVendorDescriptor& descriptor, AcpHostedRuntimeOptions options,
                                         const Clock& clock);

  // Only Create holds the key, so a runtime is never made without its first
  // incarnation.
  class CreateKey {
    friend class AcpHostedRuntime;
    CreateKey() = default;
  };
  AcpHostedRuntime(CreateKey key, boost::asio::any_io_executor executor, const AcpVendorDescriptor& descriptor,
                   AcpHostedRuntimeOptions options, const Clock& clock);

  AcpHostedRuntime(const AcpHostedRuntime&) = delete;
  ~AcpHostedRuntime() override;

  // Once. Completes when the session is ready and the first prompt (if any)
  // was queued. The child is not released on failure: the caller disposes.
  boost::asio::awaitable<Result<void>> StartAsync(AcpStartRequest request, CancelToken cancel);

  // IHostedAgentRuntime
  std::string Vendor() const override { return state_.vendor; }
  int Pid() const override;
  bool HasExited() const override;
  std::optional<int> ExitCode() const override;
  std::optional<TerminationVerdict> ReadTerminationVerdict() const override;
  // Ends when the child's end is final (no reconnect follows).
  boost::asio::awaitable<void> WaitForEndAsync(CancelToken cancel) override;
  boost::asio::awaitable<Result<void>> SendUserInputAsync(std::string text) override;
  boost::asio::awaitable<Result<void>> SendUserInputAndWaitForWriteAsync(std::string text) override;
  boost::asio::awaitable<InputAdmissionResult> SendDispatchedInputAsync(std::string text,
                                                                        json::Guid dispatch_id) override;
  boost::asio::awaitable<void> WaitForTurnIdleAsync(CancelToken cancel) override;
  boost::asio::awaitable<Result<void>> SendSpecialKeyAsync(std::string key) override;
  void OnCommandsAvailable(Shared<IHostedAgentCommandsListener> listener) override;
  boost::asio::awaitable<void> RequestGracefulStopAsync() override;
  boost::asio::awaitable<void> WaitForExitAsync(std::optional<std::chrono::nanoseconds> limit) override;
  boost::asio::awaitable<void> TerminateAsync(std::optional<std::chrono::nanoseconds> grace) override;
  boost::asio::awaitable<void> DisposeAsync() override;

  // IAcpTranscriptSource
  std::optional<std::string> AcpSessionId() const override { return state_.session.session_id; }
  std::optional<std::string> Cwd() const override { return state_.session.cwd; }
  std::optional<std::string> ResolvedModel() const override { return state_.session.resolved_model; }
  bool Reopened() const override { return state_.session.reopened; }
  boost::asio::awaitable<std::optional<AcpEventEnvelope>> ReadEnvelopeAsync(CancelToken cancel) override;
  // The oldest queued envelope without waiting (on the runtime's loop, as
  // every reader is).
  std::optional<AcpEventEnvelope> TryReadEnvelope() override;
  // Opens the first turn of a reopened session and arms the first-output
  // watchdog; nothing without such a gate, and only the first call acts.
  void ReleaseFirstTurn() override { turns_.ReleaseFirstTurn(); }

  // IAcpReadPacer: holds the read loop while the envelope queue is past
  // its pause bound and the forwarder takes from it.
  boost::asio::awaitable<void> BeforeNextLineAsync(CancelToken cancel) override;

  // For the factory: the verdict of a reap, read to reclassify a failed
  // launch; for the status send: a non-failure status starts under the gate.
  ReapVerdictGate& ReapGate() { return reap_.Gate(); }
  // Reaps an unattended reviewer: only the first cause acts.
  AcpReviewerReap& Reaper() { return reap_; }

  // Observations, for the factory, status and tests.
  Phase CurrentPhase() const { return state_.phase; }
  AcpRuntimeCounters Counters() const;
  const std::vector<AcpSessionModel>& ReportedModels() const { return state_.session.reported_models; }
  // The reduced updates of the agent's own session (2000, oldest dropped).
  BoundedChannel<AcpSessionUpdate>& Updates() { return state_.updates; }
  // Completes once the session ended for good.
  Completion<Done> Exited() const { return state_.exited; }

 private:
  class IncarnationHandler;
  // The steps of the disposal: the runtime's tasks, then the child's end.
  boost::asio::awaitable<void> StopTasksAsync(const std::shared_ptr<AcpIncarnation>& installed);
  boost::asio::awaitable<void> EndChildAsync(const std::shared_ptr<AcpIncarnation>& installed);
  // The runtime's side of each child's conversation.
  class ConversationSide final : public IAcpConversationSide {
   public:
    explicit ConversationSide(AcpHostedRuntime& runtime) : runtime_(runtime) {}
    std::shared_ptr<IAcpConversationHandler> HandlerFor(const std::shared_ptr<AcpIncarnation>& incarnation) override;
    std::weak_ptr<IAcpReadPacer> ReadPacer() override { return runtime_.weak_from_this(); }

   private:
    AcpHostedRuntime& runtime_;
  };

  AcpRuntimeState state_;
  AcpTranscriptQueue transcript_{state_};
  AcpReviewerReap reap_{state_};
  AcpInteractionRouter router_{state_, reap_};
  AcpNotificationIntake intake_{state_, transcript_, router_, reap_};
  AcpTurnWorker turns_{state_, transcript_, router_, intake_.Aggregator(), reap_};
  AcpSessionHandshake handshake_{state_};
  AcpDescendantTracker tracker_{state_};
  ConversationSide side_{*this};
  AcpIncarnationWiring wiring_{state_, side_};
  AcpReconnector reconnector_{state_, tracker_, wiring_, router_, turns_, transcript_};
  bool disposed_ = false;
  bool start_called_ = false;
};

}  // namespace drav
