/*
 * Checks spawned tasks, task scopes, events, the manual clock, time limits and the bridge from
 * cancel tokens to Asio cancellation. The tests start small coroutines on an io_context, then
 * alternate between changing something (advancing the clock, cancelling, setting an event) and
 * settling the loop. A coroutine reports back through references to the test's locals, so those
 * must live until it has ended. Time comes from ManualClock where a test needs it, so no test
 * sleeps for real.
 */
#include "core/async/spawn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/clock.h"
#include "core/async/event.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/manual_clock.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::AwaitInTest;
using testing_support::ManualClock;

// Runs whatever is ready and returns without waiting. The restart is needed because an io_context
// that ran out of work counts as stopped, and a later poll would then return at once without
// running newly queued handlers.
void Settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Collects failures as "name: what" while it is in scope. The reporter is shared by the whole
// process and holds this object's address, so the destructor unsets it before failures_ is
// destroyed.
class ReportedFailures {
 public:
  ReportedFailures() {
    SetTaskFailureReporter([this](std::string_view name, std::string_view what) {
      failures_.push_back(std::string(name) + ": " + std::string(what));
    });
  }
  ~ReportedFailures() { SetTaskFailureReporter(nullptr); }
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  std::vector<std::string> failures_;
};

asio::awaitable<void> Throws(std::string what) {
  // A co_await or co_return is what makes this function a coroutine. Without it the exception
  // would leave at the call, before Spawn had a task to report on.
  co_await asio::this_coro::executor;
  throw std::runtime_error(what);
}

asio::awaitable<void> Sets(bool& done) {
  done = true;
  co_return;
}

TEST(SpawnTest, ATaskThatThrowsIsReportedWithItsNameAndOthersRunOn) {
  ReportedFailures reported;
  asio::io_context io;
  bool done = false;
  Spawn(io.get_executor(), "hub reconnect", Throws("socket gone"));
  Spawn(io.get_executor(), "quiet", Sets(done));
  // Returns once both tasks have ended, so the throwing one neither escapes from run() nor stops
  // the loop for the other.
  io.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(reported.failures(), std::vector<std::string>{"hub reconnect: socket gone"});
}

// Waits on the clock until cancelled; counts how it ended.
asio::awaitable<void> WaitsForever(const Clock& clock, CancelToken token, int& ended) {
  co_await clock.Wait(std::chrono::hours(24), token);
  ++ended;
}

// Gets no token, so before the 24 hours pass only Asio's own cancellation can end the wait. The
// count goes up only if the cancelled wait returns normally and does not throw.
asio::awaitable<void> IgnoresTokenButHonoursAsioCancellation(const Clock& clock, int& ended) {
  co_await clock.Wait(std::chrono::hours(24));
  ++ended;
}

asio::awaitable<void> StopThen(TaskScope& scope, bool& stopped) {
  co_await scope.Stop();
  stopped = true;
}

// Covers three ways for a task to end: by its token, by Asio cancellation and by its own
// exception. The failing task is gone after the first settle, which leaves 2 running tasks and 2
// clock waiters.
TEST(TaskScopeTest, StopCancelsEveryTaskAndCompletesOnlyOnceAllEnded) {
  ReportedFailures reported;
  ManualClock clock;
  asio::io_context io;
  TaskScope scope(io.get_executor());
  int ended = 0;
  scope.Spawn("by token", WaitsForever(clock, scope.Token(), ended));
  scope.Spawn("by asio cancellation", IgnoresTokenButHonoursAsioCancellation(clock, ended));
  scope.Spawn("fails", Throws("broken"));
  Settle(io);
  EXPECT_EQ(clock.WaiterCount(), 2u);
  EXPECT_EQ(scope.Running(), 2u);

  bool stopped = false;
  // Stop is awaited from a coroutine outside the scope, so the caller is not among the tasks it
  // waits for.
  asio::co_spawn(io, StopThen(scope, stopped), [](std::exception_ptr) {});
  Settle(io);
  EXPECT_TRUE(stopped);
  // Both waiting tasks ran on past their waits; the one that threw never touched the counter.
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(scope.Running(), 0u);
  EXPECT_EQ(clock.WaiterCount(), 0u);
  // The two cancelled tasks add no report: being stopped does not count as a failure.
  EXPECT_EQ(reported.failures(), std::vector<std::string>{"fails: broken"});

  // Nothing starts after the stop began.
  bool late = false;
  scope.Spawn("late", Sets(late));
  Settle(io);
  EXPECT_FALSE(late);
}

