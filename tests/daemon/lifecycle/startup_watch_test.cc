#include "daemon/lifecycle/startup_watch.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"

namespace drav {
namespace {

// Runs `io` until `done` holds or the deadline passes.
template <typename Pred>
bool RunUntil(boost::asio::io_context& io, Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(50));
  return done();
}

TEST(StartupWatchTest, WarnsEachPeriodWithTheElapsedSecondsAndTheCurrentStep) {
  testing_support::CapturedLog log;
  testing_support::ManualClock clock;
  boost::asio::io_context io;
  auto logged = [&](std::string_view fragment) { return log.Contains(fragment); };
  {
    StartupWatch watch(io.get_executor(), Logger("drav.Daemon"), clock, "finding vendor CLIs",
                       std::chrono::milliseconds(5));
    watch.Entering("probing model catalogs");
    clock.Advance(std::chrono::milliseconds(30'900));
    ASSERT_TRUE(RunUntil(io, [&] { return logged(" 30s "); }));
    clock.Advance(std::chrono::seconds(30));
    ASSERT_TRUE(RunUntil(io, [&] { return logged(" 60s "); }));
    watch.Stop();
  }
  const size_t after_stop = log.Texts().size();
  io.run_for(std::chrono::milliseconds(30));
  const auto texts = log.Texts();
  EXPECT_EQ(texts.size(), after_stop) << "no warning after the stop";
  EXPECT_EQ(texts.front(), "Startup has not finished 30s after the host was built; it is probing model catalogs");
  EXPECT_EQ(texts.back(), "Startup has not finished 60s after the host was built; it is probing model catalogs");
}

}  // namespace
}  // namespace drav
