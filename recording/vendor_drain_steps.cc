// The steps a vendor with nothing of its own gets.

#include "recording/vendor_drain_steps.h"

namespace drav {

boost::asio::awaitable<void> VendorDrainSteps::AddLinesAsync(std::vector<std::string>& /*lines*/,
                                                             std::vector<int32_t>& /*numbers*/) {
  co_return;
}

}  // namespace drav
