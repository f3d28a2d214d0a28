#pragma once

// The start-up seeds the gated reviewers' version floors beside its server
// connection, so a launch the server sends at once (one it queued for this
// daemon) can come before them. A gated vendor's launch checks its installed
// build against that floor: it waits for the start-up's seeding, so that a
// floor the start-up is about to record is never read as one that is missing.

#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/event.h"

namespace drav {

class IReviewerFloorsReady {
 public:
  virtual ~IReviewerFloorsReady() = default;
  // Whether a launch of `vendor` would read a floor the start-up has not
  // finished seeding: false for a vendor that has no floor.
  virtual bool Pending(std::string_view vendor) const = 0;
  // True once the start-up's seeding is over (at once when it is); false
  // when `cancel` came first.
  virtual boost::asio::awaitable<bool> WaitAsync(CancelToken cancel) = 0;
};

// Loop-only: set by the start-up, waited on by the launches.
class StartupReviewerFloors final : public IReviewerFloorsReady {
 public:
  explicit StartupReviewerFloors(boost::asio::any_io_executor executor) : seeded_(std::move(executor)) {}

  // The start-up's seeding ended, whether each vendor answered, failed or
  // the daemon is stopping.
  void Seeded() { seeded_.Set(); }

  bool Pending(std::string_view vendor) const override;
  boost::asio::awaitable<bool> WaitAsync(CancelToken cancel) override { return seeded_.Wait(std::move(cancel)); }

 private:
  Event seeded_;
};

}  // namespace drav
