/*
 * Tests two coroutine helpers on a single-threaded io_context: a gate that hands out a limited
 * number of permits, and a shared result that runs work once for several awaiters. Coroutines note
 * their progress in vectors, and the order of the entries is what gets checked. Nothing runs until
 * the test drives the loop, so a test can stop at an exact state, cancel or probe, and then let
 * the rest finish.
 */
#include "core/async/async_gate.h"

#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/base/error.h"
#include "tests/support/test_task.h"

namespace drav {
namespace {

namespace asio = boost::asio;

// Yields to the loop once.
asio::awaitable<void> Yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

TEST(AsyncGateTest, OneHolderAtATimeAndAGiveUpPassesThePermitOn) {
  asio::io_context io;
  AsyncGate gate;
  std::vector<std::string> order;
  CancelSource impatient;
  // The name and token are parameters taken by value, so they live in the coroutine's frame. The
  // captures are references, which is sound as long as the lambda and the locals above outlive the
  // loop's run.
  auto enter = [&](std::string name, CancelToken cancel) -> asio::awaitable<void> {
    // The permit is empty if the wait was cancelled. Otherwise it is held until the coroutine
    // ends, and its destruction lets the next waiter in.
    auto permit = co_await gate.EnterAsync(cancel);
    if (!permit) {
      order.push_back(name + " gave up");
      co_return;
    }
    order.push_back(name + " in");
    for (int i = 0; i < 10; ++i) co_await Yield();  // holds the gate for a while
    order.push_back(name + " out");
  };
  asio::co_spawn(io, enter("a", {}), testing_support::FailTestOnException{"a"});
  asio::co_spawn(io, enter("b", impatient.Token()), testing_support::FailTestOnException{"b"});
  asio::co_spawn(io, enter("c", {}), testing_support::FailTestOnException{"c"});
  io.poll_one();  // a enters
  io.poll();
  EXPECT_EQ(gate.Waiting(), 0u);
  // Waiters enter in the order they arrived.
  EXPECT_EQ(order, (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out"}));

  order.clear();
  asio::co_spawn(io, enter("a", {}), testing_support::FailTestOnException{"a"});
  asio::co_spawn(io, enter("b", impatient.Token()), testing_support::FailTestOnException{"b"});
  asio::co_spawn(io, enter("c", {}), testing_support::FailTestOnException{"c"});
  // The loop ran out of work above and is now stopped. Without the restart run_one would return at
  // once without running anything, and the wait for two waiters would never end.
  io.restart();
  while (gate.Waiting() < 2) io.run_one();
  // Here a holds the gate while b and c wait. The permit must later go to c, not to the waiter
  // that has left.
  impatient.Cancel();
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"a in", "b gave up", "a out", "c in", "c out"}));
}

// A gate of two permits lets two in at once; the third waits for the first
// permit given back.
TEST(AsyncGateTest, AGateOfTwoPermitsHoldsTwoAtOnce) {
  asio::io_context io;
  AsyncGate gate(2);
  std::vector<std::string> order;
  auto enter = [&](std::string name, int hold) -> asio::awaitable<void> {
    auto permit = co_await gate.EnterAsync();
    order.push_back(name + " in");
    for (int i = 0; i < hold; ++i) co_await Yield();
    order.push_back(name + " out");
  };
  asio::co_spawn(io, enter("a", 10), testing_support::FailTestOnException{"a"});
  asio::co_spawn(io, enter("b", 20), testing_support::FailTestOnException{"b"});
  asio::co_spawn(io, enter("c", 1), testing_support::FailTestOnException{"c"});
  while (gate.Waiting() < 1) io.run_one();
  // With a and b inside and c waiting, both ways of asking for a free permit must say no.
  EXPECT_FALSE(gate.IsFree());
  EXPECT_FALSE(gate.TryAcquire());
  io.run();
  // With holds of 10, 20 and 1 yields, a leaves first, c takes its place and is out again before b
  // is done.
  EXPECT_EQ(order, (std::vector<std::string>{"a in", "b in", "a out", "c in", "c out", "b out"}));
  EXPECT_TRUE(gate.TryAcquire());
  EXPECT_TRUE(gate.TryAcquire());
  EXPECT_FALSE(gate.TryAcquire());
  gate.Release();
  gate.Release();
  // Two permits were taken and three are given back. The surplus one must not raise the capacity,
  // so the third attempt at the end still fails.
  gate.Release();  // a free gate stays free
  EXPECT_TRUE(gate.IsFree());
  EXPECT_TRUE(gate.TryAcquire());
  EXPECT_TRUE(gate.TryAcquire());
  EXPECT_FALSE(gate.TryAcquire());
}

// A shared Result<bool> reaches its awaiters as it was: a false value stays
// false and an error stays an error (a copy from a non-const Result<bool>
// once went through the result's converting constructor, which read
// "has a value" as the bool).
TEST(SharedResultTest, AResultOfBoolReachesItsAwaitersUnchanged) {
  const Result<bool> cases[] = {Result<bool>(false), Result<bool>(true),
                                Result<bool>(Error::Make(ErrorReason::kIo, "unreadable"))};
  for (const Result<bool>& outcome : cases) {
    asio::io_context io;
    // The outcome is passed as an argument and not captured, because the lambda is a temporary
    // that is gone before the coroutine runs.
    auto shared = SharedResult<Result<bool>>::Start(
        io.get_executor(), [](Result<bool> outcome) -> asio::awaitable<Result<bool>> { co_return outcome; }(outcome));
    // The outer optional tells an awaiter that never resumed apart from one that received an
    // error.
    std::optional<Result<bool>> seen;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { seen = co_await shared->Await(); },
        testing_support::FailTestOnException{"await"});
    io.run();
    ASSERT_TRUE(seen.has_value());
    EXPECT_TRUE(*seen == outcome) << (outcome ? (*outcome ? "true" : "false") : "error");
  }
}

TEST(SharedResultTest, EveryAwaiterGetsTheOneRunsValue) {
  asio::io_context io;
  int runs = 0;
  auto work = [&]() -> asio::awaitable<int> {
    ++runs;
    co_await Yield();
    co_return 42;
  };
  auto shared = SharedResult<int>::Start(io.get_executor(), work());
  std::vector<int> seen;
  CancelSource leaving;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          // The third awaiter alone gets a token that can be cancelled. Its empty value is
          // recorded as -1.
          auto value = co_await shared->Await(i == 2 ? leaving.Token() : CancelToken{});
          seen.push_back(value.value_or(-1));
        },
        testing_support::FailTestOnException{"await"});
  }
  // Cancelled before the loop has run at all, so the token is already cancelled when that awaiter
  // starts. The shared work must go on for the other two.
  leaving.Cancel();
  io.run();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(shared->Done());
  // The order in which awaiters resume is not part of the check, so the values are sorted first.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<int>{-1, 42, 42}));
}

}  // namespace
}  // namespace drav
