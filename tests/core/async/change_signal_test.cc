#include "core/async/change_signal.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>

#include "tests/core/async/await_in_test.h"

namespace drav {
namespace {

namespace asio = boost::asio;

TEST(ChangeSignalTest, APulseFromAnotherThreadWakesTheWaiterOnItsExecutor) {
  asio::io_context io;
  ChangeSignal signal;
  const uint64_t seen = signal.Version();
  std::thread::id woke_on;
  auto wait = [&]() -> asio::awaitable<bool> {
    const bool woken = co_await signal.WaitBeyond(seen);
    woke_on = std::this_thread::get_id();
    co_return woken;
  };
  std::thread pulser([&] { signal.Pulse(); });
  EXPECT_EQ(testing_support::AwaitInTest(io, wait()), true);
  pulser.join();
  EXPECT_EQ(woke_on, std::this_thread::get_id());
  EXPECT_EQ(signal.Version(), seen + 1);
}

TEST(ChangeSignalTest, APulseBetweenReadingTheVersionAndWaitingIsNotLost) {
  asio::io_context io;
  ChangeSignal signal;
  const uint64_t seen = signal.Version();
  signal.Pulse();
  EXPECT_EQ(testing_support::AwaitInTest(io, signal.WaitBeyond(seen)), true);
}

TEST(ChangeSignalTest, CancellationEndsTheWaitWithFalse) {
  asio::io_context io;
  ChangeSignal signal;
  CancelSource cancel;
  auto wait = [&]() -> asio::awaitable<bool> { co_return co_await signal.WaitBeyond(signal.Version(), cancel.Token()); };
  std::optional<bool> result;
  asio::co_spawn(io, wait(), [&](std::exception_ptr, bool r) { result = r; });
  io.poll();
  EXPECT_FALSE(result);
  cancel.Cancel();
  io.poll();
  EXPECT_EQ(result, false);
  // A later pulse finds nobody waiting.
  signal.Pulse();
  io.poll();
}

}  // namespace
}  // namespace drav
