#include "daemon/steering/claude/mod_attached_agent_runtime.h"

#include <algorithm>

namespace drav {

void ModAttachedAgentRuntime::HoldDispatched(std::string text, json::Guid dispatch_id) {
  if (std::any_of(held_.begin(), held_.end(), [&](const HeldInput& held) { return held.dispatch_id == dispatch_id; })) {
    return;
  }
  held_.push_back({std::move(text), hub_->CurrentConnectionId(), dispatch_id});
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

boost::asio::awaitable<Result<void>> ModAttachedAgentRuntime::SendUserInputAsync(std::string) {
  co_return RuntimeRefusal("mod", "typed input", "an attached session takes only server dispatches");
}

boost::asio::awaitable<InputAdmissionResult> ModAttachedAgentRuntime::SendDispatchedInputAsync(std::string text,
                                                                                               json::Guid dispatch_id) {
  HoldDispatched(std::move(text), dispatch_id);
  co_return InputAdmissionResult(std::optional<InputWrite>());
}

boost::asio::awaitable<Result<void>> ModAttachedAgentRuntime::SendSpecialKeyAsync(std::string) {
  co_return RuntimeRefusal("mod", "keys", "an attached session is steered through its mod");
}

boost::asio::awaitable<void> ModAttachedAgentRuntime::RequestGracefulStopAsync() { co_return; }

boost::asio::awaitable<void> ModAttachedAgentRuntime::WaitForExitAsync(std::optional<std::chrono::nanoseconds>) {
  co_return;
}

boost::asio::awaitable<void> ModAttachedAgentRuntime::TerminateAsync(std::optional<std::chrono::nanoseconds>) {
  co_return;
}

boost::asio::awaitable<void> ModAttachedAgentRuntime::DisposeAsync() {
  held_.clear();
  co_return;
}

}  // namespace drav
