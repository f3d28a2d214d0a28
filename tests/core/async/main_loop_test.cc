#include "core/async/main_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/spawn.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What an abandoned task's frame reaches into: each frame holds a share.
struct RunParts {};

asio::awaitable<void> WaitOnATimer(std::shared_ptr<RunParts> parts) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
}

// Its resumption is always queued on the loop.
asio::awaitable<void> YieldForever(std::shared_ptr<RunParts> parts) {
  for (;;) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// The main task leaves one task waiting on a timer and one whose resumption
// is queued: the loop's stop at the main task's end keeps both frames,
// and DestroyAbandonedWork destroys them, before the loop itself goes.
TEST(MainLoopTest, DestroyAbandonedWorkDestroysTheFramesTheMainTaskLeftBehind) {
  auto parts = std::make_shared<RunParts>();
  MainLoop io;
  auto main = [&]() -> asio::awaitable<void> {
    Spawn(io.get_executor(), "timer wait", WaitOnATimer(parts));
    Spawn(io.get_executor(), "yielding", YieldForever(parts));
    co_await asio::post(io.get_executor(), asio::use_awaitable);
  };
  EXPECT_EQ(RunToCompletion(io, "main", main()), nullptr);
  EXPECT_EQ(parts.use_count(), 3) << "both abandoned frames are still held by the loop";
  io.DestroyAbandonedWork();
  EXPECT_EQ(parts.use_count(), 1);
  // The loop can still be destroyed afterwards, and posting to it is harmless.
  asio::post(io.get_executor(), [] {});
}

}  // namespace
}  // namespace drav
