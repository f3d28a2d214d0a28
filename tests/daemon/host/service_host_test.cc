/*
 * Checks how ServiceHost starts and stops its services and how a BackgroundService's task ends.
 * Recording services and an observer write into vectors owned by the test, which are then compared
 * with the expected order. The background tests run a ticking task on a manual clock, so time
 * passes only through Advance. The coroutines run on a local io_context, driven by AwaitInTest or
 * by poll, so a test has to poll before it can see the effect of a request.
 */
#include "daemon/host/service_host.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async/spawn.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"

namespace drav {
namespace {

// Journals the host's lifetime notes.
class NoteJournal final : public IHostLifetimeObserver {
 public:
  explicit NoteJournal(std::vector<std::string>& notes) : notes_(notes) {}
  void Stopping() override { notes_.push_back("stopping"); }
  void Stopped() override { notes_.push_back("stopped"); }

 private:
  // Refers to the test's vector, which has to outlive the last note the host sends.
  std::vector<std::string>& notes_;
};

class RecordingService final : public IHostedService {
 public:
  RecordingService(std::string name, std::vector<std::string>& journal, bool fail_start = false,
                   bool fail_stop = false)
      : name_(std::move(name)), journal_(journal), fail_start_(fail_start), fail_stop_(fail_stop) {}
  std::string_view Name() const override { return name_; }
  boost::asio::awaitable<void> StartAsync(CancelToken) override {
    // Written before the throw, so a failed start still leaves its line in the journal; StopAsync
    // does the same.
    journal_.push_back("start " + name_);
    if (fail_start_) throw std::runtime_error("cannot start");
    co_return;
  }
  boost::asio::awaitable<void> StopAsync() override {
    journal_.push_back("stop " + name_);
    if (fail_stop_) throw std::runtime_error("cannot stop");
    co_return;
  }

 private:
  std::string name_;
  std::vector<std::string>& journal_;
  bool fail_start_;
  bool fail_stop_;
};

// Swallows a failed start so that the stop is still exercised. The stop stands after the handler
// because co_await is not allowed inside a catch block.
boost::asio::awaitable<int> StartThenStop(ServiceHost& host) {
  try {
    co_await host.StartAsync();
  } catch (const std::exception&) {
  }
  co_await host.StopAsync();
  co_return 0;
}

TEST(ServiceHostTest, StartsInOrderAndStopsInReverseEvenWhenOneFails) {
  struct Case {
    const char* label;
    int fail_start_at;  // -1: none
    int fail_stop_at;
    std::vector<std::string> journal;
  };
  // In the last case b (index 1) writes "start b" and throws, so c is never started. The stop then
  // covers b and a: a service whose start failed is stopped too. In the middle case b's failing
  // stop does not keep a from being stopped.
  const Case cases[] = {
      {"all well", -1, -1, {"start a", "start b", "start c", "stop c", "stop b", "stop a"}},
      {"a stop fails", -1, 1, {"start a", "start b", "start c", "stop c", "stop b", "stop a"}},
      {"a start fails", 1, -1, {"start a", "start b", "stop b", "stop a"}},
  };
  for (const auto& c : cases) {
    testing_support::CapturedLog log;
    boost::asio::io_context io;
    std::vector<std::string> journal;
    std::vector<std::string> notes;
    ServiceHost host(Logger("drav.Host"));
    const char* names[] = {"a", "b", "c"};
    for (int i = 0; i < 3; ++i) {
      // An index of -1 equals no i, so no service fails in that phase.
      host.Add(MakeShared<RecordingService>(names[i], journal, i == c.fail_start_at, i == c.fail_stop_at));
    }
    host.Observe(MakeShared<NoteJournal>(notes));
    testing_support::AwaitInTest(io, StartThenStop(host));
    EXPECT_EQ(journal, c.journal) << c.label;
    EXPECT_EQ(notes, (std::vector<std::string>{"stopping", "stopped"})) << c.label;
    // Compares two booleans, so the log line must be present when b's stop fails and absent in the
    // other cases.
    EXPECT_EQ(log.Contains("Hosted service b failed to stop: cannot stop"), c.fail_stop_at == 1) << c.label;
  }
}

boost::asio::awaitable<void> WaitThenCount(ServiceHost& host, int& woke) {
  co_await host.WaitForShutdownAsync();
  ++woke;
}

TEST(ServiceHostTest, StopApplicationWakesTheWaitOnceAndCancelsTheToken) {
  boost::asio::io_context io;
  ServiceHost host(Logger("drav.Host"));
  std::vector<std::string> notes;
  host.Observe(MakeShared<NoteJournal>(notes));
  int woke = 0;
  Spawn(io.get_executor(), "wait then count", WaitThenCount(host, woke));
  // Runs the coroutine up to its wait; the zero below shows that it is suspended there.
  io.poll();
  EXPECT_EQ(woke, 0);
  EXPECT_FALSE(host.Stopping().IsCancelled());
  host.StopApplication();
  // The second request must change nothing: one wake-up and one "stopping" note are expected
  // below.
  host.StopApplication();
  io.poll();
  EXPECT_EQ(woke, 1);
  // There is no "stopped" note, because StopAsync was not run.
  EXPECT_EQ(notes, std::vector<std::string>{"stopping"});
  EXPECT_TRUE(host.Stopping().IsCancelled());
}

// Ticks on a manual clock until its token is cancelled; a clean-up wait
// follows, so its stop has something to await.
class TickingService final : public BackgroundService {
 public:
  TickingService(boost::asio::any_io_executor executor, const Clock& clock)
      : BackgroundService(std::move(executor)), clock_(clock) {}
  std::string_view Name() const override { return "ticking"; }
  int ticks = 0;
  bool ended = false;

