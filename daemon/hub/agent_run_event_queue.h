#pragma once

// The bounded queue of agent-run events waiting to be posted to the server.
// Enqueue never waits and never fails: when the queue is full the oldest
// waiting event is dropped, so a server that is away cannot make the daemon
// hold an unbounded backlog. Thread-safe; first in, first out. The one
// reader waits on the queue itself; once completed, the queue takes no more
// events and the reader ends when it has taken the last one.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/change_signal.h"
#include "core/base/error.h"
#include "core/contracts/agent_report_records.h"
#include "core/contracts/policy_records.h"

namespace drav {

using AgentRunEvent = std::variant<AgentRunStarted, AgentRunStopped, AgentRunHeartbeat, PolicyDecisionEventV1,
                                   PolicySnapshotUploadV1>;

class AgentRunEventQueue {
 public:
  static constexpr size_t kCapacity = 1000;

  struct Pending {
    std::string agent_id;
    AgentRunEvent event;
  };

  // Dropped once the queue is completed.
  void Enqueue(std::string agent_id, AgentRunEvent event);
  // The oldest waiting event, for the posting side.
  std::optional<Pending> TryDequeue();
  // The oldest event, waiting for one; none once the queue is completed and
  // empty, or when `cancel` comes first.
  boost::asio::awaitable<std::optional<Pending>> DequeueAsync(CancelToken cancel);
  // Ends the input: later events are dropped.
  void Complete();
  bool Completed() const;
  size_t Count() const;
  // How many events were dropped to make room.
  size_t Dropped() const;

  // {"event_type":"<record type>","data":<the event>}, compact.
  static Result<std::string> Serialize(const AgentRunEvent& event);

 private:
  mutable std::mutex mutex_;
  std::deque<Pending> queue_;
  size_t dropped_ = 0;
  bool completed_ = false;
  ChangeSignal changed_;
};

}  // namespace drav
