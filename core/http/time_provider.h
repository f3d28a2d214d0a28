#pragma once

// The clock and cancellable waits that every budgeted call takes, so that
// back-off and deadlines are tested without sleeping.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/http/cancellation.h"
#include "core/runtime/clock.h"

namespace drav {

// Waits `duration` on the current executor; answers true when the time passed,
// false when `cancel` fired first.
using DelayFunction = std::function<boost::asio::awaitable<bool>(std::chrono::nanoseconds duration, CancelToken cancel)>;

// An Asio steady timer on the awaiting coroutine's executor.
DelayFunction AsioDelay();

struct TimeProvider {
  const Clock* clock = nullptr;
  DelayFunction delay;

  const Clock& GetClock() const { return *clock; }
  static TimeProvider System();
};

// A cancellation that fires after `limit` on `time` or when `parent` does.
// The timer stops when the TimeLimit is destroyed.
class TimeLimit {
 public:
  // Starts the timer on the awaiting coroutine's executor.
  static boost::asio::awaitable<TimeLimit> Start(const TimeProvider& time, std::chrono::nanoseconds limit,
                                                 const CancelToken& parent);
  TimeLimit(TimeLimit&&) = default;
  TimeLimit& operator=(TimeLimit&&) = default;
  ~TimeLimit();

  CancelToken Token() const;
  // True when the limit, not the parent, ended the operation.
  bool Expired() const;

  struct State;  // internal

 private:
  explicit TimeLimit(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace drav
