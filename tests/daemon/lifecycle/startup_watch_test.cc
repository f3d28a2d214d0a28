#include "daemon/lifecycle/startup_watch.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"

namespace drav {
namespace {

// Runs every handler that is ready, without waiting.
void Settle(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

TEST(StartupWatchTest, WarnsEachPeriodWithTheElapsedSecondsAndTheCurrentStep) {
  testing_support::CapturedLog log;
  testing_support::ManualClock clock;
  boost::asio::io_context io;
  {
    StartupWatch watch(io.get_executor(), Logger("drav.Daemon"), clock, "finding vendor CLIs");
    watch.Entering("probing model catalogs");
    Settle(io);
    ASSERT_EQ(clock.WaiterCount(), 1u);
    clock.Advance(StartupWatch::kPeriod - std::chrono::milliseconds(1));
    Settle(io);
    EXPECT_TRUE(log.Texts().empty()) << "no warning before the period";
    clock.Advance(std::chrono::milliseconds(1));
    Settle(io);
    clock.Advance(StartupWatch::kPeriod);
    Settle(io);
    watch.Stop();
    Settle(io);
    // The ticking task has ended: no wait is left that time could end.
    EXPECT_EQ(clock.WaiterCount(), 0u);
  }
  clock.Advance(StartupWatch::kPeriod * 3);
  Settle(io);
  EXPECT_EQ(log.Texts(),
            (std::vector<std::string>{
                "Startup has not finished 30s after the host was built; it is probing model catalogs",
                "Startup has not finished 60s after the host was built; it is probing model catalogs"}));
}

}  // namespace
}  // namespace drav
