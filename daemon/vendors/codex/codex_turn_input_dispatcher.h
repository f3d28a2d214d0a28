#pragma once

// Sends the inputs of one Codex app-server thread in order, each with the
// request that fits the moment: "turn/start" while no turn runs,
// "turn/steer" into the running turn while one does, and the thread's
// compaction only once no turn runs (inputs queued behind a compaction wait
// for it). Which turn runs is learnt from the "turn/start" answers and from
// the turn notifications the runtime reports (OnTurnStarted,
// OnTurnCompleted).
//
// One dispatch loop at a time sends the head of the queue; a failed send
// fails that input only. A steer that missed its turn (-32600) is resent
// once as "turn/start". FaultAll tears the dispatcher down for good: queued
// inputs fail with its failure, later queuing is refused.
//
// Loop-only. Call StopAsync before destroying it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/cancellation.h"
#include "core/async/completion.h"
#include "core/async/spawn.h"
#include "core/base/error.h"
#include "core/logging/log.h"
#include "daemon/acp/runtime/acp_activity.h"

namespace drav {

// The answer to "turn/start": the new turn's id and, when Codex sent one,
// its status ("inProgress" while it runs).
struct CodexTurnStart {
  std::string turn_id;
  std::optional<std::string> status;
  bool operator==(const CodexTurnStart&) const = default;
};

// The requests that carry inputs into the thread. A failure of the child's
// own is a CodexRpcError.
class ICodexTurnRequests {
 public:
  virtual ~ICodexTurnRequests() = default;
  virtual boost::asio::awaitable<Result<CodexTurnStart>> StartTurnAsync(std::string text, CancelToken cancel) = 0;
  virtual boost::asio::awaitable<Result<void>> SteerTurnAsync(std::string turn_id, std::string text,
                                                              CancelToken cancel) = 0;
};

// The thread's compaction request; answered once Codex accepted it (its turn
// runs on afterwards).
class ICodexCompactionRequests {
 public:
  virtual ~ICodexCompactionRequests() = default;
  virtual boost::asio::awaitable<Result<void>> CompactThreadAsync(CancelToken cancel) = 0;
  // An owner that cannot compact says so: EnqueueCompaction refuses.
  virtual bool CanCompact() const { return true; }
};

class CodexTurnInputDispatcher {
 public:
  // `activity` is told whenever the dispatcher goes in or out of flight (a
  // turn runs, a start or compaction is being sent). A dispatcher built
  // `start_sealed` sends nothing until Unseal. Every send observes
  // `lifetime`.
  CodexTurnInputDispatcher(boost::asio::any_io_executor executor, ICodexTurnRequests& turns,
                           ICodexCompactionRequests& compaction, IAcpActivity& activity, Logger logger,
                           CancelToken lifetime, bool start_sealed);
  CodexTurnInputDispatcher(const CodexTurnInputDispatcher&) = delete;
  CodexTurnInputDispatcher& operator=(const CodexTurnInputDispatcher&) = delete;

  // Queues `text`; the completion is set once Codex answered the request
  // that carries it (with that request's failure, or the cancellation of
  // `cancel` while it was being sent). Refused ("invalid_operation") after
  // FaultAll.
  Result<Completion<Done>> Enqueue(std::string text, CancelToken cancel = {});

  struct CompactionTasks {
    // Set when the compaction request was answered (or failed).
    Completion<Done> accepted;
    // Set when the compaction's turn completed, or at once when it failed
    // or the dispatcher was torn down.
    Completion<Done> finished;
  };
  // Refused ("invalid_operation") without a compaction sender and after
  // FaultAll.
  Result<CompactionTasks> EnqueueCompaction();

  // Every turn that starts; true when the dispatcher took its id.
  bool OnTurnStarted(const std::optional<std::string>& turn_id);
  // Every turn that completes.
  void OnTurnCompleted(const std::optional<std::string>& turn_id);

  // The running turn's id, none when no turn runs.
  std::optional<std::string> CurrentTurnId() const;
  bool InFlight() const;

  // Completes once no turn runs, nothing is being sent and nothing is
  // queued (at once when that is so already); false when `cancel` came
  // first.
  boost::asio::awaitable<bool> WaitForSettledAsync(CancelToken cancel = {});

  void Unseal();
  // Once: fails every queued input with `failure`, completes the finished
  // task of every compaction, releases the settled waiters.
  void FaultAll(Error failure);
  // Ends the dispatch loop (a send under way sees its cancellation).
  boost::asio::awaitable<void> StopAsync();

 private:
  enum class DispatchPhase { kIdle, kStarting, kSteering, kCompacting };
  enum class TurnPhase { kNone, kRunning, kCompacting };
  struct InputItem {
    explicit InputItem(const boost::asio::any_io_executor& executor) : accepted(executor) {}
    std::string text;
    Completion<Done> accepted;
    std::optional<Completion<Done>> finished;  // compactions only
    CancelToken cancel;
    bool retried_as_start = false;
  };
  using Item = std::shared_ptr<InputItem>;

  bool Settled() const;
  void PumpDispatch();
  boost::asio::awaitable<void> DispatchLoopAsync();
  boost::asio::awaitable<void> DispatchStartAsync(Item item);
  boost::asio::awaitable<void> DispatchSteerAsync(Item item, std::string turn_id);
  boost::asio::awaitable<void> DispatchCompactAsync(Item item);
  void RemoveHead(const Item& item);
  void FailHead(const Item& item, Error failure);
  void SignalTransitions();

  boost::asio::any_io_executor executor_;
  ICodexTurnRequests& turns_;
  ICodexCompactionRequests& compaction_;
  IAcpActivity& activity_;
  Logger logger_;
  CancelToken lifetime_;

  std::deque<Item> queue_;
  std::vector<Completion<Done>> waiters_;
  DispatchPhase dispatch_phase_ = DispatchPhase::kIdle;
  TurnPhase turn_phase_ = TurnPhase::kNone;
  std::optional<std::string> current_turn_id_;
  std::optional<std::string> pending_completed_turn_id_;
  std::optional<std::string> compaction_turn_id_;
  bool compaction_done_ = false;
  Item compaction_waiter_;
  bool loop_running_ = false;
  bool last_in_flight_ = false;
  bool torn_down_ = false;
  bool sealed_;
  // Last: its tasks use the members above.
  TaskScope tasks_;
};

}  // namespace drav
