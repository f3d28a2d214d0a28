#pragma once

// Runs one coroutine to completion on a fresh loop of the calling thread and
// answers its result; a failure of the coroutine is rethrown.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace drav::testing_support {

template <typename T>
T RunAwaitable(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> out;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) out.emplace(std::move(value));
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }
}

// Runs the handlers of `io` that are ready now, and none that a timer or
// outside event has yet to release.
inline void RunReadyHandlers(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

// Runs `task` on `io`, a loop the test keeps (for clients bound to it),
// until the loop runs out of work, and answers the task's value.
template <typename T>
T RunOnLoop(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  io.run();
  return done.get();
}

}  // namespace drav::testing_support
