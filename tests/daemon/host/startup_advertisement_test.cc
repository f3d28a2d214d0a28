/*
 * Runs the coalescing of start-up capability updates on a manual clock and a polled loop, so that
 * each test sets the exact order of changes, time, answers and stops. The run is a coroutine on
 * io_, and it moves only inside poll(), which Start, Change and Advance call after acting. It
 * calls the held advertiser, whose counters tell how many updates were begun and how many were
 * answered. A test that calls Changed, Finish or Cancel directly has to poll before it checks.
 */
#include "daemon/host/startup_advertisement.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async/event.h"
#include "daemon/orchestrator/reports/capability_refresh.h"
#include "tests/support/manual_clock.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using testing_support::ManualClock;

// Counts the updates begun; each waits for the test's answer while `hold`.
class HeldAdvertiser final : public ICapabilityAdvertiser {
 public:
  explicit HeldAdvertiser(asio::any_io_executor executor) : answer_(std::move(executor)) {}
  asio::awaitable<Result<void>> AdvertiseAsync() override {
    ++begun;
    if (hold) (void)co_await answer_.Wait();
    // Clearing the event makes one Answer() release one update; left set, it would let the next
    // held update through without waiting.
    answer_.Reset();
    ++answered;
    co_return Result<void>();
  }
  void Answer() { answer_.Set(); }
  bool hold = false;
  int begun = 0;
  int answered = 0;

 private:
  Event answer_;
};

class StartupAdvertisementTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kWindow{500};

  void Start() {
    asio::co_spawn(io_, advertisement_.RunAsync(stop_.Token()), [this](std::exception_ptr e) {
      // An exception out of the run is rethrown through poll() and fails the test, so ended_ means
      // a normal end.
      if (e) std::rethrow_exception(e);
      ended_ = true;
    });
    io_.poll();
  }
  // The run sees the change before the clock moves on.
  void Change() {
    advertisement_.Changed();
    io_.poll();
  }
  void Advance(std::chrono::milliseconds by) {
    clock_.Advance(by);
    io_.poll();
  }

  asio::io_context io_;
  ManualClock clock_;
  HeldAdvertiser advertiser_{io_.get_executor()};
  std::shared_ptr<bool> connecting_ = std::make_shared<bool>(true);
  CancelSource stop_;
  StartupAdvertisement advertisement_{io_.get_executor(), clock_, advertiser_, connecting_, kWindow};
  bool ended_ = false;
};

TEST_F(StartupAdvertisementTest, ChangesWithinTheWindowShareOneUpdate) {
  Start();
  Change();
  Advance(kWindow / 2);
  Change();
  Change();
  EXPECT_EQ(advertiser_.begun, 0);
  Advance(kWindow / 2);
  // The window runs from the first change: the two at 250 ms do not push it back, and the update
  // goes at 500 ms.
  EXPECT_EQ(advertiser_.begun, 1);
  Advance(kWindow * 4);
  EXPECT_EQ(advertiser_.begun, 1);

  // A later change gets an update of its own.
  Change();
  Advance(kWindow);
  EXPECT_EQ(advertiser_.begun, 2);
  EXPECT_FALSE(ended_);
}

TEST_F(StartupAdvertisementTest, ChangesWhileAnUpdateAwaitsItsAnswerGoInOneUpdateAfterIt) {
  advertiser_.hold = true;
  Start();
  Change();
  Advance(kWindow);
  ASSERT_EQ(advertiser_.begun, 1);
  Change();
  Change();
  Advance(kWindow * 4);
  EXPECT_EQ(advertiser_.begun, 1) << "an update was sent while one waited for its answer";

  advertiser_.Answer();
  io_.poll();
  EXPECT_EQ(advertiser_.answered, 1);
  Advance(kWindow);
  EXPECT_EQ(advertiser_.begun, 2);
  advertiser_.Answer();
  Advance(kWindow * 4);
  EXPECT_EQ(advertiser_.begun, 2);
}

TEST_F(StartupAdvertisementTest, TheLastChangeGoesOutAtOnceAndEndsTheRun) {
  Start();
  // Changed and Finish both come before the poll, and the clock never moves, so the update can't
  // be owed to an elapsed window.
  advertisement_.Changed();
  advertisement_.Finish();
  io_.poll();
  EXPECT_EQ(advertiser_.begun, 1);
  EXPECT_TRUE(ended_);
}

TEST_F(StartupAdvertisementTest, BeforeTheStartUpConnectsNothingIsSent) {
  *connecting_ = false;
  Start();
  Change();
  Advance(kWindow);
  advertisement_.Finish();
  io_.poll();
  EXPECT_EQ(advertiser_.begun, 0);
  EXPECT_TRUE(ended_);
}

TEST_F(StartupAdvertisementTest, AStopEndsTheRunWithAChangeUnsent) {
  Start();
  Change();
  stop_.Cancel();
  io_.poll();
  EXPECT_TRUE(ended_);
  EXPECT_EQ(advertiser_.begun, 0);
}

}  // namespace
}  // namespace drav
