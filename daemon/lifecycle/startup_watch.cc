#include "daemon/lifecycle/startup_watch.h"

#include <mutex>

#include "core/async/cancellation.h"
#include "core/async/spawn.h"
#include "daemon/lifecycle/daemon_log_messages.h"

namespace drav {

struct StartupWatch::State {
  State(Logger logger, const Clock& clock, std::string step, std::chrono::steady_clock::duration period)
      : logger(std::move(logger)), clock(clock), started(clock.SteadyNow()), period(period), step(std::move(step)) {}

  void Warn() {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.SteadyNow() - started).count();
    std::lock_guard lock(mutex);
    logger.Log(kLogStillStarting, seconds, step);
  }

  const Logger logger;
  const Clock& clock;
  const std::chrono::steady_clock::time_point started;
  const std::chrono::steady_clock::duration period;
  CancelSource stop;  // loop-only
  mutable std::mutex mutex;
  std::string step;
};

namespace {

// A parameter, not a capture: it lives as long as the coroutine.
boost::asio::awaitable<void> Tick(std::shared_ptr<StartupWatch::State> state) {
  while (co_await state->clock.Wait(state->period, state->stop.Token())) state->Warn();
}

}  // namespace

StartupWatch::StartupWatch(boost::asio::any_io_executor executor, Logger logger, const Clock& clock,
                           std::string first_step, std::chrono::steady_clock::duration period)
    : state_(std::make_shared<State>(std::move(logger), clock, std::move(first_step), period)) {
  Spawn(executor, "startup watch", Tick(state_));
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

void StartupWatch::Stop() { state_->stop.Cancel(); }

}  // namespace drav
