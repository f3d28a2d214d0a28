#pragma once

// What the start-up's vendor probes find goes to the server as it comes,
// not once the slowest program answered: answers that arrive together share
// one capabilities update, and an answer that comes while an update waits
// for the server's answer goes out in the next one.

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/event.h"

namespace drav {

class ICapabilityAdvertiser;

// How long the first change waits for others to join its update.
inline constexpr std::chrono::milliseconds kStartupAdvertisementWindow{500};

// Loop-only. `clock` and `advertiser` outlive it.
class StartupAdvertisement {
 public:
  // `connecting` is set by the start-up once it began to connect: before
  // then the registration reads everything itself and nothing is sent.
  StartupAdvertisement(boost::asio::any_io_executor executor, const Clock& clock, ICapabilityAdvertiser& advertiser,
                       std::shared_ptr<const bool> connecting, std::chrono::milliseconds window);

  // What the daemon advertises changed.
  void Changed();
  // No change comes any more.
  void Finish();
  // Sends one update per gathered change, one at a time, until Finish()
  // and the last change went out, or until `stopping`. A send that fails
  // leaves it to the next registration.
  boost::asio::awaitable<void> RunAsync(CancelToken stopping);

 private:
  const Clock& clock_;
  ICapabilityAdvertiser& advertiser_;
  std::shared_ptr<const bool> connecting_;
  const std::chrono::milliseconds window_;
  Event wake_;
  bool changed_ = false;
  bool finished_ = false;
};

}  // namespace drav
