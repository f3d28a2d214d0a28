#include "core/http/time_provider.h"

#include "core/async/delay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace drav {

namespace asio = boost::asio;

DelayFunction AsioDelay() {
  return [](std::chrono::nanoseconds duration, CancelToken cancel) { return Delay(duration, std::move(cancel)); };
}

TimeProvider TimeProvider::System() { return TimeProvider{&SystemClock(), AsioDelay()}; }

struct TimeLimit::State {
  CancelSource source;
  CancelSource stop;
  bool expired = false;
};

namespace {

// Parameters, not lambda captures: they must live as long as the coroutine.
asio::awaitable<void> FireAfter(DelayFunction delay, std::chrono::nanoseconds limit,
                                std::shared_ptr<TimeLimit::State> state) {
  if (co_await delay(limit, state->stop.Token())) {
    state->expired = !state->source.IsCancelled();
    state->source.Cancel();
  }
}

}  // namespace

asio::awaitable<TimeLimit> TimeLimit::Start(const TimeProvider& time, std::chrono::nanoseconds limit,
                                            const CancelToken& parent) {
  auto state = std::make_shared<State>(State{CancelSource::LinkedTo(parent), CancelSource(), false});
  asio::co_spawn(co_await asio::this_coro::executor, FireAfter(time.delay, limit, state), asio::detached);
  co_return TimeLimit(std::move(state));
}

TimeLimit::~TimeLimit() {
  if (state_) state_->stop.Cancel();
}

CancelToken TimeLimit::Token() const { return state_->source.Token(); }

bool TimeLimit::Expired() const { return state_->expired; }

}  // namespace drav
