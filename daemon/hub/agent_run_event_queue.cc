#include "daemon/hub/agent_run_event_queue.h"

namespace drav {

void AgentRunEventQueue::Enqueue(std::string agent_id, AgentRunEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (completed_) return;
    if (queue_.size() >= kCapacity) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back({std::move(agent_id), std::move(event)});
  }
  changed_.Pulse();
}

boost::asio::awaitable<std::optional<AgentRunEventQueue::Pending>> AgentRunEventQueue::DequeueAsync(
    CancelToken cancel) {
  for (;;) {
    // The version first: an event queued between the look and the wait
    // still wakes the reader.
    const uint64_t seen = changed_.Version();
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty()) {
        Pending next = std::move(queue_.front());
        queue_.pop_front();
        co_return next;
      }
      if (completed_) co_return std::nullopt;
    }
    if (!co_await changed_.WaitBeyond(seen, cancel)) co_return std::nullopt;
  }
}

void AgentRunEventQueue::Complete() {
  {
    std::lock_guard lock(mutex_);
    completed_ = true;
  }
  changed_.Pulse();
}

bool AgentRunEventQueue::Completed() const {
  std::lock_guard lock(mutex_);
  return completed_;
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
