#include "daemon/host/startup_advertisement.h"

#include <utility>

#include "daemon/orchestrator/reports/capability_refresh.h"

namespace drav {

StartupAdvertisement::StartupAdvertisement(boost::asio::any_io_executor executor, const Clock& clock,
                                           ICapabilityAdvertiser& advertiser, std::shared_ptr<const bool> connecting,
                                           std::chrono::milliseconds window)
    : clock_(clock),
      advertiser_(advertiser),
      connecting_(std::move(connecting)),
      window_(window),
      wake_(std::move(executor)) {}

void StartupAdvertisement::Changed() {
  changed_ = true;
  wake_.Set();
}

void StartupAdvertisement::Finish() {
  finished_ = true;
  wake_.Set();
}

boost::asio::awaitable<void> StartupAdvertisement::RunAsync(CancelToken stopping) {
  while (true) {
    while (!changed_ && !finished_) {
      if (!co_await wake_.Wait(stopping)) co_return;
      wake_.Reset();
    }
    if (!changed_) co_return;
    // The last change needs no company: nothing else is coming.
    if (!finished_ && !co_await clock_.Wait(window_, stopping)) co_return;
    changed_ = false;
    // The update reads what is advertised when it is built, so changes made
    // while it waits for its answer are what the next one carries.
    if (*connecting_) (void)co_await advertiser_.AdvertiseAsync();
  }
}

}  // namespace drav
