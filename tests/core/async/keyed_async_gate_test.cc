#include "core/async/keyed_async_gate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async/async_gate.h"
#include "tests/support/test_task.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using testing_support::FailTestOnException;

void SettleGateTest(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Takes the gate, records its turn, and holds it until told to go.
asio::awaitable<void> TakeGateTurn(AsyncGate& gate, std::string name, std::vector<std::string>& order,
                               CancelToken cancel) {
  if (co_await gate.Acquire(cancel)) {
    order.push_back(name);
  } else {
    order.push_back(name + " cancelled");
  }
}

TEST(AsyncGateAcquireTest, WaitersAreAdmittedInArrivalOrderAndACancelledOneLeavesTheLine) {
  asio::io_context io;
  AsyncGate gate;
  ASSERT_TRUE(gate.TryAcquire());
  std::vector<std::string> order;
  CancelSource second_cancel;
  for (const char* name : {"first", "second", "third"}) {
    CancelToken token = std::string(name) == "second" ? second_cancel.Token() : CancelToken();
    asio::co_spawn(io, TakeGateTurn(gate, name, order, token), FailTestOnException{name});
  }
  SettleGateTest(io);
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(gate.Waiting(), 3u);

  second_cancel.Cancel();
  SettleGateTest(io);
  EXPECT_EQ(order, (std::vector<std::string>{"second cancelled"}));
  EXPECT_EQ(gate.Waiting(), 2u);

  gate.Release();
  SettleGateTest(io);
  gate.Release();
  SettleGateTest(io);
  EXPECT_EQ(order, (std::vector<std::string>{"second cancelled", "first", "third"}));
  EXPECT_FALSE(gate.IsFree());
  gate.Release();
  EXPECT_TRUE(gate.IsFree());
  // A free slot is not freed twice: one TryAcquire, then taken.
  gate.Release();
  EXPECT_TRUE(gate.TryAcquire());
  EXPECT_FALSE(gate.TryAcquire());
}

TEST(AsyncGateAcquireTest, ASlotHandedOverAtTheMomentOfCancellationIsKept) {
  asio::io_context io;
  AsyncGate gate;
  ASSERT_TRUE(gate.TryAcquire());
  std::vector<std::string> order;
  CancelSource cancel;
  asio::co_spawn(io, TakeGateTurn(gate, "waiter", order, cancel.Token()), FailTestOnException{"waiter"});
  SettleGateTest(io);
  gate.Release();
  cancel.Cancel();
  SettleGateTest(io);
  EXPECT_EQ(order, (std::vector<std::string>{"waiter"}));
  EXPECT_FALSE(gate.IsFree());
}

struct GateHolder {
  std::optional<KeyedAsyncGate::Releaser> releaser;
  bool cancelled = false;
};

asio::awaitable<void> EnterGate(KeyedAsyncGate& gate, std::string key, GateHolder& holder, CancelToken cancel) {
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
  GateHolder first, second, third, other_case;
  asio::co_spawn(io, EnterGate(gate, "agent", first, {}), FailTestOnException{"first"});
  asio::co_spawn(io, EnterGate(gate, "agent", second, {}), FailTestOnException{"second"});
  asio::co_spawn(io, EnterGate(gate, "agent", third, {}), FailTestOnException{"third"});
  asio::co_spawn(io, EnterGate(gate, "AGENT", other_case, {}), FailTestOnException{"other case"});
  SettleGateTest(io);
  EXPECT_TRUE(first.releaser);
  EXPECT_FALSE(second.releaser);
  EXPECT_TRUE(other_case.releaser) << "keys compare exactly";
  EXPECT_EQ(gate.KeyCount(), 2u);

  first.releaser->Dispose();
  first.releaser->Dispose();
  first.releaser.reset();
  SettleGateTest(io);
  EXPECT_TRUE(second.releaser);
  EXPECT_FALSE(third.releaser) << "a second Dispose must not admit a second holder";

  second.releaser.reset();
  SettleGateTest(io);
  EXPECT_TRUE(third.releaser);
  third.releaser.reset();
  other_case.releaser.reset();
  EXPECT_EQ(gate.KeyCount(), 0u);
}

TEST(KeyedAsyncGateTest, ACancelledWaiterLeavesNoTraceAndTheKeyStartsFreshAfterwards) {
  asio::io_context io;
  KeyedAsyncGate gate;
  GateHolder holder, waiter, later;
  CancelSource cancel;
  asio::co_spawn(io, EnterGate(gate, "source", holder, {}), FailTestOnException{"holder"});
  asio::co_spawn(io, EnterGate(gate, "source", waiter, cancel.Token()), FailTestOnException{"waiter"});
  SettleGateTest(io);
  cancel.Cancel();
  SettleGateTest(io);
  EXPECT_TRUE(waiter.cancelled);
  EXPECT_EQ(gate.KeyCount(), 1u);

  holder.releaser.reset();
  EXPECT_EQ(gate.KeyCount(), 0u);

  asio::co_spawn(io, EnterGate(gate, "source", later, {}), FailTestOnException{"later"});
  SettleGateTest(io);
  EXPECT_TRUE(later.releaser);
  EXPECT_EQ(gate.KeyCount(), 1u);
}

TEST(KeyedAsyncGateTest, AReleaserMayOutliveItsGate) {
  asio::io_context io;
  GateHolder holder;
  {
    KeyedAsyncGate gate;
    asio::co_spawn(io, EnterGate(gate, "k", holder, {}), FailTestOnException{"holder"});
    SettleGateTest(io);
  }
  ASSERT_TRUE(holder.releaser);
  holder.releaser.reset();
}

}  // namespace
}  // namespace drav
