#include "core/async/keyed_async_gate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async/async_semaphore.h"
#include "tests/support/test_task.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using testing_support::FailTestOnException;

void SettleGateLoop(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Takes the semaphore, records its turn, and holds it until told to go.
asio::awaitable<void> TakeTurn(AsyncSemaphore& semaphore, std::string name, std::vector<std::string>& order,
                               CancelToken cancel) {
  if (co_await semaphore.Acquire(cancel)) {
    order.push_back(name);
  } else {
    order.push_back(name + " cancelled");
  }
}

TEST(AsyncSemaphoreTest, WaitersAreAdmittedInArrivalOrderAndACancelledOneLeavesTheLine) {
  asio::io_context io;
  AsyncSemaphore semaphore;
  ASSERT_TRUE(semaphore.TryAcquire());
  std::vector<std::string> order;
  CancelSource second_cancel;
  for (const char* name : {"first", "second", "third"}) {
    CancelToken token = std::string(name) == "second" ? second_cancel.Token() : CancelToken();
    asio::co_spawn(io, TakeTurn(semaphore, name, order, token), FailTestOnException{name});
  }
  SettleGateLoop(io);
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(semaphore.Waiting(), 3u);

  second_cancel.Cancel();
  SettleGateLoop(io);
  EXPECT_EQ(order, (std::vector<std::string>{"second cancelled"}));
  EXPECT_EQ(semaphore.Waiting(), 2u);

  semaphore.Release();
  SettleGateLoop(io);
  semaphore.Release();
  SettleGateLoop(io);
  EXPECT_EQ(order, (std::vector<std::string>{"second cancelled", "first", "third"}));
  EXPECT_FALSE(semaphore.IsFree());
  semaphore.Release();
  EXPECT_TRUE(semaphore.IsFree());
  // A free slot is not freed twice: one TryAcquire, then taken.
  semaphore.Release();
  EXPECT_TRUE(semaphore.TryAcquire());
  EXPECT_FALSE(semaphore.TryAcquire());
}

TEST(AsyncSemaphoreTest, ASlotHandedOverAtTheMomentOfCancellationIsKept) {
  asio::io_context io;
  AsyncSemaphore semaphore(0);
  std::vector<std::string> order;
  CancelSource cancel;
  asio::co_spawn(io, TakeTurn(semaphore, "waiter", order, cancel.Token()), FailTestOnException{"waiter"});
  SettleGateLoop(io);
  semaphore.Release();
  cancel.Cancel();
  SettleGateLoop(io);
  EXPECT_EQ(order, (std::vector<std::string>{"waiter"}));
  EXPECT_FALSE(semaphore.IsFree());
}

struct Holder {
  std::optional<KeyedAsyncGate::Releaser> releaser;
  bool cancelled = false;
};

asio::awaitable<void> Enter(KeyedAsyncGate& gate, std::string key, Holder& holder, CancelToken cancel) {
  auto entered = co_await gate.EnterAsync(std::move(key), cancel);
  if (entered) {
    holder.releaser.emplace(std::move(*entered));
  } else {
    holder.cancelled = entered.error().IsCancelled();
  }
}

TEST(KeyedAsyncGateTest, OneHolderPerKeyAndReleasingTwiceReleasesOnce) {
  asio::io_context io;
  KeyedAsyncGate gate;
  Holder first, second, third, other_case;
  asio::co_spawn(io, Enter(gate, "agent", first, {}), FailTestOnException{"first"});
  asio::co_spawn(io, Enter(gate, "agent", second, {}), FailTestOnException{"second"});
  asio::co_spawn(io, Enter(gate, "agent", third, {}), FailTestOnException{"third"});
  asio::co_spawn(io, Enter(gate, "AGENT", other_case, {}), FailTestOnException{"other case"});
  SettleGateLoop(io);
  EXPECT_TRUE(first.releaser);
  EXPECT_FALSE(second.releaser);
  EXPECT_TRUE(other_case.releaser) << "keys compare exactly";
  EXPECT_EQ(gate.KeyCount(), 2u);

  first.releaser->Dispose();
  first.releaser->Dispose();
  first.releaser.reset();
  SettleGateLoop(io);
  EXPECT_TRUE(second.releaser);
  EXPECT_FALSE(third.releaser) << "a second Dispose must not admit a second holder";

  second.releaser.reset();
  SettleGateLoop(io);
  EXPECT_TRUE(third.releaser);
  third.releaser.reset();
  other_case.releaser.reset();
  EXPECT_EQ(gate.KeyCount(), 0u);
}

TEST(KeyedAsyncGateTest, ACancelledWaiterLeavesNoTraceAndTheKeyStartsFreshAfterwards) {
  asio::io_context io;
  KeyedAsyncGate gate;
  Holder holder, waiter, later;
  CancelSource cancel;
  asio::co_spawn(io, Enter(gate, "source", holder, {}), FailTestOnException{"holder"});
  asio::co_spawn(io, Enter(gate, "source", waiter, cancel.Token()), FailTestOnException{"waiter"});
  SettleGateLoop(io);
  cancel.Cancel();
  SettleGateLoop(io);
  EXPECT_TRUE(waiter.cancelled);
  EXPECT_EQ(gate.KeyCount(), 1u);

  holder.releaser.reset();
  EXPECT_EQ(gate.KeyCount(), 0u);

  asio::co_spawn(io, Enter(gate, "source", later, {}), FailTestOnException{"later"});
  SettleGateLoop(io);
  EXPECT_TRUE(later.releaser);
  EXPECT_EQ(gate.KeyCount(), 1u);
}

TEST(KeyedAsyncGateTest, AReleaserMayOutliveItsGate) {
  asio::io_context io;
  Holder holder;
  {
    KeyedAsyncGate gate;
    asio::co_spawn(io, Enter(gate, "k", holder, {}), FailTestOnException{"holder"});
    SettleGateLoop(io);
  }
  ASSERT_TRUE(holder.releaser);
  holder.releaser.reset();
}

}  // namespace
}  // namespace drav
