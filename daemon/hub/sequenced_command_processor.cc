#include "daemon/hub/sequenced_command_processor.h"


#include <exception>

#include <fmt/format.h>

#include "core/async/spawn.h"

namespace drav {

namespace asio = boost::asio;

namespace {

std::string_view KindName(UnsequencedKind kind) { return kind == UnsequencedKind::kLaunch ? "Launch" : "Stop"; }

}  // namespace

struct SequencedCommandProcessor::LaneItem {
  uint64_t id = 0;
  bool numbered = false;
  SequencedItem sequenced;
  CommandWork work;
  std::shared_ptr<Event> done;
  UnsequencedItem unsequenced;
  bool pending_stop = false;
  std::optional<std::string> active_launch_agent;
  std::optional<LaneSeat> seat;

  const std::string& AgentId() const { return numbered ? sequenced.agent_id : unsequenced.agent_id; }
};

namespace {

// The lane's messages.
constexpr LogMessage kLogStopProbeThrew{
    1006100, LogLevel::kDebug, "LogStopProbeThrew",
    "SequencedCommandProcessor: the stop-admission probe for {AgentId} threw — admitting the stop"};
constexpr LogMessage kLogUnknownStopTarget{
    1006101, LogLevel::kDebug, "LogUnknownStopTarget",
    "SequencedCommandProcessor: dropping an un-sequenced stop for unknown target {AgentId} (payload {PayloadKey}) — "
    "neither registered nor an in-flight launch"};
constexpr LogMessage kLogStopsSaturated{
    1006102, LogLevel::kError, "LogStopsSaturated",
    "SequencedCommandProcessor: queued un-sequenced stops crossed {Threshold} (depth {Depth}, high-water {HighWater}) "
    "— the execution lane is not draining (a launch parked on consent, or a long item) while agents churn. Stops are "
    "NOT dropped; this is a saturation signal."};
constexpr LogMessage kLogDiscardedAtShutdown{
    1006103, LogLevel::kInformation, "LogDiscardedAtShutdown",
    "SequencedCommandProcessor: discarding a queued un-sequenced {Kind} for agent {AgentId} at shutdown — daemon-wide "
    "teardown supersedes it"};
constexpr LogMessage kLogExecutionFaulted{1006104, LogLevel::kWarning, "LogExecutionFaulted",
                                          "SequencedCommandProcessor: execution faulted for seq {Seq} — "
                                          "internal_error\n{Error}"};
constexpr LogMessage kLogUnsequencedFaulted{
    1006105, LogLevel::kWarning, "LogUnsequencedFaulted",
    "SequencedCommandProcessor: un-sequenced {Kind} for agent {AgentId} faulted — the lane continues\n{Error}"};
constexpr LogMessage kLogLivenessReadThrew{
    1006106, LogLevel::kDebug, "LogLivenessReadThrew",
    "SequencedCommandProcessor: {What} freeze for seq {Seq}: liveness read threw — deferred for re-delivery"};
constexpr LogMessage kLogAckSendThrew{1006107, LogLevel::kDebug, "LogAckSendThrew",
                                      "SequencedCommandProcessor: {What} for seq {Seq} threw"};
constexpr LogMessage kLogRejectionSendThrew{1006108, LogLevel::kDebug, "LogRejectionSendThrew",
                                            "SequencedCommandProcessor: rejection for seq {Seq} threw"};

}  // namespace

SequencedCommandProcessor::SequencedCommandProcessor(asio::any_io_executor executor,
                                                     SequencedProcessorOptions options,
                                                     Shared<ICommandLanePeer> peer)
    : executor_(executor),
      options_(std::move(options)),
      peer_(std::move(peer)),
      clock_(options_.clock),
      logger_(LoggerFactory::Instance().CreateLogger("drav.Hub.SequencedCommandProcessor")),
      wake_(executor),
      ready_(executor),
      lane_done_(executor),
      beside_idle_(executor) {
  beside_idle_.Set();
}

SequencedCommandProcessor::~SequencedCommandProcessor() { disposal_.Cancel(); }

void SequencedCommandProcessor::Start() {
  if (started_) return;
  started_ = true;
  Spawn(executor_, "sequenced command lane", [](std::shared_ptr<SequencedCommandProcessor> self) -> asio::awaitable<void> {
    co_await self->RunLaneAsync();
  }(shared_from_this()));
}

void SequencedCommandProcessor::MarkReady() { ready_.Set(); }

CommandRejected SequencedCommandProcessor::Rejection(const SequencedItem& item, CommandRejectedReason reason) const {
  return CommandRejected{
      .epoch = item.epoch, .seq = item.seq, .command_id = item.command_id, .reason = reason, .agent_id = item.agent_id};
}

std::shared_ptr<Event> SequencedCommandProcessor::Submit(SequencedItem item, CommandWork work) {
  auto done = std::make_shared<Event>(executor_);
  Sends sends;
  if (item.epoch != options_.epoch) {
    sends.rejection = Rejection(item, CommandRejectedReason::kStaleEpoch);
    done->Set();
  } else if (auto found = table_.find(item.seq); found != table_.end()) {
    HandleDuplicate(item, found->second, sends);
    done->Set();
  } else if (item.seq != highest_accepted_ + 1) {
    sends.rejection = Rejection(item, CommandRejectedReason::kWrongNext);
    done->Set();
  } else if (table_.size() >= options_.capacity) {
    sends.rejection = Rejection(item, CommandRejectedReason::kBackpressure);
    done->Set();
  } else {
    highest_accepted_ = item.seq;
    table_[item.seq] = Entry{.command_id = item.command_id, .agent_id = item.agent_id};
    auto lane_item = std::make_shared<LaneItem>();
    lane_item->id = ++next_item_id_;
    lane_item->numbered = true;
    lane_item->sequenced = item;
    lane_item->work = std::move(work);
    lane_item->done = done;
    lane_item->seat = item.seat;
    if (item.kind == UnsequencedKind::kLaunch) lane_item->active_launch_agent = item.agent_id;
    if (Enqueue(lane_item)) {
      if (item.kind == UnsequencedKind::kLaunch) {
        ++active_launches_[item.agent_id];
        ForgetPendingStops(item.agent_id);
      }
    } else {
      SynthesizeError(item, sends);
      done->Set();
    }
  }
  Send(std::move(sends));
  return done;
}

void SequencedCommandProcessor::HandleDuplicate(const SequencedItem& item, const Entry& entry, Sends& sends) {
  if (entry.command_id != item.command_id) {
    sends.rejection = Rejection(item, CommandRejectedReason::kDuplicateCollision);
  } else if (entry.outcome) {
    sends.settled_seq = item.seq;
  } else {
    sends.accepted_ack = CommandAck{
        .epoch = options_.epoch, .seq = item.seq, .command_id = item.command_id, .state = CommandAckState::kAccepted};
  }
}

void SequencedCommandProcessor::SynthesizeError(const SequencedItem& item, Sends& sends) {
  if (item.seq > highest_accepted_) highest_accepted_ = item.seq;
  Entry& entry = table_[item.seq];
  entry.command_id = item.command_id;
  entry.agent_id = item.agent_id;
  entry.outcome = CommandOutcome{.kind = CommandOutcomeKind::kInternalError, .agent_id = item.agent_id};
  AdvanceWatermark();
  sends.rejection = Rejection(item, CommandRejectedReason::kInternalError);
}

void SequencedCommandProcessor::AdvanceWatermark() {
  for (;;) {
    auto next = table_.find(last_processed_ + 1);
    if (next == table_.end() || !next->second.outcome) return;
    ++last_processed_;
  }
}

void SequencedCommandProcessor::ForgetPendingStops(const std::string& agent_id) {
  std::erase_if(pending_stops_, [&](const auto& pending) { return pending.first.first == agent_id; });
}

bool SequencedCommandProcessor::Enqueue(std::shared_ptr<LaneItem> item) {
  if (stopping_) return false;
  queue_.push_back(std::move(item));
  wake_.Set();
  return true;
}

UnsequencedSubmitResult SequencedCommandProcessor::SubmitUnsequenced(UnsequencedItem item) {
  if (stopping_) return UnsequencedSubmitResult::kClosed;
  auto lane_item = std::make_shared<LaneItem>();
  lane_item->id = ++next_item_id_;
  if (item.kind == UnsequencedKind::kStop) {
    if (!active_launches_.contains(item.agent_id)) {
      bool known = false;
      try {
        known = peer_->StopTargetKnown(item.agent_id);
      } catch (...) {
        known = true;
        logger_.Log(kLogStopProbeThrew, item.agent_id);
      }
      if (!known) {
        logger_.Log(kLogUnknownStopTarget, item.agent_id, item.payload_key);
        return UnsequencedSubmitResult::kUnknownTarget;
      }
    }
    auto key = std::make_pair(item.agent_id, item.payload_key);
    if (pending_stops_.contains(key)) return UnsequencedSubmitResult::kCoalesced;
    lane_item->unsequenced = std::move(item);
    lane_item->pending_stop = true;
    const uint64_t id = lane_item->id;
    if (!Enqueue(lane_item)) return UnsequencedSubmitResult::kClosed;
    pending_stops_[key] = id;
    ++queued_stops_;
    queued_stops_high_water_ = std::max(queued_stops_high_water_, queued_stops_);
    MaybeAlarm();
    return UnsequencedSubmitResult::kQueued;
  }
  const std::string agent_id = item.agent_id;
  lane_item->seat = item.seat;
  lane_item->unsequenced = std::move(item);
  lane_item->active_launch_agent = agent_id;
  if (!Enqueue(lane_item)) return UnsequencedSubmitResult::kClosed;
  ++active_launches_[agent_id];
  ForgetPendingStops(agent_id);
  return UnsequencedSubmitResult::kQueued;
}

void SequencedCommandProcessor::MaybeAlarm() {
  if (queued_stops_ < kSaturationThreshold || !alarm_armed_) return;
  alarm_armed_ = false;
  const Clock::SteadyTime now = clock_.SteadyNow();
  if (alarm_fired_at_ && now - *alarm_fired_at_ < kSaturationQuietPeriod) return;
  alarm_fired_at_ = now;
  logger_.Log(kLogStopsSaturated, kSaturationThreshold, queued_stops_, queued_stops_high_water_);
}

void SequencedCommandProcessor::TakeOffQueue(LaneItem& item) {
  if (!item.pending_stop) return;
  item.pending_stop = false;
  auto key = std::make_pair(item.unsequenced.agent_id, item.unsequenced.payload_key);
  if (auto pending = pending_stops_.find(key); pending != pending_stops_.end() && pending->second == item.id) {
    pending_stops_.erase(pending);
  }
  --queued_stops_;
  if (queued_stops_ < kSaturationRearm) alarm_armed_ = true;
}

void SequencedCommandProcessor::Release(LaneItem& item) {
  if (!item.active_launch_agent) return;
  auto active = active_launches_.find(*item.active_launch_agent);
  if (active != active_launches_.end() && --active->second <= 0) active_launches_.erase(active);
  item.active_launch_agent.reset();
}

asio::awaitable<void> SequencedCommandProcessor::RunLaneAsync() {
  auto self = shared_from_this();
  if (co_await ready_.Wait(disposal_.Token())) {
    for (;;) {
      if (queue_.empty()) {
        if (stopping_) break;
        wake_.Reset();
        if (!co_await wake_.Wait(disposal_.Token()) && queue_.empty()) break;
        continue;
      }
      std::shared_ptr<LaneItem> item = std::move(queue_.front());
      queue_.pop_front();
      TakeOffQueue(*item);
      if (stopping_) {
        SettleAtShutdown(*item);
      } else if (item->seat) {
        co_await RunSeatedAsync(std::move(item));
      } else if (item->numbered) {
        co_await RunSequencedAsync(*item);
      } else {
        co_await RunUnsequencedAsync(*item);
      }
    }
  }
  // Whatever is still queued when the lane ends is settled, never run.
  while (!queue_.empty()) {
    std::shared_ptr<LaneItem> item = std::move(queue_.front());
    queue_.pop_front();
    TakeOffQueue(*item);
    SettleAtShutdown(*item);
  }
  lane_done_.Set();
}

void SequencedCommandProcessor::SettleAtShutdown(LaneItem& item) {
  if (item.numbered) {
    Sends sends;
    SynthesizeError(item.sequenced, sends);
    Release(item);
    Send(std::move(sends));
    item.done->Set();
    return;
  }
  Release(item);
  logger_.Log(kLogDiscardedAtShutdown, KindName(item.unsequenced.kind), item.unsequenced.agent_id);
}

asio::awaitable<void> SequencedCommandProcessor::RunSequencedAsync(LaneItem& item) {
  const SequencedItem& command = item.sequenced;
  CommandOutcome outcome;
  Sends sends;
  std::optional<std::string> fault;
  try {
    Result<CommandOutcome> done = co_await item.work();
    if (done) {
      outcome = std::move(*done);
    } else {
      fault = done.error().message;
    }
  } catch (const std::exception& e) {
    fault = e.what();
  }
  if (fault) {
    logger_.Log(kLogExecutionFaulted, command.seq, *fault);
    outcome = CommandOutcome{.kind = CommandOutcomeKind::kInternalError, .agent_id = command.agent_id};
    sends.rejection = Rejection(command, CommandRejectedReason::kInternalError);
  }
  if (outcome.kind == CommandOutcomeKind::kLaunchRejected && outcome.reject_reason) {
    sends.rejection = Rejection(command, *outcome.reject_reason);
  }
  if (auto entry = table_.find(command.seq); entry != table_.end()) {
    entry->second.outcome = outcome;
    AdvanceWatermark();
  }
  sends.settled_seq = command.seq;
  Release(item);
  Send(std::move(sends));
  item.done->Set();
}

asio::awaitable<void> SequencedCommandProcessor::RunSeatedAsync(std::shared_ptr<LaneItem> item) {
  // One agent's launches never overlap: a launch waits for the one of its
  // agent that still runs beside the lane.
  const std::string agent_id = item->AgentId();
  for (auto running = beside_lane_.find(agent_id); running != beside_lane_.end() && !stopping_;
       running = beside_lane_.find(agent_id)) {
    const std::shared_ptr<Event> ended = running->second;
    co_await ended->Wait(disposal_.Token());
  }
  if (stopping_) {
    SettleAtShutdown(*item);
    co_return;
  }
  auto ended = std::make_shared<Event>(executor_);
  beside_lane_.emplace(agent_id, ended);
  if (beside_count_++ == 0) beside_idle_.Reset();
  Spawn(executor_, "command beside the lane " + agent_id,
        [](std::shared_ptr<SequencedCommandProcessor> self, std::shared_ptr<LaneItem> item,
           std::shared_ptr<Event> ended) -> asio::awaitable<void> {
          try {
            if (item->numbered) {
              co_await self->RunSequencedAsync(*item);
            } else {
              co_await self->RunUnsequencedAsync(*item);
            }
          } catch (...) {
            self->logger_.Log(kLogUnsequencedFaulted, item->numbered ? "numbered command" : "command",
                              item->AgentId(), "");
          }
          item->seat->Leave();
          for (auto [at, end] = self->beside_lane_.equal_range(item->AgentId()); at != end; ++at) {
            if (at->second == ended) {
              self->beside_lane_.erase(at);
              break;
            }
          }
          ended->Set();
          if (--self->beside_count_ == 0) self->beside_idle_.Set();
        }(shared_from_this(), item, ended));
  co_await item->seat->WaitLeft(disposal_.Token());
}

asio::awaitable<void> SequencedCommandProcessor::RunUnsequencedAsync(LaneItem& item) {
  try {
    if (item.unsequenced.execute) co_await item.unsequenced.execute();
  } catch (const std::exception& e) {
    logger_.Log(kLogUnsequencedFaulted, KindName(item.unsequenced.kind), item.unsequenced.agent_id, e.what());
  }
  Release(item);
}

std::optional<CommandAck> SequencedCommandProcessor::SettledAck(int64_t seq, std::string_view what) {
  auto entry = table_.find(seq);
  if (entry == table_.end() || !entry->second.outcome) return std::nullopt;
  if (entry->second.frozen_liveness) return FrozenAck(seq, entry->second);
  const CommandOutcome& outcome = *entry->second.outcome;
  const std::string agent_id = outcome.agent_id.empty() ? entry->second.agent_id : outcome.agent_id;
  std::optional<AgentLiveness> liveness;
  try {
    liveness = peer_->Liveness(agent_id);
  } catch (...) {
    logger_.Log(kLogLivenessReadThrew, what, seq);
    return std::nullopt;
  }
  // The reader may have re-entered the processor: look again.
  entry = table_.find(seq);
  if (entry == table_.end()) return std::nullopt;
  if (!entry->second.frozen_liveness) entry->second.frozen_liveness = liveness;
  return FrozenAck(seq, entry->second);
}

CommandAck SequencedCommandProcessor::FrozenAck(int64_t seq, const Entry& entry) const {
  const CommandOutcome& outcome = *entry.outcome;
  CommandAck ack{.epoch = options_.epoch,
                 .seq = seq,
                 .command_id = entry.command_id,
                 .state = CommandAckState::kProcessed,
                 .outcome_kind = outcome.kind,
                 .current_state = *entry.frozen_liveness,
                 .agent_id = outcome.agent_id.empty() ? entry.agent_id : outcome.agent_id,
                 .session_id = outcome.kind == CommandOutcomeKind::kLaunchExecuted ? outcome.session_id : std::nullopt};
  if (outcome.reject_reason) ack.rejection_reason = RejectionReasonToken(*outcome.reject_reason);
  return ack;
}

void SequencedCommandProcessor::Send(Sends sends) {
  if (sends.rejection) SendRejection(*sends.rejection);
  if (sends.accepted_ack) SendAck(*sends.accepted_ack, "accepted ack");
  if (sends.settled_seq) {
    if (auto ack = SettledAck(*sends.settled_seq, "terminal-ack")) SendAck(*ack, "settled ack");
  }
}

void SequencedCommandProcessor::SendAck(const CommandAck& ack, std::string_view what) {
  try {
    peer_->SendAck(ack);
  } catch (...) {
    logger_.Log(kLogAckSendThrew, what, ack.seq);
  }
}

void SequencedCommandProcessor::SendRejection(const CommandRejected& rejection) {
  try {
    peer_->SendRejection(rejection);
  } catch (...) {
    logger_.Log(kLogRejectionSendThrew, rejection.seq);
  }
}

void SequencedCommandProcessor::AckPrefix(const std::string& epoch, int64_t up_to_seq) {
  if (epoch != options_.epoch || up_to_seq > last_processed_ || up_to_seq <= acknowledged_prefix_) return;
  acknowledged_prefix_ = up_to_seq;
  table_.erase(table_.begin(), table_.upper_bound(up_to_seq));
}

void SequencedCommandProcessor::RedeliverUnretiredProcessedAcks() {
  std::vector<int64_t> settled;
  for (const auto& [seq, entry] : table_) {
    if (entry.outcome) settled.push_back(seq);
  }
  for (int64_t seq : settled) {
    if (auto ack = SettledAck(seq, "re-delivered settled ack")) SendAck(*ack, "re-delivered settled ack");
  }
}

void SequencedCommandProcessor::StopAcceptingForShutdown() {
  stopping_ = true;
  wake_.Set();
}

asio::awaitable<void> SequencedCommandProcessor::DisposeAsync() {
  if (disposed_) co_return;
  disposed_ = true;
  StopAcceptingForShutdown();
  // A lane still waiting for its ready gate ends at once and settles the
  // queue.
  disposal_.Cancel();
  if (!started_) {
    started_ = true;
    co_await RunLaneAsync();
    co_return;
  }
  co_await lane_done_.Wait();
  // Commands that left the lane end with the daemon's own teardown.
  if (beside_count_ > 0) co_await beside_idle_.Wait();
}

}  // namespace drav
