#pragma once

// The bounded waits of the steering registry's parts: a task run in the
// registry's scope and waited for at most a limit, the task running on to
// its end after the wait gave up.

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/async/spawn.h"

namespace drav::mod_steering {

// A task's value as a completion keeps it: boxed, so that a Result value
// is never taken for the completion's own error.
template <typename T>
struct Boxed {
  Boxed(std::in_place_t, T held) : value(std::move(held)) {}
  T value;
};

template <typename T>
boost::asio::awaitable<void> FillCompletion(boost::asio::awaitable<T> task, Completion<Boxed<T>> done) {
  done.TrySet(Boxed<T>(std::in_place, co_await std::move(task)));
}

inline boost::asio::awaitable<Done> AsDone(boost::asio::awaitable<void> task) {
  co_await std::move(task);
  co_return Done{};
}

inline std::chrono::milliseconds Millis(std::chrono::nanoseconds span) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(span);
}

// Runs `task` in `tasks` and waits for it at most `limit`. Under
// Event::AsioCancellation::kIgnored the caller's Asio cancellation does not
// end the wait: for an answer that must be taken in once it was asked for.
template <typename T>
boost::asio::awaitable<std::optional<T>> WithinAsync(
    TaskScope& tasks, const boost::asio::any_io_executor& executor, const Clock& clock, std::string name,
    boost::asio::awaitable<T> task, std::chrono::nanoseconds limit,
    Event::AsioCancellation asio_cancellation = Event::AsioCancellation::kEndsWait) {
  if (limit <= std::chrono::nanoseconds::zero()) co_return std::nullopt;
  Completion<Boxed<T>> done(executor);
  tasks.Spawn(std::move(name), FillCompletion(std::move(task), done));
  TimeLimit bound = co_await TimeLimit::Start(clock, limit, tasks.Token());
  Result<Boxed<T>> answer = co_await done.Wait(bound.Token(), asio_cancellation);
  if (!answer) co_return std::nullopt;
  co_return std::move(answer->value);
}

}  // namespace drav::mod_steering
