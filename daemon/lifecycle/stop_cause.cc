#include "daemon/lifecycle/stop_cause.h"

namespace drav {

bool StopCause::TryRecord(std::string reason) {
  std::lock_guard lock(mutex_);
  if (reason_) return false;
  reason_ = std::move(reason);
  return true;
}

std::optional<std::string> StopCause::Reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

}  // namespace drav
