/*
 * Runs the watcher service on an io_context that the tests poll by hand, with a manual clock, so
 * no real time passes. Starting the service makes its first pass; each later pass comes from
 * advancing the clock by the check interval and polling again. In a pass the service reads the
 * scripted setting and may start the scripted run, and the tests judge it by the run count and the
 * captured log. The final test needs no loop, as it calls the service's decision functions
 * directly.
 */
#include "daemon/host/grok_bot_watcher_service.h"

#include <gtest/gtest.h>

#include <deque>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <boost/asio/co_spawn.hpp>
#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"

namespace drav {
namespace {

using namespace std::chrono_literals;

class ScriptedGrokBotSetting final : public IGrokBotRecordingSetting {
 public:
  boost::asio::awaitable<std::optional<bool>> ReadAsync(CancelToken) override {
    ++reads;
    if (fails) throw std::runtime_error("config.json vanished");
    co_return on;
  }
  std::optional<bool> on = true;
  bool fails = false;
  int reads = 0;
};

// Each run ends at once with the next scripted outcome (or throws for
// none); with `hold` it logs a line and waits until cancelled.
class ScriptedGrokBotRun final : public IGrokBotWatcherRun {
 public:
  explicit ScriptedGrokBotRun(const Clock& clock) : clock_(clock) {}
  boost::asio::awaitable<GrokBotWatchOutcome> RunAsync(GrokBotWatcher::LineSink log, CancelToken cancel) override {
    ++runs;
    if (hold) {
      log("watching the gateway");
      // Waits on the manual clock, so the run stays open across passes without using real time,
      // until the token is cancelled.
      co_await clock_.Wait(24h, cancel);
      co_return GrokBotWatchOutcome::kStopped;
    }
    // Also guards the calls below, since front() on an empty deque is undefined.
    if (outcomes.empty()) throw std::runtime_error("the watcher broke");
    const GrokBotWatchOutcome next = outcomes.front();
    outcomes.pop_front();
    co_return next;
  }
  std::deque<GrokBotWatchOutcome> outcomes;
  bool hold = false;
  int runs = 0;

 private:
  const Clock& clock_;
};

class GrokBotWatcherServiceTest : public ::testing::Test {
 protected:
  void StartOnLoop() {
    boost::asio::co_spawn(io_, service_.StartAsync(CancelToken{}),
                          [](std::exception_ptr failure) { EXPECT_FALSE(failure); });
    // poll() runs what is ready and returns without waiting, so the service is left at its first
    // pause on the clock.
    io_.poll();
  }
  void Pass() {
    // The clock moves first so that the expired pause is ready when the loop is polled.
    clock_.Advance(GrokBotWatcherService::kCheckInterval);
    io_.poll();
  }
  size_t Count(std::string_view text) const {
    size_t n = 0;
    // Adds one per log entry that contains the text, however often it occurs in that entry.
    for (const std::string& logged : log_.Texts()) n += logged.find(text) != std::string::npos;
    return n;
  }
  void Stop() {
    bool stopped = false;
    boost::asio::co_spawn(io_, service_.StopAsync(), [&](std::exception_ptr) { stopped = true; });
    // The bound turns a stop that never finishes into a failed check instead of a hanging test.
    for (int i = 0; i < 100 && !stopped; ++i) io_.poll();
    EXPECT_TRUE(stopped);
  }