asio::awaitable<void> SlowToStop(const Clock& clock, CancelToken token, bool& cleaned_up) {
  co_await clock.Wait(std::chrono::hours(24), token);
  // The clean-up after the cancellation takes time of its own; it clears the
  // delivered cancellation first, as clean-up must.
  co_await asio::this_coro::reset_cancellation_state();
  // Waits without the token, which is already cancelled by now and would end this wait early.
  co_await clock.Wait(5s);
  cleaned_up = true;
}

TEST(TaskScopeTest, StopWaitsForATaskThatTakesTimeToEnd) {
  ManualClock clock;
  asio::io_context io;
  TaskScope scope(io.get_executor());
  bool cleaned_up = false;
  scope.Spawn("slow", SlowToStop(clock, scope.Token(), cleaned_up));
  Settle(io);
  bool stopped = false;
  asio::co_spawn(io, StopThen(scope, stopped), [](std::exception_ptr) {});
  Settle(io);
  // The task was cancelled but now sits in its 5s clean-up wait, so Stop must still be pending.
  // Only advancing the clock lets both finish.
  EXPECT_FALSE(stopped);
  clock.Advance(5s);
  Settle(io);
  EXPECT_TRUE(cleaned_up);
  EXPECT_TRUE(stopped);
}

// Records true when the event was set and false when the wait was cancelled. Results are appended
// in the order the waits end, not the order they began.
asio::awaitable<void> WaitFor(Event& event, CancelToken cancel, std::vector<bool>& results) {
  results.push_back(co_await event.Wait(std::move(cancel)));
}

TEST(EventTest, SetWakesEveryWaiterAndCancelEndsOnlyItsOwn) {
  asio::io_context io;
  Event event(io.get_executor());
  CancelSource second;
  std::vector<bool> results;
  Spawn(io.get_executor(), "first", WaitFor(event, {}, results));
  Spawn(io.get_executor(), "second", WaitFor(event, second.Token(), results));
  Spawn(io.get_executor(), "third", WaitFor(event, {}, results));
  Settle(io);
  EXPECT_TRUE(results.empty());

  // "first" and "third" were given empty tokens, so this cancel can reach only the middle waiter
  // and leaves a single false.
  second.Cancel();
  Settle(io);
  EXPECT_EQ(results, std::vector<bool>{false});

  event.Set();
  Settle(io);
  EXPECT_EQ(results, (std::vector<bool>{false, true, true}));

  // Set stays set until reset: a later wait returns at once.
  EXPECT_EQ(AwaitInTest(io, event.Wait()), true);
  event.Reset();
  Spawn(io.get_executor(), "after reset", WaitFor(event, {}, results));
  Settle(io);
  // Still 3 results: after the reset the new wait blocks again instead of seeing the earlier Set.
  EXPECT_EQ(results.size(), 3u);
  event.Set();
  Settle(io);
  EXPECT_EQ(results.size(), 4u);
}

asio::awaitable<void> WaitAndRecord(const Clock& clock, std::chrono::nanoseconds d, CancelToken cancel,
                                    std::vector<std::string>& log, std::string name) {
  // Wait returns true when the time passed and false when it was cancelled; the log text turns on
  // that.
  const bool elapsed = co_await clock.Wait(d, std::move(cancel));
  log.push_back(name + (elapsed ? " elapsed" : " cancelled"));
}

TEST(ManualClockTest, AdvanceEndsTheWaitsWhoseDeadlinePassedInOrderOfTime) {
  ManualClock clock;
  asio::io_context io;
  std::vector<std::string> log;
  CancelSource cancel;
  Spawn(io.get_executor(), "10s", WaitAndRecord(clock, 10s, {}, log, "10s"));
  Spawn(io.get_executor(), "20s", WaitAndRecord(clock, 20s, {}, log, "20s"));
  Spawn(io.get_executor(), "cancelled", WaitAndRecord(clock, 10s, cancel.Token(), log, "other"));
  Settle(io);
  ASSERT_EQ(clock.WaiterCount(), 3u);

  // Stops 1ns short of the first deadline to show that a wait does not end early.
  clock.Advance(10s - 1ns);
  Settle(io);
  EXPECT_TRUE(log.empty());
  // A wait given up stops counting before its coroutine runs again.
  cancel.Cancel();
  EXPECT_EQ(clock.WaiterCount(), 2u);
  Settle(io);
  clock.Advance(1ns);
  Settle(io);
  // The cancelled wait had the same 10s deadline but was settled before the last nanosecond
  // passed, so it is logged first and is not logged again at the deadline.
  EXPECT_EQ(log, (std::vector<std::string>{"other cancelled", "10s elapsed"}));
  // The clock now stands at 20s in total, which is the deadline of the remaining wait.
  clock.Advance(10s);
  Settle(io);
  EXPECT_EQ(log.back(), "20s elapsed");
  EXPECT_EQ(clock.WaiterCount(), 0u);
}

