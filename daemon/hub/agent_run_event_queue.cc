#include "daemon/hub/agent_run_event_queue.h"

namespace drav {

void AgentRunEventQueue::Enqueue(std::string agent_id, AgentRunEvent event) {
  std::lock_guard lock(mutex_);
  if (queue_.size() >= kCapacity) {
    queue_.pop_front();
    ++dropped_;
  }
  queue_.push_back({std::move(agent_id), std::move(event)});
}

std::optional<AgentRunEventQueue::Pending> AgentRunEventQueue::TryDequeue() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  Pending next = std::move(queue_.front());
  queue_.pop_front();
  return next;
}

size_t AgentRunEventQueue::Count() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

size_t AgentRunEventQueue::Dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

Result<std::string> AgentRunEventQueue::Serialize(const AgentRunEvent& event) {
  return std::visit([](const auto& e) { return WriteRunEvent(e); }, event);
}

}  // namespace drav