 protected:
  boost::asio::awaitable<void> RunAsync(CancelToken stopping) override {
    while (co_await clock_.Wait(std::chrono::seconds(1), stopping)) ++ticks;
    // Reached only when the wait reports cancellation, so the flag shows that the task ran to its
    // end and was not merely dropped.
    ended = true;
  }

 private:
  const Clock& clock_;
};

TEST(BackgroundServiceTest, HostStopRequestEndsTheTaskAndStopAwaitsIt) {
  testing_support::ManualClock clock;
  boost::asio::io_context io;
  ServiceHost host(Logger("drav.Host"));
  auto service = MakeShared<TickingService>(io.get_executor(), clock);
  host.Add(service);
  // The host is passed as a parameter because the coroutine keeps its parameters, while captures
  // would live in the temporary lambda. The check is for a finished coroutine, so the returned 0
  // still passes.
  ASSERT_TRUE(testing_support::AwaitInTest(io, [](ServiceHost& h) -> boost::asio::awaitable<int> {
                co_await h.StartAsync();
                co_return 0;
              }(host)));
  // Lets the task register its wait before the clock moves; otherwise the advance of one second
  // would find no waiter to wake.
  io.poll();
  clock.Advance(std::chrono::seconds(1));
  io.poll();
  EXPECT_EQ(service->ticks, 1);

  host.StopApplication();
  io.poll();
  // Already true before StopAsync is called, so the host's stop request alone ended the task. The
  // StopAsync below must then return for a task that is already over.
  EXPECT_TRUE(service->ended);
  EXPECT_EQ(clock.WaiterCount(), 0u);
  ASSERT_TRUE(testing_support::AwaitInTest(io, [](ServiceHost& h) -> boost::asio::awaitable<int> {
                co_await h.StopAsync();
                co_return 0;
              }(host)));
}

// No host is involved and the token given to StartAsync is never cancelled. The clock does not
// move either, so only StopAsync can end the wait, and `ended` is checked without another poll.
TEST(BackgroundServiceTest, StopWithoutAStopRequestCancelsTheTaskAndReturnsOnceItEnded) {
  testing_support::ManualClock clock;
  boost::asio::io_context io;
  TickingService service(io.get_executor(), clock);
  ASSERT_TRUE(testing_support::AwaitInTest(io, [](TickingService& s) -> boost::asio::awaitable<int> {
                co_await s.StartAsync(CancelToken{});
                co_await s.StopAsync();
                co_return 0;
              }(service)));
  EXPECT_TRUE(service.ended);
  EXPECT_EQ(clock.WaiterCount(), 0u);
}

}  // namespace
}  // namespace drav