// The event is never set in the test below, so the wait ends through the limit's token, either
// because 30s passed or because the parent was cancelled. Expired() tells the two apart.
asio::awaitable<bool> LimitedWait(const Clock& clock, CancelToken parent, Event& work_done) {
  TimeLimit limit = co_await TimeLimit::Start(clock, 30s, parent);
  co_await work_done.Wait(limit.Token());
  co_return limit.Expired();
}

TEST(TimeLimitTest, ExpiresOnTheClockButNotWhenTheParentCancels) {
  for (const bool parent_cancels : {false, true}) {
    SCOPED_TRACE(parent_cancels ? "parent cancels" : "limit passes");
    ManualClock clock;
    asio::io_context io;
    Event never(io.get_executor());
    CancelSource parent;
    std::optional<bool> expired;
    asio::co_spawn(io, LimitedWait(clock, parent.Token(), never), [&](std::exception_ptr, bool e) { expired = e; });
    Settle(io);
    clock.Advance(30s - 1ns);
    Settle(io);
    // Still empty, as the coroutine has not completed: at 30s less 1ns neither the limit nor the
    // parent has ended the wait.
    EXPECT_FALSE(expired);
    if (parent_cancels) {
      parent.Cancel();
    } else {
      clock.Advance(1ns);
    }
    Settle(io);
    ASSERT_TRUE(expired);
    // Both rows end the wait, but only the row in which the clock reached 30s may report an
    // expiry.
    EXPECT_EQ(*expired, !parent_cancels);
  }
}


// Waits for `event` on Asio cancellation alone (no token): records whether
// it was set or cancelled.
asio::awaitable<void> BridgedWait(Event& event, std::vector<std::string>& log) {
  log.push_back(co_await event.Wait() ? "set" : "cancelled");
}

// "returned" is logged after a cancelled wait too, so RunCancellable must come back normally and
// not throw when the token ends its task.
asio::awaitable<void> ThroughBridge(Event& event, CancelToken token, std::vector<std::string>& log) {
  co_await RunCancellable(BridgedWait(event, log), std::move(token));
  log.push_back("returned");
}

// The token is cancelled from another thread than the loop's (a test's
// body, a pool thread), and in the second row only once the tasks ended:
// by then the bridges' frames are gone, and nothing the cancel queued may
// reach them. Several at once, so that freed frames are really freed and
// not kept for reuse, where the sanitizers would not see them.
TEST(RunCancellableTest, ACancelFromOffTheLoopReachesARunningTaskAndNothingOnceItEnded) {
  constexpr int kBridges = 8;
  for (const bool set_first : {false, true}) {
    SCOPED_TRACE(set_first ? "set, then cancelled before the loop ran" : "cancelled while waiting");
    asio::io_context io;
    Event event(io.get_executor());
    CancelSource source;
    std::vector<std::string> log;
    for (int i = 0; i < kBridges; ++i) Spawn(io.get_executor(), "bridge", ThroughBridge(event, source.Token(), log));
    Settle(io);
    ASSERT_TRUE(log.empty());
    // Neither Set nor Cancel runs the loop, so in this row both have happened before any bridge
    // resumes. The event came first, and each wait is expected to report "set".
    if (set_first) event.Set();
    source.Cancel();
    Settle(io);
    std::vector<std::string> expected;
    for (int i = 0; i < kBridges; ++i) expected.push_back(set_first ? "set" : "cancelled");
    for (int i = 0; i < kBridges; ++i) expected.push_back("returned");
    // How the bridges interleave is not part of the check, so both lists are sorted in descending
    // order. With the event set that gives eight "set" then eight "returned"; when cancelled,
    // eight "returned" then eight "cancelled".
    std::sort(log.begin(), log.end(), [](const std::string& a, const std::string& b) { return a > b; });
    std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) { return a > b; });
    EXPECT_EQ(log, expected);
  }
}

}  // namespace
}  // namespace drav
