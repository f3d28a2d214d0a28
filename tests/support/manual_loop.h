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

#include "core/async/spawn.h"
#include "core/async/thread_pool.h"
#include "tests/support/manual_clock.h"
#include "tests/support/start_task.h"
#include "tests/support/wait_until.h"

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
    Drive(StoreResult(std::move(task), out), step);
    return std::move(*out);
  }
  void Drive(boost::asio::awaitable<void> task, std::chrono::milliseconds step = kStep) {
    bool done = false;
    StartTask(io_.get_executor(), std::move(task), [&](std::exception_ptr failure) {
      if (failure) std::rethrow_exception(failure);
      done = true;
    });
    Pump(done, step);
  }
  // Runs what is ready now, without moving the clock: until the loop has
  // been quiet for a moment.
  void Settle() {
    bool quiet = false;
    WaitUntil(
        io_, [&] { return quiet; }, {.after = std::chrono::milliseconds(5), .action = [&] { quiet = true; }},
        std::chrono::milliseconds(250));
  }

 private:
  // Gives up after some two thousand quiet steps.
  static constexpr std::chrono::minutes kPumpLimit{2};

  void Pump(const bool& done, std::chrono::milliseconds step) {
    if (outside_ == Outside::kMayAnswer) {
      WaitUntil(
          io_, [&] { return done; }, {.after = std::chrono::milliseconds(20), .action = [&] { clock_.Advance(step); }},
          kPumpLimit);
    } else {
      // Nothing comes from outside: the clock moves on as soon as the loop
      // and the pool are idle. Pool work (file writes) posts back to the
      // loop once it is done.
      WaitUntil(
          io_, [&] { return done; },
          {.after = std::chrono::milliseconds(0),
           .action =
               [&] {
                 WaitForPoolIdle(std::chrono::seconds(5));
                 io_.restart();
                 if (io_.poll() == 0) clock_.Advance(step);
               }},
          kPumpLimit);
    }
    ASSERT_TRUE(done);
  }

  boost::asio::io_context& io_;
  ManualClock& clock_;
  const Outside outside_;
};

}  // namespace drav::testing_support
