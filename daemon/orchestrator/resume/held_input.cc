#include "daemon/orchestrator/resume/held_input.h"

#include <iterator>
#include <utility>

namespace drav {

ResumeHold HeldInput::TryHold(const SendInputCommand& command, bool awaited) {
  std::lock_guard lock(mutex_);
  auto queue = queues_.find(command.agent_id);
  if (queue == queues_.end()) {
    if (!awaited) return ResumeHold::kNotHeld;
    queue = queues_.emplace(command.agent_id, std::deque<SendInputCommand>()).first;
  }
  if (queue->second.size() >= kLimit) return ResumeHold::kQueueFull;
  queue->second.push_back(command);
  return ResumeHold::kHeld;
}

std::optional<SendInputCommand> HeldInput::TakeOldest(const std::string& agent_id) {
  std::lock_guard lock(mutex_);
  auto queue = queues_.find(agent_id);
  if (queue == queues_.end()) return std::nullopt;
  if (queue->second.empty()) {
    queues_.erase(queue);
    return std::nullopt;
  }
  SendInputCommand oldest = std::move(queue->second.front());
  queue->second.pop_front();
  return oldest;
}

std::vector<SendInputCommand> HeldInput::TakeAll(const std::string& agent_id) {
  std::lock_guard lock(mutex_);
  auto queue = queues_.find(agent_id);
  if (queue == queues_.end()) return {};
  std::vector<SendInputCommand> all(std::make_move_iterator(queue->second.begin()),
                                    std::make_move_iterator(queue->second.end()));
  queues_.erase(queue);
  return all;
}

}  // namespace drav
