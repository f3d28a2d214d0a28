#pragma once

// Runs one coroutine to completion on a fresh loop of the calling thread and
// answers its result; a failure of the coroutine is rethrown.

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/async/spawn.h"
#include "tests/support/start_task.h"

namespace drav::testing_support {

// Runs the handlers of `io` that are ready now, and none that a timer or
// outside event has yet to release.
inline void RunReadyHandlers(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

// Runs `task` on `io`, a loop the test keeps (for clients bound to it),
// until the loop runs out of work, and answers the task's value (a task with
// a value still waiting then is a failure of the test).
template <typename T>
T RunOnLoop(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  // Shared with the completion: a task that is still waiting keeps it.
  struct Outcome {
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr failure;
    bool finished = false;
  };
  auto outcome = std::make_shared<Outcome>();
  auto done = [outcome](std::exception_ptr e) {
    outcome->failure = e;
    outcome->finished = true;
  };
  if constexpr (std::is_void_v<T>) {
    StartTask(io.get_executor(), std::move(task), done);
  } else {
    StartTask(io.get_executor(), StoreResult(std::move(task), outcome->value), done);
  }
  io.restart();
  io.run();
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  if constexpr (!std::is_void_v<T>) {
    if (!outcome->finished) throw std::logic_error("the task still waits with nothing left to run");
    return std::move(*outcome->value);
  }
}

template <typename T>
T RunAwaitable(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return RunOnLoop(io, std::move(task));
}

}  // namespace drav::testing_support
