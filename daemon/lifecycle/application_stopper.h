#pragma once

namespace drav {

// Asks the running daemon to stop (the service host).
class IApplicationStopper {
 public:
  virtual ~IApplicationStopper() = default;
  virtual void StopApplication() = 0;
};

}  // namespace drav
