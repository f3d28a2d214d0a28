#pragma once

// Stand-ins for the Muse factory's seams.

#include "daemon/vendors/muse/muse_launch_admission.h"

namespace drav::testing_support {

// A sandbox probe with a fixed answer.
class FixedMuseSandboxProbe final : public IMuseSandboxProbe {
 public:
  explicit FixedMuseSandboxProbe(bool available) : available_(available) {}
  bool Available() const override { return available_; }

 private:
  bool available_;
};

}  // namespace drav::testing_support
