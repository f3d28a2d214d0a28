#include "core/async/event.h"

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "tests/support/run_awaitable.h"
#include "tests/support/test_task.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using testing_support::FailTestOnException;

using testing_support::RunReadyHandlers;

// The reason hand-made events existed: after a wait ended by a cancellation,
// the next wait on the same event must still wait and see the Set().
TEST(EventTest, AWaitAfterATokenCancellationStillSeesTheSet) {
  asio::io_context io;
  Event event(io.get_executor());
  CancelSource first;
  std::vector<std::string> answers;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    answers.push_back(co_await event.Wait(first.Token()) ? "set" : "cancelled");
    answers.push_back(co_await event.Wait() ? "set" : "cancelled");
  }, FailTestOnException{"waiter"});
  RunReadyHandlers(io);
  first.Cancel();
  RunReadyHandlers(io);
  EXPECT_EQ(answers, (std::vector<std::string>{"cancelled"}));
  event.Set();
  RunReadyHandlers(io);
  EXPECT_EQ(answers, (std::vector<std::string>{"cancelled", "set"}));
}

// A coroutine whose own Asio cancellation arrived (and that does not throw
// for it) can still await clean-up through a wait that ignores it; a wait
// that honours it ends at once again.
TEST(EventTest, AWaitIgnoringAsioCancellationWorksInACancelledCoroutine) {
  asio::io_context io;
  Event event(io.get_executor());
  Event cleanup(io.get_executor());
  asio::cancellation_signal signal;
  std::vector<std::string> answers;
  bool ended = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    answers.push_back(co_await event.Wait() ? "set" : "cancelled");
    answers.push_back(co_await event.Wait() ? "set" : "cancelled again");
    answers.push_back(co_await cleanup.Wait({}, Event::AsioCancellation::kIgnored) ? "clean-up done" : "lost");
  }, asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr failure) {
    EXPECT_FALSE(failure);
    ended = true;
  }));
  RunReadyHandlers(io);
  signal.emit(asio::cancellation_type::terminal);
  RunReadyHandlers(io);
  EXPECT_EQ(answers, (std::vector<std::string>{"cancelled", "cancelled again"}));
  EXPECT_FALSE(ended);
  cleanup.Set();
  RunReadyHandlers(io);
  EXPECT_EQ(answers, (std::vector<std::string>{"cancelled", "cancelled again", "clean-up done"}));
  EXPECT_TRUE(ended);
}

TEST(EventTest, ACancellationDuringAnIgnoringWaitNeitherEndsItNorThrows) {
  asio::io_context io;
  Event cleanup(io.get_executor());
  asio::cancellation_signal signal;
  std::vector<std::string> answers;
  bool ended = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    answers.push_back(co_await cleanup.Wait({}, Event::AsioCancellation::kIgnored) ? "clean-up done" : "lost");
  }, asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr failure) {
    EXPECT_FALSE(failure);
    ended = true;
  }));
  RunReadyHandlers(io);
  signal.emit(asio::cancellation_type::terminal);
  RunReadyHandlers(io);
  EXPECT_FALSE(ended);
  cleanup.Set();
  RunReadyHandlers(io);
  EXPECT_EQ(answers, (std::vector<std::string>{"clean-up done"}));
  EXPECT_TRUE(ended);
}

TEST(EventTest, ASetFromAnotherThreadWakesEveryWaiterOnTheEventsExecutor) {
  asio::io_context io;
  auto event = std::make_shared<Event>(io.get_executor());
  int woken = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      if (co_await event->Wait()) ++woken;
    }, FailTestOnException{"waiter"});
  }
  RunReadyHandlers(io);
  std::thread setter([event] { Event::SetFromAnyThread(event); });
  setter.join();
  RunReadyHandlers(io);
  EXPECT_EQ(woken, 3);
  // Set stays set until Reset: a late waiter passes at once.
  std::optional<bool> late;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { late = co_await event->Wait(); }, FailTestOnException{"late"});
  RunReadyHandlers(io);
  EXPECT_EQ(late, true);
}

