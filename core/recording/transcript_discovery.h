#pragma once

// Waiting until a hosted agent's transcript exists: asks a locator once per
// poll interval (on the injected clock) until it finds one, then hands the
// find to the caller once.
//
//   TranscriptDiscovery discovery(clock);
//   bool found = co_await discovery.RunAsync<std::string, std::string>(
//       [&](std::set<std::string>& seen) { return Locate(seen); },
//       [&](std::string path, std::string session) -> asio::awaitable<void> { ... },
//       cancel);

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"

namespace drav {

class TranscriptDiscovery {
 public:
  static constexpr std::chrono::seconds kPollInterval{2};

  // `clock` must outlive this.
  explicit TranscriptDiscovery(const Clock& clock, std::chrono::nanoseconds poll_interval = kPollInterval)
      : clock_(clock), poll_interval_(poll_interval) {}

  // Given the transcripts seen so far (the locator adds to them), the
  // caller's pair for a transcript found, or none yet.
  template <typename First, typename Second>
  using Locate = std::function<std::optional<std::pair<First, Second>>(std::set<std::string>& seen)>;
  template <typename First, typename Second>
  using Found = std::function<boost::asio::awaitable<void>(First, Second)>;

  // True once `found` was awaited with the locator's pair; false when
  // `cancel` came first (before a call of the locator or during a wait).
  template <typename First, typename Second>
  boost::asio::awaitable<bool> RunAsync(Locate<First, Second> locate, Found<First, Second> found,
                                        CancelToken cancel) const {
    std::set<std::string> seen;
    while (!cancel.IsCancelled()) {
      if (std::optional<std::pair<First, Second>> pair = locate(seen)) {
        co_await found(std::move(pair->first), std::move(pair->second));
        co_return true;
      }
      if (!co_await clock_.Wait(poll_interval_, cancel)) co_return false;
    }
    co_return false;
  }

 private:
  const Clock& clock_;
  std::chrono::nanoseconds poll_interval_;
};

}  // namespace drav
