#pragma once

// Drives one coroutine to completion on a test's io_context.

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace drav::testing_support {

// Runs `io` until `task` finished (or `limit` passed: then none) and returns
// its value; an exception escaping the task is rethrown. Work left behind by
// the task (detached coroutines) stays queued on `io`.
template <typename T>
std::optional<T> AwaitInTest(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                             boost::asio::cancellation_signal* signal = nullptr,
                             std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::optional<T> value;
  std::exception_ptr failure;
  bool finished = false;
  auto handler = [&](std::exception_ptr error, T result) {
    failure = error;
    if (!error) value.emplace(std::move(result));
    finished = true;
  };
  if (signal != nullptr) {
    boost::asio::co_spawn(io, std::move(task), boost::asio::bind_cancellation_slot(signal->slot(), handler));
  } else {
    boost::asio::co_spawn(io, std::move(task), handler);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!finished && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(100));
  if (failure) std::rethrow_exception(failure);
  return value;
}

}  // namespace drav::testing_support
