#pragma once

// Carries the slash commands a hosted agent announces to the one subscriber
// the orchestrator installs, whichever of the two comes first. A list is
// never delivered after a newer one was published, and the subscriber is
// never called under the relay's lock. Thread-safe.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/contracts/agent_lifecycle_records.h"

namespace drav {

using HostedAgentCommandList = std::vector<HostedAgentCommand>;
using HostedAgentCommandsCallback = std::function<void(const HostedAgentCommandList&)>;

class HostedAgentCommandsRelay {
 public:
  // Installs (or, with an empty function, removes) the subscriber; it
  // receives the latest list at once when there is one.
  void SetCallback(HostedAgentCommandsCallback callback);
  void Publish(HostedAgentCommandList commands);

 private:
  void Deliver(const HostedAgentCommandsCallback& callback, const HostedAgentCommandList& commands, int64_t sequence);

  std::mutex mutex_;
  std::optional<HostedAgentCommandList> latest_;
  HostedAgentCommandsCallback callback_;
  int64_t sequence_ = 0;
};

}  // namespace drav
