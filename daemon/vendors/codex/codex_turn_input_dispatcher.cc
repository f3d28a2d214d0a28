#include "daemon/vendors/codex/codex_turn_input_dispatcher.h"

#include <exception>
#include <utility>

#include "daemon/vendors/codex/codex_rpc_error.h"

namespace drav {
namespace {

constexpr LogMessage kLogDispatchLoopFaulted{119479650, LogLevel::kError, "",
                                             "codex app-server: input dispatch loop faulted unexpectedly. {Error}"};
constexpr LogMessage kLogDispatchSteerMissed{
    463416319, LogLevel::kDebug, "", "codex app-server: steer missed turn {TurnId}; retrying the input as turn/start."};
constexpr LogMessage kLogDispatchInFlightThrew{1422085576, LogLevel::kError, "",
                                               "codex app-server: turn-in-flight callback threw. {Error}"};

constexpr std::string_view kDispatchTornDownInput = "Codex dispatcher is torn down; this input was not queued.";
constexpr std::string_view kDispatchTornDownCompaction =
    "Codex dispatcher is torn down; this compaction was not queued.";
constexpr std::string_view kDispatchNoCompactionSender = "This dispatcher was built without a compaction sender.";
constexpr std::string_view kTurnInProgress = "inProgress";

// The input's own token linked with the runtime's lifetime: the lifetime
// alone when the input's token can never be cancelled.
class CodexLinkedInputToken {
 public:
  CodexLinkedInputToken(const CancelToken& lifetime, const CancelToken& input)
      : source_(CancelSource::LinkedTo(lifetime)) {
    if (input.CanBeCancelled()) {
      CancelSource source = source_;
      registration_ = input.OnCancel([source] { source.Cancel(); });
    }
  }
  CancelToken Token() const { return source_.Token(); }

