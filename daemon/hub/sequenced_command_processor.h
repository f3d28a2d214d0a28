#pragma once

// The daemon's one ordered lane for the server's numbered launches and
// stops. Numbered commands are admitted strictly in sequence within the
// daemon's epoch, run one at a time (a launch that leaves its seat goes on
// beside the lane, see LaneSeat), and acknowledged when they settle; a
// re-delivered command gets the same answer every time; outcomes are kept
// until the server confirms a prefix of them. Launches and stops without
// numbers run on the same lane in one arrival order, and repeated stops of
// one agent are merged while queued.
//
// Loop-only: every member runs on the executor it was built with. Each
// decision is taken in full before anything is sent or any agent's
// liveness is read, so a sender or reader that re-enters the processor
// sees a settled state.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/event.h"
#include "core/base/shared.h"
#include "core/contracts/command_ack_records.h"
#include "core/logging/log.h"
#include "daemon/hub/command_lane.h"

namespace drav {

// What the lane reads about agents and where it sends its answers.
class ICommandLanePeer {
 public:
  virtual ~ICommandLanePeer() = default;
  // The agent's liveness for a settled acknowledgement (none: not known);
  // may throw, which defers the acknowledgement to the next redelivery.
  virtual std::optional<AgentLiveness> Liveness(const std::string& agent_id) = 0;
  // Whether the daemon knows the agent in any form.
  virtual bool StopTargetKnown(const std::string& agent_id) = 0;
  // Fire and forget: the lane never waits for a send.
  virtual void SendAck(const CommandAck& ack) = 0;
  virtual void SendRejection(const CommandRejected& rejection) = 0;
};

struct SequencedProcessorOptions {
  std::string epoch;
  const Clock& clock;
  size_t capacity = 256;
};

class SequencedCommandProcessor final : public ICommandLane,
                                        public std::enable_shared_from_this<SequencedCommandProcessor> {
 public:
  static constexpr size_t kSaturationThreshold = 256;
  static constexpr size_t kSaturationRearm = 128;
  static constexpr std::chrono::seconds kSaturationQuietPeriod{60};

  SequencedCommandProcessor(boost::asio::any_io_executor executor, SequencedProcessorOptions options,
                            Shared<ICommandLanePeer> peer);
  ~SequencedCommandProcessor() override;

  // Starts the lane, which runs nothing until MarkReady().
  void Start() override;
  void MarkReady() override;

  // Admits a numbered command. The event is set once the command has an
  // outcome (at once for a refused or duplicate one).
  std::shared_ptr<Event> Submit(SequencedItem item, CommandWork work) override;
  UnsequencedSubmitResult SubmitUnsequenced(UnsequencedItem item) override;

  int64_t HighestAcceptedSeq() const override { return highest_accepted_; }
  int64_t LastProcessedSeq() const override { return last_processed_; }
  // Retained commands (settled or not) that the server has not confirmed.
  size_t Retained() const { return table_.size(); }

  // The server has every outcome of `epoch` up to `up_to_seq`.
  void AckPrefix(const std::string& epoch, int64_t up_to_seq) override;
  void RedeliverUnretiredProcessedAcks() override;
  void StopAcceptingForShutdown() override;
  // Stops accepting and waits for the lane to settle what is queued.
  boost::asio::awaitable<void> DisposeAsync() override;

 private:
  struct Entry {
    std::string command_id;
    std::string agent_id;
    std::optional<CommandOutcome> outcome;
    // The liveness read when the settled acknowledgement was first built:
    // with the outcome it fixes that acknowledgement for every re-delivery.
    std::optional<std::optional<AgentLiveness>> frozen_liveness;
  };
  struct LaneItem;
  // What a decision sends once it is complete.
  struct Sends {
    std::optional<CommandRejected> rejection;
    std::optional<CommandAck> accepted_ack;
    std::optional<int64_t> settled_seq;
  };

  boost::asio::awaitable<void> RunLaneAsync();
  boost::asio::awaitable<void> RunSequencedAsync(LaneItem& item);
  boost::asio::awaitable<void> RunUnsequencedAsync(LaneItem& item);
  // Runs a seated launch beside the lane, holding the lane until it leaves
  // its seat or ends.
  boost::asio::awaitable<void> RunSeatedAsync(std::shared_ptr<LaneItem> item);
  void SettleAtShutdown(LaneItem& item);
  void TakeOffQueue(LaneItem& item);
  void Release(LaneItem& item);
  void HandleDuplicate(const SequencedItem& item, const Entry& entry, Sends& sends);
  void SynthesizeError(const SequencedItem& item, Sends& sends);
  void AdvanceWatermark();
  void ForgetPendingStops(const std::string& agent_id);
  void MaybeAlarm();
  bool Enqueue(std::shared_ptr<LaneItem> item);
  void Send(Sends sends);
  // The frozen settled ack of `seq`, built now when there is none; none when
  // the command is retired or its liveness read threw.
  std::optional<CommandAck> SettledAck(int64_t seq, std::string_view what);
  CommandAck FrozenAck(int64_t seq, const Entry& entry) const;
  void SendAck(const CommandAck& ack, std::string_view what);
  void SendRejection(const CommandRejected& rejection);
  CommandRejected Rejection(const SequencedItem& item, CommandRejectedReason reason) const;

  boost::asio::any_io_executor executor_;
  SequencedProcessorOptions options_;
  Shared<ICommandLanePeer> peer_;
  const Clock& clock_;
  Logger logger_;
  std::map<int64_t, Entry> table_;
  int64_t highest_accepted_ = 0;
  int64_t last_processed_ = 0;
  int64_t acknowledged_prefix_ = 0;
  std::map<std::string, int> active_launches_;
  std::map<std::pair<std::string, std::string>, uint64_t> pending_stops_;
  size_t queued_stops_ = 0;
  size_t queued_stops_high_water_ = 0;
  bool alarm_armed_ = true;
  std::optional<Clock::SteadyTime> alarm_fired_at_;
  bool stopping_ = false;
  bool disposed_ = false;
  bool started_ = false;
  uint64_t next_item_id_ = 0;
  std::deque<std::shared_ptr<LaneItem>> queue_;
  Event wake_;
  Event ready_;
  Event lane_done_;
  // The launches that left the lane and still run, by agent id; set once
  // each ends.
  std::multimap<std::string, std::shared_ptr<Event>> beside_lane_;
  size_t beside_count_ = 0;
  Event beside_idle_;
  CancelSource disposal_;
};

}  // namespace drav
