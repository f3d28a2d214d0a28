#pragma once

// Drives one coroutine to completion on a test's io_context.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async/spawn.h"
#include "tests/support/start_task.h"
#include "tests/support/wait_until.h"

namespace drav::testing_support {

// Runs `io` until `task` finished (or `limit` passed: then none) and returns
// its value; an exception escaping the task is rethrown. Work left behind by
// the task (detached coroutines) stays queued on `io`.
template <typename T>
std::optional<T> AwaitInTest(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                             boost::asio::cancellation_signal* signal = nullptr,
                             std::chrono::seconds limit = std::chrono::seconds(60)) {
  // Shared with the handler: a task that outlives the limit finishes into
  // this, not into a frame that has returned.
  struct Outcome {
    std::optional<T> value;
    std::exception_ptr failure;
    bool finished = false;
  };
  auto outcome = std::make_shared<Outcome>();
  StartTask(
      io.get_executor(), StoreResult(std::move(task), outcome->value),
      [outcome](std::exception_ptr error) {
        outcome->failure = error;
        outcome->finished = true;
      },
      signal != nullptr ? signal->slot() : boost::asio::cancellation_slot());
  WaitUntil(
      io, [&] { return outcome->finished; }, limit);
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  return std::move(outcome->value);
}

}  // namespace drav::testing_support
