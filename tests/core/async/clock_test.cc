#include "core/async/clock.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tests/core/async/await_in_test.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using testing_support::AwaitInTest;

TEST(SystemClockTest, AWaitAnswersTrueWhenTheTimeRunsOut) {
  boost::asio::io_context io;
  const auto start = SystemClock().SteadyNow();
  EXPECT_EQ(AwaitInTest(io, SystemClock().Wait(20ms)), true);
  EXPECT_GE(SystemClock().SteadyNow() - start, 20ms);
}

TEST(SystemClockTest, AWaitAnswersFalseWhenCancelled) {
  enum class Trigger { kTokenBefore, kTokenDuring, kAsioSignal };
  for (Trigger trigger : {Trigger::kTokenBefore, Trigger::kTokenDuring, Trigger::kAsioSignal}) {
    SCOPED_TRACE(static_cast<int>(trigger));
    boost::asio::io_context io;
    CancelSource source;
    boost::asio::cancellation_signal signal;
    if (trigger == Trigger::kTokenBefore) source.Cancel();
    // Fires while the delay is already waiting.
    boost::asio::steady_timer later(io, 10ms);
    later.async_wait([&](boost::system::error_code) {
      if (trigger == Trigger::kTokenDuring) source.Cancel();
      if (trigger == Trigger::kAsioSignal) signal.emit(boost::asio::cancellation_type::terminal);
    });
    // An hour: only the cancellation can end it.
    EXPECT_EQ(AwaitInTest(io, SystemClock().Wait(std::chrono::hours(1), source.Token()), &signal), false);
  }
}

}  // namespace
}  // namespace drav
