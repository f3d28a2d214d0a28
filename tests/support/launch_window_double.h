#pragma once

// A launch window a test holds open or closed, counting how often the reap
// verdict gate asked it.

#include <atomic>

#include "core/process/reap_verdict_gate.h"

namespace drav::testing_support {

class LaunchWindowDouble final : public ILaunchWindow {
 public:
  explicit LaunchWindowDouble(bool open) : open_(open) {}
  bool IsOpen() const override {
    ++asked_;
    return open_;
  }
  int asked() const { return asked_; }

 private:
  bool open_;
  mutable std::atomic<int> asked_{0};
};

}  // namespace drav::testing_support
