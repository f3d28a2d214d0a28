#pragma once

// What happens when a child's transport ends. During a stop the end belongs
// to the stop; a session that may be reopened (the reconnect support is
// given, the agent can load sessions, reconnects are left) goes into the
// reconnecting phase, and the reconnect owner retires the dead child, spawns
// candidates with back-off, initializes each, reloads the session in place
// (its replay counted, not forwarded), reapplies the model, installs the
// first candidate that survives, waits for the interrupted turn to close and
// notes the restart. Any other end, or a reconnect that gives up, makes the
// session terminal: the child's tree is reaped and the runtime's streams
// complete.
//
// Relies on the reconnect support of the runtime's options (respawn, pid
// record, clock, windows), the descendant tracker, the incarnation wiring,
// the interaction router (whose waiting requests are declined), the turn
// worker (its prompt gate and queue) and the transcript queue. Loop-only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/event.h"
#include "core/base/error.h"
#include "daemon/acp/runtime/acp_descendant_tracker.h"
#include "daemon/acp/runtime/acp_incarnation_wiring.h"
#include "daemon/acp/runtime/acp_interaction_router.h"
#include "daemon/acp/runtime/acp_runtime_state.h"
#include "daemon/acp/runtime/acp_transcript_queue.h"
#include "daemon/acp/runtime/acp_turn_worker.h"

namespace drav {

class AcpReconnector {
 public:
  static constexpr std::chrono::seconds kOwnerWaitAtDisposal{3};

  AcpReconnector(AcpRuntimeState& state, AcpDescendantTracker& tracker, AcpIncarnationWiring& wiring,
                 AcpInteractionRouter& router, AcpTurnWorker& turns, AcpTranscriptQueue& transcript);

  // The transport of incarnation `number` ended.
  void TransportEnded(int64_t number);
  // Stops a reconnect under way; its owner makes the session terminal.
  void Cancel();
  // At disposal: waits a while for the owner to end.
  boost::asio::awaitable<void> WaitForOwnerAsync();
  int32_t ResumeCount() const { return resume_count_; }

 private:
  bool Eligible() const;
  void CompleteTerminal();
  boost::asio::awaitable<void> RunOwnerAsync(CancelToken cancel);
  // What one pass of the owner's loop leaves: another attempt, the end
  // (with its failure in `end`, if any), or a session reconnected.
  enum class OwnerPass { kAgain, kEnd, kReconnected };
  // Retires the installed child and waits out the attempt's backoff; false
  // (with the failure in `end`, if any) when no attempt follows.
  boost::asio::awaitable<bool> ReadyForAttemptAsync(size_t& attempt, std::optional<Error>& end, CancelToken cancel);
  // Spawns, initializes and commits a candidate.
  boost::asio::awaitable<OwnerPass> RunAttemptAsync(size_t attempt, std::shared_ptr<AcpIncarnation>& candidate,
                                                    bool& spawned_any, std::optional<Error>& end, CancelToken cancel);
  // Disposes of a candidate that failed or was declined.
  boost::asio::awaitable<OwnerPass> DropCandidateAsync(std::shared_ptr<AcpIncarnation>& candidate,
                                                       std::optional<Error>& end);
  // After a commit: the interrupted turn settles and the transcript reopens.
  boost::asio::awaitable<OwnerPass> AfterCommitAsync(std::optional<Error>& end, CancelToken cancel);
  boost::asio::awaitable<Result<void>> AttemptOnceAsync(std::shared_ptr<AcpIncarnation>& candidate, bool& spawned_any,
                                                        CancelToken cancel);
  boost::asio::awaitable<std::optional<Error>> SettleInterruptedTurnAsync(CancelToken cancel);
  boost::asio::awaitable<Result<bool>> RetireInstalledAsync();
  boost::asio::awaitable<Result<void>> InitializeCandidateAsync(const std::shared_ptr<AcpIncarnation>& candidate,
                                                                CancelToken cancel);
  boost::asio::awaitable<Result<void>> LoadSessionAsync(const std::shared_ptr<AcpIncarnation>& candidate,
                                                        CancelToken cancel);
  boost::asio::awaitable<Result<void>> ReapplyModelAsync(const std::shared_ptr<AcpIncarnation>& candidate,
                                                         CancelToken cancel);
  Result<bool> TryCommit(const std::shared_ptr<AcpIncarnation>& candidate);
  Result<bool> TryReopen();
  boost::asio::awaitable<bool> DisposeCandidateAsync(std::shared_ptr<AcpIncarnation> candidate, bool clear_pid_record);
  boost::asio::awaitable<void> TerminalizeAsync(std::string reason, std::shared_ptr<AcpIncarnation> candidate,
                                                bool clear_pid_record);
  Result<std::shared_ptr<AcpIncarnation>> SpawnCandidate();

  AcpRuntimeState& state_;
  AcpDescendantTracker& tracker_;
  AcpIncarnationWiring& wiring_;
  AcpInteractionRouter& router_;
  AcpTurnWorker& turns_;
  AcpTranscriptQueue& transcript_;

  int64_t crashed_marker_ = -1;
  int64_t chain_marker_ = -1;
  int32_t resume_count_ = 0;
  bool turn_in_flight_at_crash_ = false;
  std::optional<CancelSource> cancel_;
  std::shared_ptr<Event> owner_done_;
};

}  // namespace drav
