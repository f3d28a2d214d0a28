#include "daemon/lifecycle/startup_watch.h"

#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "daemon/lifecycle/daemon_log_messages.h"

namespace drav {

struct StartupWatch::State : std::enable_shared_from_this<State> {
  State(boost::asio::any_io_executor executor, Logger logger, const Clock& clock, std::string step,
        std::chrono::steady_clock::duration period)
      : timer(std::move(executor)),
        logger(std::move(logger)),
        clock(clock),
        started(clock.SteadyNow()),
        period(period),
        step(std::move(step)) {}

  void Arm() {
    timer.expires_after(period);
    timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->stopped) return;
      self->Warn();
      self->Arm();
    });
  }

  void Warn() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(clock.SteadyNow() - started).count();
    std::lock_guard lock(mutex);
    logger.Log(kLogStillStarting, seconds, step);
  }

  boost::asio::steady_timer timer;
  const Logger logger;
  const Clock& clock;
  const std::chrono::steady_clock::time_point started;
  const std::chrono::steady_clock::duration period;
  bool stopped = false;  // loop-only
  mutable std::mutex mutex;
  std::string step;
};

StartupWatch::StartupWatch(boost::asio::any_io_executor executor, Logger logger, const Clock& clock,
                           std::string first_step, std::chrono::steady_clock::duration period)
    : state_(std::make_shared<State>(std::move(executor), std::move(logger), clock, std::move(first_step),
                                     period)) {
  state_->Arm();
}

StartupWatch::~StartupWatch() { Stop(); }

void StartupWatch::Entering(std::string step) {
  std::lock_guard lock(state_->mutex);
  state_->step = std::move(step);
}

std::string StartupWatch::CurrentStep() const {
  std::lock_guard lock(state_->mutex);
  return state_->step;
}

void StartupWatch::Stop() {
  state_->stopped = true;
  state_->timer.cancel();
}

}  // namespace drav
