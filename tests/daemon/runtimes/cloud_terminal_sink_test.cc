#include "daemon/runtimes/cloud_terminal_sink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Item = CloudTerminalSink::Item;

void RunMirrorLoop(asio::io_context& io) {
  io.restart();
  io.poll();
}

int CountContaining(const testing_support::CapturedLog& log, std::string_view fragment) {
  int count = 0;
  for (const std::string& text : log.Texts()) count += text.find(fragment) != std::string::npos;
  return count;
}

// Stand-ins for the mirror's pump.
struct StubPump {
  // Takes items while `draining`; otherwise parks until cancelled.
  bool draining = false;
  // Parks ignoring cancellation until released.
  bool stubborn = false;
  std::optional<Event> release;
  std::vector<Item> taken;

  CloudTerminalSink::PumpBody Body() {
    return [this](CloudTerminalSink& sink, CancelToken cancel) -> asio::awaitable<void> {
      release.emplace(co_await asio::this_coro::executor);
      if (stubborn) {
        co_await release->Wait();
        co_return;
      }
      if (!draining) {
        co_await release->Wait(cancel);
        co_return;
      }
      while (std::optional<Item> item = co_await sink.TakeNextAsync(cancel)) taken.push_back(std::move(*item));
    };
  }
};

class CloudTerminalSinkTest : public testing::Test {
 protected:
  std::shared_ptr<CloudTerminalSink> Start(StubPump& pump, CancelToken daemon = {}) {
    auto sink = CloudTerminalSink::Start(io_.get_executor(), "a1", output_lock_, buffer_, clock_, Logger("mirror"),
                                         CloudTerminalSinkOptions{}, daemon, pump.Body());
    RunMirrorLoop(io_);
    return sink;
  }
  void Output(CloudTerminalSink& sink, size_t bytes, char fill = 'x') {
    std::lock_guard lock(output_lock_);
    auto chunk = std::make_shared<const std::string>(bytes, fill);
    buffer_.Append(chunk);
    sink.OfferLocked(chunk);
  }
  void Size(CloudTerminalSink& sink, int32_t cols, int32_t rows) {
    std::lock_guard lock(output_lock_);
    sink.TryEnqueueSizeLocked(cols, rows);
  }

  asio::io_context io_;
  std::mutex output_lock_;
  TerminalOutputBuffer buffer_;
  testing_support::ManualClock clock_;
  testing_support::CapturedLog log_;
};

TEST_F(CloudTerminalSinkTest, ABacklogOverBudgetDesynchronisesOnceAndTheResyncCarriesTheLatestSizeAndTheBuffer) {
  StubPump hub_down;  // takes nothing
  auto sink = Start(hub_down);
  const size_t mib = 1024 * 1024;
  Output(*sink, 3 * mib);  // alone: accepted whatever its size
  EXPECT_EQ(sink->Backlog(), int64_t(3 * mib));
  EXPECT_FALSE(sink->IsDesynchronized());
  Output(*sink, 10);
  EXPECT_TRUE(sink->IsDesynchronized());
  Output(*sink, 20);
  Size(*sink, 100, 30);
  Size(*sink, 132, 43);
  EXPECT_EQ(sink->Desyncs(), 1);
  EXPECT_EQ(sink->ResyncsRequested(), 1);
  EXPECT_EQ(CountContaining(log_, "desynced (backlog over budget)"), 1);
  EXPECT_EQ(sink->QueuedItems(), 2u) << "the first chunk and the one marker; later output and sizes are dropped";

  std::optional<CloudTerminalSink::ResyncSnapshot> snapshot = sink->TakeResyncSnapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->latest_size, (CloudTerminalSink::Size{132, 43}));
  // The buffer itself evicted the 3 MiB chunk once newer output arrived.
  ASSERT_EQ(snapshot->chunks.size(), 2u);
  EXPECT_EQ(snapshot->chunks[0]->size(), 10u);
  EXPECT_EQ(snapshot->chunks[1]->size(), 20u);
  EXPECT_FALSE(sink->IsDesynchronized());
  EXPECT_EQ(sink->Backlog(), 0);
  EXPECT_EQ(sink->QueuedItems(), 0u);
  Output(*sink, 5);
  EXPECT_EQ(sink->QueuedItems(), 1u) << "in sync again";
  sink->DisposeAsync();
  RunMirrorLoop(io_);
}

TEST_F(CloudTerminalSinkTest, DesyncWarningsAreSpacedAndCountWhatWentUnreported) {
  StubPump hub_down;
  auto sink = Start(hub_down);
  auto desync_and_repair = [&] {
    sink->RequestResync();
    sink->TakeResyncSnapshot();
  };
  desync_and_repair();
  clock_.Advance(30s);
  desync_and_repair();
  EXPECT_EQ(CountContaining(log_, "desynced"), 1);
  clock_.Advance(31s);
  desync_and_repair();
  EXPECT_EQ(CountContaining(log_, "desynced"), 2);
  EXPECT_TRUE(log_.Contains("Desyncs so far: 3, of which 1 went unreported"));
  sink->DisposeAsync();
  RunMirrorLoop(io_);
}

