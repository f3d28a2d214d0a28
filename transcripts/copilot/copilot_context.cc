/*
 * Stores binary assets under a count and byte bound, and builds events from the facts their line
 * shares. Put keeps the map, the arrival order and the byte total in step; Get only looks up.
 */
#include "transcripts/copilot/copilot_context.h"

namespace drav {

void CopilotAssetStash::Put(const std::string& asset_id, std::string content_type, std::vector<uint8_t> bytes) {
  if (entries_.contains(asset_id)) return;
  total_ += static_cast<int64_t>(bytes.size());
  entries_.emplace(asset_id, Asset{std::move(content_type), std::move(bytes)});
  order_.push_back(asset_id);
  // A ninth asset pushes out the first. One asset larger than the byte bound pushes out all the
  // others and then itself, leaving the stash empty with a total of 0.
  while (!order_.empty() && (entries_.size() > kMaxEntries || total_ > kMaxBytes)) {
    auto oldest = entries_.find(order_.front());
    order_.pop_front();
    if (oldest == entries_.end()) continue;
    total_ -= static_cast<int64_t>(oldest->second.bytes.size());
    entries_.erase(oldest);
  }
}

const CopilotAssetStash::Asset* CopilotAssetStash::Get(const std::string& asset_id) const {
  auto found = entries_.find(asset_id);
  return found == entries_.end() ? nullptr : &found->second;
}

CanonicalEvent CopilotEnvelope::Event(CanonicalPayload payload, const json::Guid& id,
                                      const json::DateTimeOffset& at) const {
  return CanonicalEvent::Of(std::move(payload), id, at, timestamp);
}

std::shared_ptr<const ProjectionResult> CopilotEnvelope::One(CanonicalPayload payload, const json::Guid& id) const {
  std::vector<CanonicalEvent> events;
  events.push_back(Event(std::move(payload), id, time));
  return ProjectionResult::Of(std::move(events));
}

}  // namespace drav
