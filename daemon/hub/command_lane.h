#pragma once

// The ordered lane on which the server's launches and stops run, as the
// orchestrator sees it. The hub's sequenced command processor implements it;
// the orchestrator publishes one and routes its commands through it.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async/event.h"
#include "core/base/error.h"
#include "core/contracts/command_ack_records.h"

namespace drav {

enum class UnsequencedKind { kLaunch = 0, kStop = 1 };
enum class UnsequencedSubmitResult { kQueued = 0, kCoalesced = 1, kClosed = 2, kUnknownTarget = 3 };

struct SequencedItem {
  std::string epoch;
  std::string command_id;
  std::string agent_id;
  int64_t seq = 0;
  UnsequencedKind kind = UnsequencedKind::kLaunch;
};

struct UnsequencedItem {
  std::string agent_id;
  // "launch" or "stop"; with the agent id it keys the merging of stops.
  std::string payload_key;
  std::function<boost::asio::awaitable<void>()> execute;
  UnsequencedKind kind = UnsequencedKind::kLaunch;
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
