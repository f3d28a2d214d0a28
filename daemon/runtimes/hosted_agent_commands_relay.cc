#include "daemon/runtimes/hosted_agent_commands_relay.h"

namespace drav {

void HostedAgentCommandsRelay::SetCallback(HostedAgentCommandsCallback callback) {
  std::optional<HostedAgentCommandList> latest;
  int64_t sequence = 0;
  {
    std::lock_guard lock(mutex_);
    callback_ = callback;
    latest = latest_;
    sequence = sequence_;
  }
  if (callback && latest) Deliver(callback, *latest, sequence);
}

void HostedAgentCommandsRelay::Publish(HostedAgentCommandList commands) {
  HostedAgentCommandsCallback callback;
  int64_t sequence = 0;
  {
    std::lock_guard lock(mutex_);
    latest_ = commands;
    sequence = ++sequence_;
    callback = callback_;
  }
  if (callback) Deliver(callback, commands, sequence);
}

void HostedAgentCommandsRelay::Deliver(const HostedAgentCommandsCallback& callback,
                                       const HostedAgentCommandList& commands, int64_t sequence) {
  {
    std::lock_guard lock(mutex_);
    if (sequence != sequence_) return;
  }
  callback(commands);
}

}  // namespace drav