 private:
  CancelSource source_;
  CancelRegistration registration_;
};

}  // namespace

CodexTurnInputDispatcher::CodexTurnInputDispatcher(boost::asio::any_io_executor executor, ICodexTurnRequests& turns,
                                                   ICodexCompactionRequests& compaction, IAcpActivity& activity,
                                                   Logger logger, CancelToken lifetime, bool start_sealed)
    : executor_(executor),
      turns_(turns),
      compaction_(compaction),
      activity_(activity),
      logger_(std::move(logger)),
      lifetime_(std::move(lifetime)),
      sealed_(start_sealed),
      tasks_(executor) {}

Result<Completion<Done>> CodexTurnInputDispatcher::Enqueue(std::string text, CancelToken cancel) {
  if (torn_down_) return Error::Make(ErrorReason::kInvalidOperation, std::string(kDispatchTornDownInput));
  auto item = std::make_shared<InputItem>(executor_);
  item->text = std::move(text);
  item->cancel = std::move(cancel);
  queue_.push_back(item);
  PumpDispatch();
  return item->accepted;
}

Result<CodexTurnInputDispatcher::CompactionTasks> CodexTurnInputDispatcher::EnqueueCompaction() {
  if (!compaction_.CanCompact()) {
    return Error::Make(ErrorReason::kInvalidOperation, std::string(kDispatchNoCompactionSender));
  }
  if (torn_down_) return Error::Make(ErrorReason::kInvalidOperation, std::string(kDispatchTornDownCompaction));
  auto item = std::make_shared<InputItem>(executor_);
  item->finished.emplace(executor_);
  queue_.push_back(item);
  PumpDispatch();
  return CompactionTasks{item->accepted, *item->finished};
}

bool CodexTurnInputDispatcher::Settled() const {
  return turn_phase_ == TurnPhase::kNone && dispatch_phase_ == DispatchPhase::kIdle && queue_.empty();
}

bool CodexTurnInputDispatcher::InFlight() const {
  return turn_phase_ != TurnPhase::kNone || dispatch_phase_ == DispatchPhase::kStarting ||
         dispatch_phase_ == DispatchPhase::kCompacting;
}

std::optional<std::string> CodexTurnInputDispatcher::CurrentTurnId() const {
  if (turn_phase_ == TurnPhase::kNone) return std::nullopt;
  return current_turn_id_;
}

void CodexTurnInputDispatcher::PumpDispatch() {
  if (loop_running_) return;
  loop_running_ = true;
  tasks_.Spawn("codex input dispatch", DispatchLoopAsync());
}

boost::asio::awaitable<void> CodexTurnInputDispatcher::DispatchLoopAsync() {
  try {
    for (;;) {
      if (sealed_ || dispatch_phase_ != DispatchPhase::kIdle || queue_.empty() ||
          turn_phase_ == TurnPhase::kCompacting) {
        break;
      }
      Item head = queue_.front();
      if (!head->finished) {
        if (turn_phase_ == TurnPhase::kRunning && current_turn_id_) {
          dispatch_phase_ = DispatchPhase::kSteering;
          std::string target = *current_turn_id_;
          SignalTransitions();
          co_await DispatchSteerAsync(std::move(head), std::move(target));
        } else {
          dispatch_phase_ = DispatchPhase::kStarting;
          pending_completed_turn_id_.reset();
          SignalTransitions();
          co_await DispatchStartAsync(std::move(head));
        }
      } else {
        // A compaction waits for the running turn to end.
        if (turn_phase_ == TurnPhase::kRunning) break;
        dispatch_phase_ = DispatchPhase::kCompacting;
        compaction_turn_id_.reset();
        compaction_done_ = false;
        SignalTransitions();
        co_await DispatchCompactAsync(std::move(head));
      }
    }
  } catch (const std::exception& failure) {
    logger_.Log(kLogDispatchLoopFaulted, failure.what());
  }
  loop_running_ = false;
}

boost::asio::awaitable<void> CodexTurnInputDispatcher::DispatchStartAsync(Item item) {
  CodexLinkedInputToken token(lifetime_, item->cancel);
  Result<CodexTurnStart> answer = co_await turns_.StartTurnAsync(item->text, token.Token());
  if (!answer) {
    FailHead(item, answer.error());
    SignalTransitions();
    co_return;
  }
  if (!torn_down_) {
    dispatch_phase_ = DispatchPhase::kIdle;
    // A completion that overtook the answer ended the turn already.
    const bool finished =
        (answer->status && *answer->status != kTurnInProgress) || pending_completed_turn_id_ == answer->turn_id;
    pending_completed_turn_id_.reset();
    if (finished) {
      turn_phase_ = TurnPhase::kNone;
      current_turn_id_.reset();
    } else {
      turn_phase_ = TurnPhase::kRunning;
      current_turn_id_ = answer->turn_id;
    }
    RemoveHead(item);
  }
  item->accepted.TrySet(Done{});
  SignalTransitions();
}

boost::asio::awaitable<void> CodexTurnInputDispatcher::DispatchSteerAsync(Item item, std::string turn_id) {
  CodexLinkedInputToken token(lifetime_, item->cancel);
  Result<void> sent = co_await turns_.SteerTurnAsync(turn_id, item->text, token.Token());
  if (sent) {
    if (!torn_down_) {
      dispatch_phase_ = DispatchPhase::kIdle;
      RemoveHead(item);
    }
    item->accepted.TrySet(Done{});
    SignalTransitions();
    co_return;
  }
  if (CodexRpcError::CodeOf(sent.error()) == CodexRpcError::kInvalidRequest && !item->retried_as_start) {
    if (!torn_down_) {
      item->retried_as_start = true;
      dispatch_phase_ = DispatchPhase::kIdle;
      if (current_turn_id_ == turn_id) {
        turn_phase_ = TurnPhase::kNone;
        current_turn_id_.reset();
      }
      logger_.Log(kLogDispatchSteerMissed, turn_id);
    }
    SignalTransitions();
    co_return;
  }
  FailHead(item, sent.error());
  SignalTransitions();
}

boost::asio::awaitable<void> CodexTurnInputDispatcher::DispatchCompactAsync(Item item) {
  Result<void> sent = co_await compaction_.CompactThreadAsync(lifetime_);
  if (!sent) {
    compaction_turn_id_.reset();
    compaction_done_ = false;
    FailHead(item, sent.error());
    item->finished->TrySet(Done{});
    SignalTransitions();
    co_return;
  }
  bool done = false;
  if (!torn_down_) {
    dispatch_phase_ = DispatchPhase::kIdle;
    done = compaction_done_;
    if (done) {
      turn_phase_ = TurnPhase::kNone;
      current_turn_id_.reset();
    } else {
      turn_phase_ = TurnPhase::kCompacting;
      current_turn_id_ = compaction_turn_id_;
      compaction_waiter_ = item;
    }
    compaction_turn_id_.reset();
    compaction_done_ = false;
    RemoveHead(item);
  }
  item->accepted.TrySet(Done{});
  if (done) item->finished->TrySet(Done{});
  SignalTransitions();
}

void CodexTurnInputDispatcher::RemoveHead(const Item& item) {
  if (!queue_.empty() && queue_.front() == item) queue_.pop_front();
}

void CodexTurnInputDispatcher::FailHead(const Item& item, Error failure) {
  dispatch_phase_ = DispatchPhase::kIdle;
  RemoveHead(item);
  item->accepted.TrySet(std::move(failure));
}

bool CodexTurnInputDispatcher::OnTurnStarted(const std::optional<std::string>& turn_id) {
  if (!turn_id) return false;
  if (dispatch_phase_ == DispatchPhase::kCompacting && !compaction_turn_id_) {
    compaction_turn_id_ = turn_id;
    return true;
  }
  if (turn_phase_ == TurnPhase::kCompacting && !current_turn_id_) {
    current_turn_id_ = turn_id;
    return true;
  }
  // A turn the dispatcher started learns its id from the "turn/start" answer.
  return false;
}

void CodexTurnInputDispatcher::OnTurnCompleted(const std::optional<std::string>& turn_id) {
  if (dispatch_phase_ == DispatchPhase::kCompacting) {
    if (!turn_id || !compaction_turn_id_ || *turn_id == *compaction_turn_id_) compaction_done_ = true;
    return;
  }
  if (dispatch_phase_ == DispatchPhase::kStarting && !current_turn_id_) {
    if (turn_id) pending_completed_turn_id_ = turn_id;
    return;
  }
  if (turn_id && current_turn_id_ && *turn_id != *current_turn_id_) return;
  Item waiter;
  if (turn_phase_ == TurnPhase::kCompacting) waiter = std::exchange(compaction_waiter_, nullptr);
  turn_phase_ = TurnPhase::kNone;
  current_turn_id_.reset();
  if (waiter) waiter->finished->TrySet(Done{});
  SignalTransitions();
  PumpDispatch();
}

void CodexTurnInputDispatcher::SignalTransitions() {
  const bool in_flight = InFlight();
  const bool changed = in_flight != last_in_flight_;
  last_in_flight_ = in_flight;
  std::vector<Completion<Done>> settled;
  if (Settled()) settled.swap(waiters_);
  if (changed) {
    try {
      activity_.SetTurnInFlight(in_flight);
    } catch (const std::exception& failure) {
      logger_.Log(kLogDispatchInFlightThrew, failure.what());
    }
  }
  for (const Completion<Done>& waiter : settled) waiter.TrySet(Done{});
}

boost::asio::awaitable<bool> CodexTurnInputDispatcher::WaitForSettledAsync(CancelToken cancel) {
  if (Settled()) co_return true;
  Completion<Done> waiter(executor_);
  waiters_.push_back(waiter);
  Result<Done> settled = co_await waiter.Wait(cancel);
  co_return settled.has_value();
}

void CodexTurnInputDispatcher::Unseal() {
  sealed_ = false;
  PumpDispatch();
}

void CodexTurnInputDispatcher::FaultAll(Error failure) {
  torn_down_ = true;
  std::deque<Item> taken;
  taken.swap(queue_);
  if (compaction_waiter_) taken.push_back(std::exchange(compaction_waiter_, nullptr));
  dispatch_phase_ = DispatchPhase::kIdle;
  turn_phase_ = TurnPhase::kNone;
  current_turn_id_.reset();
  for (const Item& item : taken) {
    item->accepted.TrySet(failure);
    if (item->finished) item->finished->TrySet(Done{});
  }
  SignalTransitions();
}

boost::asio::awaitable<void> CodexTurnInputDispatcher::StopAsync() { co_await tasks_.Stop(); }

}  // namespace drav
