#pragma once

// The hosted runtime of the vendor "antigravity": one `agy` child per turn.
// Every input becomes a pending turn; one worker takes them one at a time,
// starts a child for each, folds its event stream into transcript
// envelopes, and ends, reaps and disposes the child before the next. The
// conversation is carried across turns by the id the first "init" reports;
// the barrier that the factory awaits completes with it. There is no
// terminal output and no graceful stop between turns.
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
#include "daemon/acp/acp_reconnect_support.h"
#include "daemon/acp/runtime/acp_activity.h"
#include "daemon/acp/runtime/transcript_envelope_output.h"
#include "daemon/runtimes/hosted_agent_runtime.h"
#include "daemon/runtimes/pid_recorded_runtime.h"
#include "daemon/vendors/antigravity/agy_turn_process.h"
#include "daemon/vendors/antigravity/antigravity_ndjson.h"
#include "daemon/vendors/antigravity/antigravity_turn_queue.h"

namespace drav {

class TranscriptJournal;

// Starts the child of one turn: the prompt, the conversation id the runtime
// holds (none before the first "init" of a new agent).
class IAgyTurnSpawner {
 public:
  virtual ~IAgyTurnSpawner() = default;
  virtual boost::asio::awaitable<Result<std::shared_ptr<IAgyTurnProcess>>> SpawnAsync(
      std::string prompt, std::optional<std::string> conversation_id, CancelToken cancel) = 0;
};

// Called by disposal once every turn child's exit was confirmed (the
// factory's removes the launch home).
class IAgyRuntimeDisposal {
 public:
  virtual ~IAgyRuntimeDisposal() = default;
  virtual void Disposed() = 0;
};

struct AntigravityRuntimeSetup {
  static constexpr std::chrono::seconds kLaunchDeadline{120};
  static constexpr std::chrono::seconds kTurnDeadline{600};

