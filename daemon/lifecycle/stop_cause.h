#pragma once

// Why the daemon stops: the first component to record a reason wins.
// Thread-safe.

#include <mutex>
#include <optional>
#include <string>

namespace drav {

class StopCause {
 public:
  // True when this call recorded the reason; later reasons are dropped.
  bool TryRecord(std::string reason);
  std::optional<std::string> Reason() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> reason_;
};

}  // namespace drav
