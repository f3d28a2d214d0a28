#pragma once

// Warns while start-up takes long: every `period` after its creation it logs
// the seconds elapsed and the step start-up is in, until Stop.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "core/logging/log.h"
#include "core/async/clock.h"

namespace drav {

class StartupWatch {
 public:
  static constexpr std::chrono::seconds kPeriod{30};

  // Elapsed time is read from `clock`; the ticks come from a timer on
  // `executor`. `clock` must outlive the watch.
  StartupWatch(boost::asio::any_io_executor executor, Logger logger, const Clock& clock, std::string first_step,
               std::chrono::steady_clock::duration period = kPeriod);
  ~StartupWatch();
  StartupWatch(const StartupWatch&) = delete;
  StartupWatch& operator=(const StartupWatch&) = delete;

  void Entering(std::string step);
  std::string CurrentStep() const;
  // Stops the ticks; no warning is logged afterwards.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace drav
