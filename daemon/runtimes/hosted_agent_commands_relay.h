#pragma once

// Carries the slash commands a hosted agent announces to the one listener
// the orchestrator subscribes, whichever of the two comes first. A list is
// never delivered after a newer one was published, and the listener is
// never called under the relay's lock. Thread-safe.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/base/shared.h"
#include "core/contracts/agent_lifecycle_records.h"

namespace drav {

using HostedAgentCommandList = std::vector<HostedAgentCommand>;

// Takes the slash commands a hosted agent announces, on whichever thread
// publishes them.
class IHostedAgentCommandsListener {
 public:
  virtual ~IHostedAgentCommandsListener() = default;
  virtual void OnCommands(const HostedAgentCommandList& commands) = 0;
};

class HostedAgentCommandsRelay {
 public:
  // Subscribes `listener` in place of any earlier one; it receives the
  // latest list at once when there is one. The relay keeps it, since the
  // runtime may publish from its own thread for as long as it lives.
  void Subscribe(Shared<IHostedAgentCommandsListener> listener);
  // Nothing more is delivered until the next Subscribe.
  void Unsubscribe();
  void Publish(HostedAgentCommandList commands);

 private:
  void Deliver(IHostedAgentCommandsListener& listener, const HostedAgentCommandList& commands, int64_t sequence);

  std::mutex mutex_;
  std::optional<HostedAgentCommandList> latest_;
  // Optional: none before the first Subscribe and after Unsubscribe, when a
  // published list is only kept as the latest.
  std::shared_ptr<IHostedAgentCommandsListener> listener_;
  int64_t sequence_ = 0;
};

}  // namespace drav
