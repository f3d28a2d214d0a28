#include "daemon/steering/mod_attached_agent_runtime.h"

#include <algorithm>

namespace drav {

void ModAttachedAgentRuntime::Hold(std::string text, std::optional<std::string> connection_id,
                                   json::Guid dispatch_id) {
  if (std::any_of(held_.begin(), held_.end(), [&](const HeldInput& held) { return held.dispatch_id == dispatch_id; })) {
    return;
  }
  held_.push_back({std::move(text), std::move(connection_id), dispatch_id});
}

std::optional<ModAttachedAgentRuntime::HeldInput> ModAttachedAgentRuntime::OldestHeld(
    const std::optional<std::string>& connection_id) {
  std::erase_if(held_, [&](const HeldInput& held) { return !connection_id || held.connection_id != connection_id; });
  if (held_.empty()) return std::nullopt;
  return held_.front();
}

void ModAttachedAgentRuntime::RemoveHeld(const json::Guid& dispatch_id) {
  std::erase_if(held_, [&](const HeldInput& held) { return held.dispatch_id == dispatch_id; });
}

}  // namespace drav
