#pragma once

// The bounded queue of agent-run events waiting to be posted to the server.
// Enqueue never waits and never fails: when the queue is full the oldest
// waiting event is dropped, so a server that is away cannot make the daemon
// hold an unbounded backlog. Thread-safe; first in, first out.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/base/error.h"
#include "core/contracts/agent_report_records.h"

namespace drav {

using AgentRunEvent = std::variant<AgentRunStarted, AgentRunStopped, AgentRunHeartbeat>;

class AgentRunEventQueue {
 public:
  static constexpr size_t kCapacity = 1000;

  struct Pending {
    std::string agent_id;
    AgentRunEvent event;
  };

  void Enqueue(std::string agent_id, AgentRunEvent event);
  // The oldest waiting event, for the posting side.
  std::optional<Pending> TryDequeue();
  size_t Count() const;
  // How many events were dropped to make room.
  size_t Dropped() const;

  // {"event_type":"<record type>","data":<the event>}, compact.
  static Result<std::string> Serialize(const AgentRunEvent& event);

 private:
  mutable std::mutex mutex_;
  std::deque<Pending> queue_;
  size_t dropped_ = 0;
};

}  // namespace drav
