#pragma once

// Drives coroutines on a test's own loop under a manual clock: whenever the
// loop goes idle with the task unfinished, the clock moves on by a step, so
// deadlines and periodic work come due without sleeping.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/support/manual_clock.h"

namespace drav::testing_support {

class ManualLoop {
 public:
  static constexpr std::chrono::milliseconds kStep{250};

  ManualLoop(boost::asio::io_context& io, ManualClock& clock) : io_(io), clock_(clock) {}

  template <typename T>
  T Drive(boost::asio::awaitable<T> task, std::chrono::milliseconds step = kStep) {
    std::optional<T> out;
    bool done = false;
    boost::asio::co_spawn(io_, std::move(task), [&](std::exception_ptr failure, T value) {
      if (failure) std::rethrow_exception(failure);
      out.emplace(std::move(value));
      done = true;
    });
    Pump(done, step);
    return std::move(*out);
  }
  void Drive(boost::asio::awaitable<void> task, std::chrono::milliseconds step = kStep) {
    bool done = false;
    boost::asio::co_spawn(io_, std::move(task), [&](std::exception_ptr failure) {
      if (failure) std::rethrow_exception(failure);
      done = true;
    });
    Pump(done, step);
  }
  // Runs what is ready now, without moving the clock.
  void Settle() {
    for (int turns = 0; turns < 50; ++turns) {
      io_.restart();
      if (io_.run_one_for(std::chrono::milliseconds(5)) == 0) return;
      while (io_.poll() > 0) {
      }
    }
  }

 private:
  void Pump(const bool& done, std::chrono::milliseconds step) {
    for (int turns = 0; !done && turns < 2000; ++turns) {
      io_.restart();
      // Pool work (file writes) posts back to the loop.
      if (io_.run_one_for(std::chrono::milliseconds(20)) == 0) clock_.Advance(step);
      while (io_.poll() > 0) {
      }
    }
    ASSERT_TRUE(done);
  }

  boost::asio::io_context& io_;
  ManualClock& clock_;
};

}  // namespace drav::testing_support
