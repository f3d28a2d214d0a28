#pragma once

// The person's input as turns: each text is shown in the transcript when it
// is queued and sent as one session/prompt, one at a time (a bounded queue
// refuses input past kPendingTurnCapacity). A turn that meets a reconnect is
// held until the session is back, and fails only when the session ends for
// good. When a turn closes, the aggregator flushes, the turn's usage is
// emitted, and the notes the person needs (a prompt error, a refusal that
// left the turn silent) are written. A turn silent for kTurnSilenceNotice
// gets a note; a reopened session's first turn waits for ReleaseFirstTurn,
// and a reviewer with a first-output bound is reaped when nothing came in
// time.
//
// Relies on the runtime's state (the installed connection, the phase, the
// session), the transcript queue, the interaction router's count of refused
// permissions, the aggregator and the reviewer reap. Loop-only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/async_gate.h"
#include "core/async/bounded_channel.h"
#include "core/async/cancellation.h"
#include "core/async/completion.h"
#include "core/async/event.h"
#include "core/base/error.h"
#include "core/json/values.h"
#include "daemon/acp/runtime/acp_interaction_router.h"
#include "daemon/acp/runtime/acp_reviewer_reap.h"
#include "daemon/acp/runtime/acp_runtime_state.h"
#include "daemon/acp/runtime/acp_session_update_reduction.h"
#include "daemon/acp/runtime/acp_transcript_queue.h"

namespace drav {

class AcpTurnWorker {
 public:
  static constexpr std::chrono::seconds kTurnSilenceNotice{180};
  static constexpr std::chrono::seconds kTurnWorkerWaitAtDisposal{5};

  AcpTurnWorker(AcpRuntimeState& state, AcpTranscriptQueue& transcript, const AcpInteractionRouter& router,
                AcpUpdateAggregator& aggregator, AcpReviewerReap& reap);

  // Queues one turn. With `wait_for_write` the completion settles once the
  // prompt reached the child (or failed); a refusal comes back through it.
  Result<std::optional<Completion<Done>>> Enqueue(std::string text, bool wait_for_write,
                                                  std::optional<json::Guid> dispatch_id);
  void Start();
  boost::asio::awaitable<void> WaitForIdleAsync(CancelToken cancel);

  // A reopened session's first turn waits for ReleaseFirstTurn.
  void GateFirstTurn() { first_turn_gate_.emplace(state_.executor); }
  void ReleaseFirstTurn();
  void ArmFirstOutputWatchdog();

  // Whether a turn had been handed to the child when it crashed.
  bool InFlight() const { return in_flight_ != nullptr && in_flight_progress_ >= 1; }
  // Held by the turn being sent; a reconnect waits on it for the
  // interrupted turn to close.
  AsyncGate& PromptGate() { return prompt_gate_; }
  // No turn is queued any more.
  void Complete() { pending_.Complete(); }
  // At disposal: waits a while for the worker to end, then fails what is
  // still queued.
  boost::asio::awaitable<void> DrainAsync();
  int64_t DroppedTurns() const { return dropped_turns_; }

 private:
  struct PendingTurn {
    std::string text;
    // Completed once the prompt line reached the child; failed when the turn
    // cannot be delivered. None when the caller does not wait.
    std::optional<Completion<Done>> written;
  };
  using Turn = std::shared_ptr<PendingTurn>;

  static void Fail(const Turn& turn, std::string_view message);
  boost::asio::awaitable<void> RunAsync(CancelToken cancel);
  boost::asio::awaitable<void> ProcessAsync(Turn turn, CancelToken cancel);
  // The steps of one turn: the prompt's request, and what its answer settles.
  struct PromptOutcome;
  boost::asio::awaitable<Result<AcpReply>> SendPromptAsync(AcpConnection& connection, const Turn& turn,
                                                           CancelToken cancel);
  PromptOutcome SettleReply(const Turn& turn, const Result<AcpReply>& reply);
  boost::asio::awaitable<void> WatchSilenceAsync(Turn turn, CancelToken cancel);
  boost::asio::awaitable<void> WatchFirstOutputAsync(std::chrono::nanoseconds bound, std::string reason);

  AcpRuntimeState& state_;
  AcpTranscriptQueue& transcript_;
  const AcpInteractionRouter& router_;
  AcpUpdateAggregator& aggregator_;
  AcpReviewerReap& reap_;

  BoundedChannel<Turn> pending_;
  AsyncGate prompt_gate_;
  Turn in_flight_;
  int32_t in_flight_progress_ = 0;
  Turn held_;
  std::optional<Completion<Done>> first_turn_gate_;
  int64_t dropped_turns_ = 0;
  std::shared_ptr<Event> done_;
  bool watchdog_armed_ = false;
};

}  // namespace drav
