#include "daemon/vendors/codex/codex_submitted_inputs.h"

#include <utility>

namespace drav {

void CodexSubmittedInputs::DropExpired() {
  const Clock::SteadyTime now = clock_.SteadyNow();
  while (!entries_.empty() && now - entries_.front().added > kLifetime) entries_.pop_front();
}

CodexSubmittedInputs::Handle CodexSubmittedInputs::Add(std::string text, std::optional<json::Guid> dispatch_id) {
  DropExpired();
  const Handle handle = ++next_handle_;
  entries_.push_back(Entry{handle, std::move(text), dispatch_id, clock_.SteadyNow()});
  return handle;
}

void CodexSubmittedInputs::Remove(Handle handle) {
  entries_.remove_if([handle](const Entry& entry) { return entry.handle == handle; });
}

AcpEventEnvelope CodexSubmittedInputs::Stamp(AcpEventEnvelope envelope) {
  if (envelope.kind != "user_message" || envelope.ephemeral || envelope.dispatch_id || !envelope.text) {
    return envelope;
  }
  DropExpired();
  for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
    if (entry->text != *envelope.text) continue;
    std::optional<json::Guid> dispatch_id = entry->dispatch_id;
    entries_.erase(entry);
    if (dispatch_id) envelope.dispatch_id = dispatch_id;
    break;
  }
  return envelope;
}

}  // namespace drav