// The waiters on the setter's own loop run before SetAndResumeHere returns,
// in the order they came; a waiter on another loop is resumed through that
// loop's queue.
TEST(EventTest, SetAndResumeHereRunsTheLoopsOwnWaitersBeforeItReturns) {
  asio::io_context io;
  asio::io_context other;
  Event event(io.get_executor());
  std::vector<std::string> order;
  auto waiter = [&](std::string name) -> asio::awaitable<void> {
    if (co_await event.Wait()) order.push_back(name);
  };
  asio::co_spawn(io, waiter("first"), FailTestOnException{"first"});
  asio::co_spawn(io, waiter("second"), FailTestOnException{"second"});
  asio::co_spawn(other, waiter("elsewhere"), FailTestOnException{"elsewhere"});
  RunReadyHandlers(io);
  RunReadyHandlers(other);
  asio::post(io, [&] {
    event.SetAndResumeHere();
    order.push_back("returned");
  });
  RunReadyHandlers(io);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "returned"}));
  RunReadyHandlers(other);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "returned", "elsewhere"}));
}

// A cancellation ends a wait, but a Set() that comes before the waiter runs
// again still answers true: a held request handed over in the same turn
// as its client's half-close is served.
TEST(EventTest, ASetBeforeTheCancelledWaiterRunsAgainWins) {
  asio::io_context io;
  Event event(io.get_executor());
  CancelSource cancel;
  std::optional<bool> answer;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { answer = co_await event.Wait(cancel.Token()); },
                 FailTestOnException{"waiter"});
  RunReadyHandlers(io);
  cancel.Cancel();
  event.Set();
  RunReadyHandlers(io);
  EXPECT_EQ(answer, true);
}

// A parked wait is work: run() returns only once it ends, as with a timer.
TEST(EventTest, AParkedWaitKeepsTheLoopRunningUntilItIsSet) {
  asio::io_context io;
  auto event = std::make_shared<Event>(io.get_executor());
  bool woken = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { woken = co_await event->Wait(); }, FailTestOnException{"waiter"});
  std::thread setter;
  asio::post(io, [&] { setter = std::thread([event] { Event::SetFromAnyThread(event); }); });
  io.run();
  setter.join();
  EXPECT_TRUE(woken);
}

TEST(EventTest, DestroyingTheEventEndsItsWaitsWithFalse) {
  asio::io_context io;
  auto event = std::make_unique<Event>(io.get_executor());
  std::vector<bool> answers;
  for (auto cancellation : {Event::AsioCancellation::kEndsWait, Event::AsioCancellation::kIgnored}) {
    asio::co_spawn(io, [&, cancellation]() -> asio::awaitable<void> {
      answers.push_back(co_await event->Wait({}, cancellation));
    }, FailTestOnException{"waiter"});
  }
  RunReadyHandlers(io);
  event.reset();
  RunReadyHandlers(io);
  EXPECT_EQ(answers, (std::vector<bool>{false, false}));
}

// A loop that shuts down with coroutines parked on events destroys them,
// even those that own the event they wait on (the sanitizers' leak check
// sees any that are left).
TEST(EventTest, ShuttingTheLoopDownDestroysWaitsStillParked) {
  auto io = std::make_unique<asio::io_context>();
  std::weak_ptr<Event> watched;
  bool resumed = false;
  {
    auto event = std::make_shared<Event>(io->get_executor());
    watched = event;
    asio::co_spawn(*io, [event, &resumed]() -> asio::awaitable<void> {
      co_await event->Wait();
      resumed = true;
    }, FailTestOnException{"waiter"});
  }
  RunReadyHandlers(*io);
  ASSERT_FALSE(watched.expired());
  io.reset();
  EXPECT_TRUE(watched.expired());
  EXPECT_FALSE(resumed);
}

// An object may keep its events past the loop it ran on (a probe run on a
// loop of its own per call); destroying them later touches nothing of the
// loop (the sanitizers see it if it does).
TEST(EventTest, AnEventMayOutliveItsLoop) {
  std::unique_ptr<Event> kept;
  {
    asio::io_context io;
    kept = std::make_unique<Event>(io.get_executor());
    Event gone(io.get_executor());
    kept->Set();
  }
  EXPECT_TRUE(kept->IsSet());
  kept.reset();
}

}  // namespace
}  // namespace drav
