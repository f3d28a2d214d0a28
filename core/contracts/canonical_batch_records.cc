#include "core/contracts/canonical_batch_records.h"

#include <utility>

namespace drav {

std::optional<CanonicalBatchStamp> StampFor(const LineStamp& stamp) {
  if (stamp.dispatch_id) {
    const bool dispatched = *stamp.dispatch_id != json::Guid{} && stamp.agent_id && !stamp.agent_id->empty() &&
                            !stamp.is_local;
    if (!dispatched) return std::nullopt;
    return CanonicalBatchStamp{.dispatch_id = stamp.dispatch_id, .agent_id = stamp.agent_id};
  }
  if (stamp.agent_id || !stamp.is_local) return std::nullopt;
  return CanonicalBatchStamp{.local = true};
}

std::optional<std::vector<CanonicalBatchAttachment>> AttachmentsOrNull(std::vector<CanonicalBatchAttachment> attachments) {
  if (attachments.empty()) return std::nullopt;
  return attachments;
}

}  // namespace drav
