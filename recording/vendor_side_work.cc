// The side work a vendor with nothing of its own gets.

#include "recording/vendor_side_work.h"

namespace drav {

boost::asio::awaitable<void> VendorSideWork::PrepareAsync(WatchState& /*state*/) { co_return; }

boost::asio::awaitable<void> VendorSideWork::RefreshTranscriptAsync(std::string /*transcript_path*/) { co_return; }

boost::asio::awaitable<void> VendorSideWork::AfterDrainAsync(WatchState& /*state*/,
                                                             const std::string& /*transcript_path*/,
                                                             const std::vector<std::string>& /*lines*/,
                                                             CancelToken /*cancel*/) {
  co_return;
}

}  // namespace drav
