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

#include "core/async/thread_pool.h"
#include "tests/support/manual_clock.h"

namespace drav::testing_support {

class ManualLoop {
 public:
  static constexpr std::chrono::milliseconds kStep{250};

  // What besides the loop's own coroutines and the shared pool may hand the
  // loop work while it is idle: a socket's peer, a child process, a thread
  // of the test. While something may, each step waits for it a little on
  // the wall clock first, which makes a minute of manual time some
  // five seconds of real time; when nothing may, the clock moves on as soon
  // as the loop and the pool are idle.
  enum class Outside { kMayAnswer, kNothing };

  ManualLoop(boost::asio::io_context& io, ManualClock& clock, Outside outside = Outside::kMayAnswer)
      : io_(io), clock_(clock), outside_(outside) {}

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
      if (Idle()) clock_.Advance(step);
      while (io_.poll() > 0) {
      }
    }
    ASSERT_TRUE(done);
  }
  // Whether nothing ran and nothing is coming. Pool work (file writes)
  // posts back to the loop once it is done.
  bool Idle() {
    if (outside_ == Outside::kMayAnswer) return io_.run_one_for(std::chrono::milliseconds(20)) == 0;
    if (io_.poll() > 0) return false;
    WaitForPoolIdle(std::chrono::seconds(5));
    io_.restart();
    return io_.poll() == 0;
  }

  boost::asio::io_context& io_;
  ManualClock& clock_;
  const Outside outside_;
};

}  // namespace drav::testing_support
