#include "core/async/thread_pool.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "core/async/clock.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/test_task.h"

namespace drav {
namespace {

using testing_support::AwaitInTest;

TEST(RunOnPoolTest, RunsOffTheLoopAndResumesOnIt) {
  boost::asio::io_context io;
  const std::thread::id loop_thread = std::this_thread::get_id();
  auto task = [&]() -> boost::asio::awaitable<bool> {
    std::thread::id work_thread;
    const int value = co_await RunOnPool([&work_thread] {
      work_thread = std::this_thread::get_id();
      return 42;
    });
    co_return value == 42 && work_thread != loop_thread && std::this_thread::get_id() == loop_thread;
  };
  EXPECT_EQ(AwaitInTest(io, task()), true);
}

TEST(RunOnPoolTest, KeepsTheLoopAliveWhileTheWorkRuns) {
  // Nothing else is queued on `io` while the work runs; the loop must still
  // be there to resume the coroutine.
  boost::asio::io_context io;
  std::string text;
  auto task = [&]() -> boost::asio::awaitable<int> {
    co_await RunOnPool([&text] {
      WaitOnThisThread(SystemClock(), std::chrono::milliseconds(50));  // stands for slow work
      text = "done";
    });
    co_return 1;
  };
  bool finished = false;
  boost::asio::co_spawn(io, task(), [&](std::exception_ptr, int) { finished = true; });
  io.run();
  EXPECT_TRUE(finished);
  EXPECT_EQ(text, "done");
}

TEST(RunOnPoolTest, RethrowsTheWorksException) {
  boost::asio::io_context io;
  auto task = []() -> boost::asio::awaitable<int> {
    co_return co_await RunOnPool([]() -> int { throw std::runtime_error("bad input"); });
  };
  EXPECT_THROW(AwaitInTest(io, task()), std::runtime_error);
}

TEST(RunOnPoolTest, AStoppedLoopOutlivesTheWorkItAbandoned) {
  // The loop stops while its work still runs (a daemon stopping mid-probe).
  // Destroying the loop before the work handed its result back would let
  // the work post into freed memory; waiting for the pool to go idle first
  // is what makes the teardown safe.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  {
    boost::asio::io_context io;
    auto task = [&]() -> boost::asio::awaitable<void> {
      co_await RunOnPool([&started, released] {
        started.set_value();
        released.wait();
      });
    };
    boost::asio::co_spawn(io, task(), testing_support::FailTestOnException{"abandoned work"});
    std::thread loop([&io] { io.run(); });
    started.get_future().wait();
    io.stop();
    loop.join();
    EXPECT_FALSE(WaitForPoolIdle(std::chrono::milliseconds(20)));
    release.set_value();
    EXPECT_TRUE(WaitForPoolIdle(std::chrono::seconds(30)));
  }
}

}  // namespace
}  // namespace drav
