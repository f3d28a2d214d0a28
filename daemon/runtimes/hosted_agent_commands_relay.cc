#include "daemon/runtimes/hosted_agent_commands_relay.h"

namespace drav {

void HostedAgentCommandsRelay::Subscribe(Shared<IHostedAgentCommandsListener> listener) {
  std::optional<HostedAgentCommandList> latest;
  int64_t sequence = 0;
  {
    std::lock_guard lock(mutex_);
    listener_ = listener;
    latest = latest_;
    sequence = sequence_;
  }
  if (latest) Deliver(*listener, *latest, sequence);
}

void HostedAgentCommandsRelay::Unsubscribe() {
  std::lock_guard lock(mutex_);
  listener_.reset();
}

void HostedAgentCommandsRelay::Publish(HostedAgentCommandList commands) {
  std::shared_ptr<IHostedAgentCommandsListener> listener;
  int64_t sequence = 0;
  {
    std::lock_guard lock(mutex_);
    latest_ = commands;
    sequence = ++sequence_;
    listener = listener_;
  }
  if (listener) Deliver(*listener, commands, sequence);
}

void HostedAgentCommandsRelay::Deliver(IHostedAgentCommandsListener& listener, const HostedAgentCommandList& commands,
                                       int64_t sequence) {
  {
    std::lock_guard lock(mutex_);
    if (sequence != sequence_) return;
  }
  listener.OnCommands(commands);
}

}  // namespace drav
