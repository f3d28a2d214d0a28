#include "core/async/bounded_task.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/core/async/await_in_test.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::AwaitInTest;

asio::awaitable<void> Fails() {
  throw std::runtime_error("broken");
  co_return;
}

asio::awaitable<void> Succeeds(bool* ran) {
  *ran = true;
  co_return;
}

// Ends only when `gate` is cancelled.
asio::awaitable<void> WaitsForGate(asio::steady_timer* gate, bool* ended) {
  boost::system::error_code ignored;
  co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  *ended = true;
}

TEST(BoundedTaskTest, TaskEndingWithinTheLimitCounts) {
  asio::io_context io;
  bool ran = false;
  EXPECT_EQ(AwaitInTest(io, BoundedTask::FinishedWithinAsync("succeeds", Succeeds(&ran), 10s)), true);
  EXPECT_TRUE(ran);
  // A failure counts as an end; it is reported, never rethrown here.
  EXPECT_EQ(AwaitInTest(io, BoundedTask::FinishedWithinAsync("fails", Fails(), 10s)), true);
}

TEST(BoundedTaskTest, TaskOutlivingTheLimitIsLeftRunning) {
  asio::io_context io;
  asio::steady_timer gate(io, asio::steady_timer::time_point::max());
  bool ended = false;
  EXPECT_EQ(AwaitInTest(io, BoundedTask::FinishedWithinAsync("waits", WaitsForGate(&gate, &ended), 20ms)), false);
  EXPECT_FALSE(ended);
  gate.cancel();
  testing_support::WaitUntil(
      io, [&] { return ended; }, 10s);
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace drav
