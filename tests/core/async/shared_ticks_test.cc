#include "core/async/shared_ticks.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <optional>

#include "core/async/spawn.h"
#include "tests/support/manual_clock.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using testing_support::ManualClock;

Clock::SteadyTime At(std::chrono::nanoseconds since_epoch) {
  return Clock::SteadyTime(std::chrono::duration_cast<Clock::SteadyTime::duration>(since_epoch));
}

TEST(SharedTicksTest, TheNextTickIsTheFirstWholeMultipleOfThePeriodAfterNow) {
  struct Case {
    std::chrono::nanoseconds now;
    std::chrono::nanoseconds period;
    std::chrono::nanoseconds tick;
  };
  const Case cases[] = {
      // A loop that passes on a tick waits a whole period, never not at all.
      {3s, 1s, 4s},
      {3400ms, 1s, 4s},
      {4s - 1ns, 1s, 4s},
      {1010ms, 50ms, 1050ms},
      {7s, 2s, 8s},
      // A test clock's steady time may lie before the epoch.
      {-1500ms, 1s, -1s},
      {-2s, 1s, -1s},
      // No period: nothing to wait for.
      {3400ms, 0ns, 3400ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.now.count() << "ns, period " << c.period.count() << "ns");
    EXPECT_EQ(NextSharedTick(At(c.now), c.period), At(c.tick));
  }
}

TEST(SharedTicksTest, AfterAPassTheNextTickIsOneAfterTheLastOrAWholePeriodAway) {
  struct Case {
    std::optional<std::chrono::nanoseconds> last_tick;
    std::chrono::nanoseconds pass_started, now, next;
  };
  const Case cases[] = {
      // After the wait for a tick: the one after it, though the pass began
      // late and took a while.
      {3s, 3s + 5ms, 3s + 40ms, 4s},
      // A pass that ran past the next tick waits for the one after now.
      {3s, 3s + 5ms, 5s + 200ms, 6s},
      // The first pass, just before a tick: a whole period, then the tick.
      {std::nullopt, 2900ms, 2950ms, 4s},
      // The first pass, on a tick: the next.
      {std::nullopt, 3s, 3s + 1ms, 4s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pass at " << c.pass_started.count() << "ns");
    const std::optional<Clock::SteadyTime> last = c.last_tick ? std::optional(At(*c.last_tick)) : std::nullopt;
    EXPECT_EQ(NextSharedTickAfterPass(last, At(c.pass_started), At(c.now), 1s), At(c.next));
  }
}

TEST(SharedTicksTest, LoopsThatStartedApartWakeTogetherAtTheTick) {
  boost::asio::io_context io;
  ManualClock clock;
  const Clock::SteadyTime start = clock.SteadyNow();
  std::optional<bool> first, second;
  const auto wait = [&](std::optional<bool>& woke) {
    Spawn(io.get_executor(), "shared tick wait",
          [](const ManualClock& clock, std::optional<bool>& woke) -> boost::asio::awaitable<void> {
            woke = co_await WaitForSharedTick(clock, 1s);
          }(clock, woke));
    io.poll();
  };
  clock.Advance(200ms);
  wait(first);
  clock.Advance(500ms);
  wait(second);
  // Both wait for one instant: one wake-up of the loop for the two.
  const Clock::SteadyTime tick = NextSharedTick(start + 200ms, 1s);
  EXPECT_EQ(clock.WaiterDeadlines(), (std::vector<Clock::SteadyTime>{tick, tick}));
  clock.Advance(tick - clock.SteadyNow() - 1ns);
  io.poll();
  EXPECT_FALSE(first.has_value());
  EXPECT_FALSE(second.has_value());
  clock.Advance(1ns);
  io.poll();
  EXPECT_EQ(first, true);
  EXPECT_EQ(second, true);
}

}  // namespace
}  // namespace drav