TEST_F(CloudTerminalSinkTest, AFastPumpDrainsEverythingAndEveryStopAnswersTheSameTermination) {
  StubPump fast;
  fast.draining = true;
  auto sink = Start(fast);
  Size(*sink, 80, 24);
  Output(*sink, 7);
  Completion<Done> first = sink->StopAsync(2s);
  RunMirrorLoop(io_);
  ASSERT_TRUE(first.IsDone());
  ASSERT_EQ(fast.taken.size(), 2u);
  EXPECT_EQ(std::get<CloudTerminalSink::Size>(fast.taken[0]), (CloudTerminalSink::Size{80, 24}));
  EXPECT_EQ(std::get<TerminalChunk>(fast.taken[1])->size(), 7u);
  EXPECT_EQ(sink->Backlog(), 0);
  EXPECT_TRUE(sink->SourcesDisposed());
  EXPECT_TRUE(sink->StopAsync(0s).SameAs(first));

  Output(*sink, 3);
  sink->RequestResync();
  EXPECT_FALSE(sink->IsDesynchronized()) << "after a stop nothing is queued or resynchronised";
  EXPECT_EQ(sink->QueuedItems(), 0u);
}

TEST_F(CloudTerminalSinkTest, AStopOnlyShortensTheDrainAndAZeroBoundCutsItShortAtOnce) {
  StubPump stuck;  // the hub never takes the queued output
  auto sink = Start(stuck);
  Output(*sink, 100);
  Completion<Done> termination = sink->StopAsync(2s);
  RunMirrorLoop(io_);
  EXPECT_TRUE(sink->StopAsync(10s).SameAs(termination));
  clock_.Advance(1500ms);
  RunMirrorLoop(io_);
  EXPECT_FALSE(termination.IsDone()) << "a later, longer bound must not move the deadline";
  clock_.Advance(600ms);
  RunMirrorLoop(io_);
  EXPECT_TRUE(termination.IsDone());
  EXPECT_TRUE(log_.Contains("cut short with 100 bytes unsent"));

  StubPump stuck_again;
  auto second = Start(stuck_again);
  Completion<Done> slow = second->StopAsync(2s);
  RunMirrorLoop(io_);
  EXPECT_FALSE(slow.IsDone());
  EXPECT_TRUE(second->StopAsync(0s).SameAs(slow));
  RunMirrorLoop(io_);
  EXPECT_TRUE(slow.IsDone()) << "a zero bound cuts the drain short without waiting for the clock";
  EXPECT_TRUE(second->SourcesDisposed());
}

TEST_F(CloudTerminalSinkTest, APumpThatIgnoresCancellationIsAbandonedAndItsSourcesGoWhenItEnds) {
  StubPump stubborn;
  stubborn.stubborn = true;
  auto sink = Start(stubborn);
  Completion<Done> termination = sink->StopAsync(0s);
  RunMirrorLoop(io_);
  EXPECT_FALSE(termination.IsDone());
  clock_.Advance(500ms);
  RunMirrorLoop(io_);
  EXPECT_TRUE(termination.IsDone());
  EXPECT_TRUE(log_.Contains("did not end after cancellation; abandoning it"));
  EXPECT_FALSE(sink->SourcesDisposed());
  stubborn.release->Set();
  RunMirrorLoop(io_);
  EXPECT_TRUE(sink->SourcesDisposed());
}

TEST_F(CloudTerminalSinkTest, TheDaemonsCancellationEndsThePumpAndAFaultIsLogged) {
  CancelSource daemon;
  StubPump parked;
  auto sink = Start(parked, daemon.Token());
  daemon.Cancel();
  RunMirrorLoop(io_);
  Completion<Done> termination = sink->StopAsync(2s);
  RunMirrorLoop(io_);
  EXPECT_TRUE(termination.IsDone()) << "the pump already ended: nothing to drain";

  auto faulty = CloudTerminalSink::Start(io_.get_executor(), "a2", output_lock_, buffer_, clock_, Logger("mirror"),
                                         CloudTerminalSinkOptions{}, {},
                                         [](CloudTerminalSink&, CancelToken) -> asio::awaitable<void> {
                                           throw std::runtime_error("hub gone");
                                           co_return;
                                         });
  RunMirrorLoop(io_);
  EXPECT_TRUE(log_.Contains("Terminal mirror pump for agent a2 faulted"));
  faulty->DisposeAsync();
  RunMirrorLoop(io_);
}

}  // namespace
}  // namespace drav