  std::string agent_id;
  std::optional<std::string> model;
  std::string cwd;
  std::optional<std::chrono::nanoseconds> launch_deadline = kLaunchDeadline;
  std::optional<std::chrono::nanoseconds> turn_deadline = kTurnDeadline;
  size_t envelope_capacity = TranscriptEnvelopeOutput::kDefaultCapacity;
  size_t pending_capacity = AntigravityTurnQueue::kDefaultCapacity;
  std::shared_ptr<TranscriptJournal> journal;
  // The conversation an agent resumes; none for a new one.
  std::optional<std::string> resume_session_id;
};

class AntigravityHostedAgentRuntime final : public IHostedAgentRuntime,
                                            public IAcpTranscriptSource,
                                            public IPidRecordedRuntime {
 public:
  enum class State { kStarting = 0, kInTurn = 1, kIdle = 2, kTerminal = 3 };

  static constexpr std::chrono::seconds kChildExitWait{5};
  static constexpr std::chrono::seconds kReapWait{2};
  static constexpr std::chrono::seconds kDisposeBudget{5};

  AntigravityHostedAgentRuntime(boost::asio::any_io_executor executor, Shared<IAgyTurnSpawner> spawner, Logger logger,
                                const Clock& clock, Shared<IAcpActivity> activity, Shared<IAgyRuntimeDisposal> disposal,
                                AntigravityRuntimeSetup setup);
  AntigravityHostedAgentRuntime(const AntigravityHostedAgentRuntime&) = delete;
  AntigravityHostedAgentRuntime& operator=(const AntigravityHostedAgentRuntime&) = delete;
  ~AntigravityHostedAgentRuntime() override;

  // Queues a turn; see AntigravityTurnQueue::Enqueue.
  Result<InputWrite> EnqueueTurn(std::string text, bool wait_for_write, std::optional<json::Guid> dispatch_id);
  // Completes with the first conversation id; faults when a turn ends with
  // a result but no id, or the runtime ends first.
  Completion<Done> ConversationIdBarrier() const { return barrier_; }
  State CurrentState() const { return state_; }

  // IPidRecordedRuntime: from now on each turn records its child's pid,
  // and clears the record once the child's exit is confirmed.
  void AssignPidRecord(Shared<IAcpPidRecord> record) override { pid_record_ = record; }

  // IHostedAgentRuntime
  std::string Vendor() const override { return "antigravity"; }
  int Pid() const override { return current_ ? current_->Pid() : 0; }
  bool HasExited() const override;
  std::optional<int> ExitCode() const override;
  boost::asio::awaitable<void> WaitForEndAsync(CancelToken cancel) override;
  boost::asio::awaitable<Result<void>> SendUserInputAsync(std::string text) override;
  boost::asio::awaitable<Result<void>> SendUserInputAndWaitForWriteAsync(std::string text) override;
  boost::asio::awaitable<InputAdmissionResult> SendDispatchedInputAsync(std::string text,
                                                                        json::Guid dispatch_id) override;
  boost::asio::awaitable<void> WaitForTurnIdleAsync(CancelToken cancel) override;
  boost::asio::awaitable<Result<void>> SendSpecialKeyAsync(std::string key) override;
  boost::asio::awaitable<void> RequestGracefulStopAsync() override;
  boost::asio::awaitable<void> WaitForExitAsync(std::optional<std::chrono::nanoseconds> limit) override;
  boost::asio::awaitable<void> TerminateAsync(std::optional<std::chrono::nanoseconds> wait) override;
  boost::asio::awaitable<void> DisposeAsync() override;

  // IAcpTranscriptSource
  std::optional<std::string> AcpSessionId() const override { return conversation_id_.value_or(""); }
  std::optional<std::string> Cwd() const override { return cwd_; }
  std::optional<std::string> ResolvedModel() const override { return setup_.model; }
  bool Reopened() const override { return false; }
  boost::asio::awaitable<std::optional<AcpEventEnvelope>> ReadEnvelopeAsync(CancelToken cancel) override {
    co_return co_await output_.ReadAsync(cancel);
  }
  std::optional<AcpEventEnvelope> TryReadEnvelope() override { return output_.TryRead(); }

 private:
  boost::asio::awaitable<void> RunWorkerAsync();
  boost::asio::awaitable<void> TakeTurnAsync(PendingTurn turn, bool first_turn, CancelToken token);
  boost::asio::awaitable<std::shared_ptr<IAgyTurnProcess>> SpawnTurnProcessAsync(const PendingTurn& turn,
                                                                                 bool first_turn, CancelToken token);
  boost::asio::awaitable<void> ProcessTurnAsync(const PendingTurn& turn, bool first_turn, CancelToken token);
  // How the reading of one child's output ended.
  enum class ReadEnd { kOutputEnded, kMismatch };
  struct TurnOutcome {
    bool result_seen = false;
    std::optional<std::string> status;
  };
  boost::asio::awaitable<ReadEnd> ReadTurnAsync(IAgyTurnProcess& child, CancelToken token, TurnOutcome& outcome);
  boost::asio::awaitable<void> ReapAsync(IAgyTurnProcess& child);
  bool HandleInit(const AntigravityEvent& event);
  bool EnterTerminal(int exit_code);
  void FaultBarrierIfUnresolved(std::string message);

  const boost::asio::any_io_executor executor_;
  Shared<IAgyTurnSpawner> spawner_;
  const Logger logger_;
  const Clock& clock_;
  Shared<IAcpActivity> activity_;
  Shared<IAgyRuntimeDisposal> disposal_;
  const AntigravityRuntimeSetup setup_;

  State state_ = State::kStarting;
  std::optional<int> exit_code_;
  Event exited_;
  Completion<Done> barrier_;
  std::optional<std::string> conversation_id_;
  std::string cwd_;
  CancelSource lifetime_;
  Event turn_idle_;
  // Optional: none between turns, while no turn's child is being read.
  std::shared_ptr<IAgyTurnProcess> current_;
  // None until the launch wrote the agent's record.
  std::shared_ptr<IAcpPidRecord> pid_record_;
  TranscriptEnvelopeOutput output_;
  AntigravityTurnQueue queue_;
  bool last_turn_exit_confirmed_ = true;
  bool session_started_emitted_ = false;
  bool disposed_ = false;
  Event worker_done_;
  // Last: its tasks use the members above.
  TaskScope tasks_;
};

}  // namespace drav
