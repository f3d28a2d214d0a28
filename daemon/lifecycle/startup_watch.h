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

  // The ticks are waits on `clock`, run on `executor`; `clock` must outlive
  // the watch. Stop() ends the ticking task.
  StartupWatch(boost::asio::any_io_executor executor, Logger logger, const Clock& clock, std::string first_step,
               std::chrono::steady_clock::duration period = kPeriod);
  ~StartupWatch();
  StartupWatch(const StartupWatch&) = delete;
  StartupWatch& operator=(const StartupWatch&) = delete;

  void Entering(std::string step);
  std::string CurrentStep() const;
  // Stops the ticks; no warning is logged afterwards.
  void Stop();

  struct State;  // internal

 private:
  std::shared_ptr<State> state_;
};

}  // namespace drav
