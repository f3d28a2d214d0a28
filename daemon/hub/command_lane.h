#pragma once

// The ordered lane on which the server's launches and stops run, as the
// orchestrator sees it. The hub's sequenced command processor implements it;
// the orchestrator publishes one and routes its commands through it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async/cancellation.h"
#include "core/async/event.h"
#include "core/base/error.h"
#include "core/contracts/command_ack_records.h"

namespace drav {

enum class UnsequencedKind { kLaunch = 0, kStop = 1 };

// A launch's place on the lane. The lane takes its next item once the
// launch's work has ended or the launch has left its place, whichever comes
// first; a launch that left goes on beside the lane and is settled (its
// acknowledgement included) when its work ends. A launch leaves once its
// program is starting, so that a program whose start-up never completes
// holds none of the commands behind it. Copies share the one place.
class LaneSeat {
 public:
  explicit LaneSeat(boost::asio::any_io_executor executor) : left_(std::make_shared<Event>(std::move(executor))) {}
  void Leave() const { left_->Set(); }
  bool HasLeft() const { return left_->IsSet(); }
  // True once left; false when `cancel` came first.
  boost::asio::awaitable<bool> WaitLeft(CancelToken cancel) const { return left_->Wait(std::move(cancel)); }

 private:
  std::shared_ptr<Event> left_;
};
enum class UnsequencedSubmitResult { kQueued = 0, kCoalesced = 1, kClosed = 2, kUnknownTarget = 3 };

struct SequencedItem {
  std::string epoch;
  std::string command_id;
  std::string agent_id;
  int64_t seq = 0;
  UnsequencedKind kind = UnsequencedKind::kLaunch;
  // None: the command holds the lane until its work ends.
  std::optional<LaneSeat> seat;
};

struct UnsequencedItem {
  std::string agent_id;
  // "launch" or "stop"; with the agent id it keys the merging of stops.
  std::string payload_key;
  std::function<boost::asio::awaitable<void>()> execute;
  UnsequencedKind kind = UnsequencedKind::kLaunch;
  // None: the command holds the lane until its work ends.
  std::optional<LaneSeat> seat;
};

struct CommandOutcome {
  CommandOutcomeKind kind = CommandOutcomeKind::kInternalError;
  std::string agent_id;
  // The launched agent's session; only a launch that ran has one.
  std::optional<std::string> session_id;
  std::optional<CommandRejectedReason> reject_reason;

  bool operator==(const CommandOutcome&) const = default;
};

// A command's work. An error is a fault of the work: the lane answers it as
// an internal error, as it does an escaped exception.
using CommandWork = std::function<boost::asio::awaitable<Result<CommandOutcome>>()>;

class ICommandLane {
 public:
  virtual ~ICommandLane() = default;

  // Starts the lane, which runs nothing until MarkReady().
  virtual void Start() = 0;
  virtual void MarkReady() = 0;
  // Admits a numbered command. The event is set once the command has an
  // outcome (at once for a refused or duplicate one).
  virtual std::shared_ptr<Event> Submit(SequencedItem item, CommandWork work) = 0;
  virtual UnsequencedSubmitResult SubmitUnsequenced(UnsequencedItem item) = 0;
  virtual int64_t HighestAcceptedSeq() const = 0;
  virtual int64_t LastProcessedSeq() const = 0;
  // The server has every outcome of `epoch` up to `up_to_seq`.
  virtual void AckPrefix(const std::string& epoch, int64_t up_to_seq) = 0;
  virtual void RedeliverUnretiredProcessedAcks() = 0;
  virtual void StopAcceptingForShutdown() = 0;
  // Stops accepting and waits for the lane to settle what is queued.
  virtual boost::asio::awaitable<void> DisposeAsync() = 0;
};

}  // namespace drav
