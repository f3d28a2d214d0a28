#pragma once

// How parts of the daemon ask for the capabilities to be advertised again
// (a settings change, an experimental-settings file change). Never waits.

#include <string_view>

namespace drav {

class ICapabilityRefreshRequest {
 public:
  virtual ~ICapabilityRefreshRequest() = default;
  // `force` advertises even when nothing seems to have changed.
  virtual void RequestRefresh(std::string_view reason, bool force) = 0;
};

}  // namespace drav
