#include "core/async/thread_pool.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "tests/core/async/await_in_test.h"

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
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // stands for slow work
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

}  // namespace
}  // namespace drav
