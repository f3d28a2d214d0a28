/*
 * Remembers the state of each dispatched input under its id's text, with one mutex guarding the
 * map. Admit opens an entry, Settle records how it ended, and a later Admit or Peek answers from
 * it. Forget makes the id count as new again.
 */
#include "daemon/orchestrator/steering/dispatched_input_ledger.h"

namespace drav {

DispatchLookup DispatchedInputLedger::Admit(const json::Guid& id) {
  const auto now = clock_.UtcNow();
  const std::string key = id.ToString();
  std::lock_guard lock(mutex_);
  // Runs before the lookup, so an expired id is admitted as new. An age of exactly 900 s is kept,
  // 901 s is erased.
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = now - it->second.at > kRetention ? entries_.erase(it) : std::next(it);
  }
  auto found = entries_.find(key);
  if (found != entries_.end()) {
    found->second.at = now;
    return {found->second.state, found->second.reason};
  }
  entries_.emplace(key, Entry{.reason = std::nullopt, .state = DispatchState::kInFlight, .at = now});
  return {};
}

DispatchLookup DispatchedInputLedger::Peek(const json::Guid& id) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(id.ToString());
  if (found == entries_.end()) return {};
  return {found->second.state, found->second.reason};
}

void DispatchedInputLedger::Settle(const json::Guid& id, DispatchState state, std::optional<std::string> reason) {
  const auto now = clock_.UtcNow();
  std::lock_guard lock(mutex_);
  auto found = entries_.find(id.ToString());
  if (found == entries_.end()) return;
  // A drop stands against a late kTaken, though another kDropped still replaces its reason and
  // time.
  if (state == DispatchState::kTaken && found->second.state == DispatchState::kDropped) return;
  found->second = Entry{.reason = std::move(reason), .state = state, .at = now};
}

void DispatchedInputLedger::Forget(const json::Guid& id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id.ToString());
}

size_t DispatchedInputLedger::Size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace drav
