#include "core/runtime/clock.h"

namespace drav {
namespace {

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point UtcNow() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point SteadyNow() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace drav