  testing_support::CapturedLog log_;
  // Declared before run_ and service_, which take it by reference when they are constructed.
  testing_support::ManualClock clock_;
  boost::asio::io_context io_;
  ScriptedGrokBotSetting setting_;
  ScriptedGrokBotRun run_{clock_};
  GrokBotWatcherService service_{io_.get_executor(), setting_, run_, clock_, Logger("drav.GrokBotWatcherService")};
};

TEST_F(GrokBotWatcherServiceTest, EachChangeOfOutcomeIsExplainedOnce) {
  using enum GrokBotWatchOutcome;
  run_.outcomes = {kNoSource, kNoSource, kAlreadyRunning, kNoSource, kFailed, kNoSource, kGapNeedsDryRun, kCompleted};
  StartOnLoop();
  // Seven passes plus the one made at start use up the eight outcomes.
  for (int i = 0; i < 7; ++i) Pass();
  EXPECT_EQ(run_.runs, 8);
  const std::string no_source =
      "Grok Bot recording is on but not running: this computer has no Grok Bot gateway and no Grok Bot desktop app "
      "chats";
  // Logged on runs 1, 4 and 6. Run 2 repeats run 1 and stays quiet; run 6 follows a failure, which
  // has no such explanation itself but still counts as a change.
  EXPECT_EQ(Count(no_source), 3u);
  EXPECT_EQ(Count("Grok Bot recording is on but not running: another Grok Bot watcher on this computer holds the lock"),
            1u);
  EXPECT_EQ(Count("is on but not running"), 4u);

  // Turned off, the remembered outcome is forgotten: on again, it is
  // explained again.
  run_.outcomes = {kNoSource, kNoSource};
  setting_.on = false;
  Pass();
  EXPECT_EQ(run_.runs, 8);
  setting_.on = true;
  Pass();
  Pass();
  EXPECT_EQ(Count(no_source), 4u);
  Stop();
}

TEST_F(GrokBotWatcherServiceTest, TurningTheSettingOffStopsTheRunningWatcher) {
  run_.hold = true;
  StartOnLoop();
  EXPECT_TRUE(log_.Contains("Grok Bot: watching the gateway"));
  // The held run is still open, so this pass must not start a second one.
  Pass();
  EXPECT_FALSE(log_.Contains("turned off"));
  EXPECT_EQ(run_.runs, 1);
  setting_.on = false;
  Pass();
  EXPECT_EQ(Count("Grok Bot recording turned off; stopping the watcher"), 1u);
  // Only the pause between passes is left.
  EXPECT_EQ(clock_.WaiterCount(), 1u);
  Pass();
  EXPECT_EQ(run_.runs, 1);
  Stop();
  EXPECT_EQ(clock_.WaiterCount(), 0u);
}

TEST_F(GrokBotWatcherServiceTest, FailuresOfTheRunOrTheSettingAreLoggedAndTheServiceGoesOn) {
  StartOnLoop();  // no outcome scripted: the run throws
  EXPECT_EQ(Count("Grok Bot watcher failed; it is started again at the next check"), 1u);
  EXPECT_TRUE(log_.Contains("the watcher broke"));
  // An unreadable setting keeps the last known value (on).
  setting_.fails = true;
  Pass();
  EXPECT_EQ(run_.runs, 2);
  setting_.fails = false;
  setting_.on = std::nullopt;
  run_.outcomes = {GrokBotWatchOutcome::kCompleted};
  Pass();
  EXPECT_EQ(run_.runs, 3);
  Stop();
}

TEST(GrokBotWatcherServiceRecordsTest, RecordingIsOnOnlyForTheDaemonsProfileAndServer) {
  ProfileContext context;
  context.resolved.server_url = "https://drav.example";
  context.resolved.profile_name = "work";
  auto config_with = [](std::string name, std::optional<std::string> url, std::optional<GrokBotSettings> bot) {
    ProfileConfig config = ProfileConfig::Fresh();
    Profile profile;
    profile.server_url = std::move(url);
    profile.grok_bot = std::move(bot);
    config.profiles.Set(std::move(name), std::move(profile));
    return config;
  };
  const GrokBotSettings on{true};
  struct Case {
    ProfileConfigLoad load;
    ProfileConfig config;
    std::optional<bool> records;
  };
  // Server addresses match despite a different host case and a trailing slash. A missing file
  // means off, but an unreadable one gives no answer, even with a matching profile beside it, so
  // the service can keep its last known value.
  const std::vector<Case> cases = {
      {ProfileConfigLoad::kOk, config_with("work", "https://DRAV.example/", on), true},
      {ProfileConfigLoad::kOk, config_with("work", "https://other.example", on), false},
      {ProfileConfigLoad::kOk, config_with("home", "https://drav.example", on), false},
      {ProfileConfigLoad::kOk, config_with("work", "https://drav.example", GrokBotSettings{false}), false},
      {ProfileConfigLoad::kOk, config_with("work", "https://drav.example", GrokBotSettings{}), false},
      {ProfileConfigLoad::kOk, config_with("work", "https://drav.example", std::nullopt), false},
      {ProfileConfigLoad::kMissing, ProfileConfig::Fresh(), false},
      {ProfileConfigLoad::kUnreadable, config_with("work", "https://drav.example", on), std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(GrokBotWatcherService::Records(cases[i].load, cases[i].config, context), cases[i].records) << i;
  }
  // A failed run has no "on but not running" explanation, which is why the first test counts four
  // such lines and not five.
  EXPECT_EQ(GrokBotWatcherService::Explain(GrokBotWatchOutcome::kFailed), std::nullopt);
}

}  // namespace
}  // namespace drav
