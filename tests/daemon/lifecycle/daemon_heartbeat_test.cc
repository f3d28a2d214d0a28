/*
 * Runs the DaemonHeartbeat loop on an io_context that the test polls by hand, with a manual clock
 * in place of real time, and checks what the beats leave on disk. The tests that run the loop
 * share one order: start it, move the clock, then settle the context so that the woken coroutine
 * can act before anything is asserted. They finish by cancelling the loop's token and checking
 * that it returned. A last test asks for the beat of a name that never had one.
 */
#include "daemon/lifecycle/daemon_heartbeat.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/test_task.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;
using std::chrono::system_clock;

class DaemonHeartbeatTest : public testing_support::ScratchDirTest {
 protected:
  void StartBeating(const std::string& directory) {
    heartbeat_.emplace(DaemonStore(directory), "box", Logger("drav.Lifecycle.DaemonHeartbeat"), clock_);
    asio::co_spawn(io_, [this]() -> asio::awaitable<void> {
      co_await heartbeat_->RunAsync(stopping_.Token());
      // Reached only if RunAsync returns normally. An exception goes to the completion handler
      // instead and leaves this false, so Stop() fails too.
      ended_ = true;
    }, testing_support::FailTestOnException{"heartbeat"});
    Settle();
  }
  void Settle() {
    // poll() runs what is ready and returns without blocking, so a loop asleep on the manual clock
    // cannot hang the test.
    for (int i = 0; i < 10; ++i) io_.poll();
  }
  void Stop() {
    stopping_.Cancel();
    Settle();
    EXPECT_TRUE(ended_);
  }

  asio::io_context io_;
  testing_support::ManualClock clock_{system_clock::time_point(seconds(1'800'000'000))};
  std::optional<DaemonHeartbeat> heartbeat_;
  CancelSource stopping_;
  bool ended_ = false;
};

TEST_F(DaemonHeartbeatTest, TheFirstBeatComesOnePeriodInAndCarriesTheClocksTime) {
  const std::string daemons = (root_ / "daemons").string();
  const DaemonStore store(daemons);
  StartBeating(daemons);
  clock_.Advance(seconds(30));
  Settle();
  EXPECT_EQ(DaemonHeartbeat::LastBeat(store, "box"), std::nullopt);

  clock_.Advance(seconds(30));
  Settle();
  // Start value plus 30 s plus 30 s: the beat must carry the manual clock's time, not the time at
  // which the file was really written.
  EXPECT_EQ(DaemonHeartbeat::LastBeat(store, "box"), system_clock::time_point(seconds(1'800'000'060)));
  struct stat st {};
  ASSERT_EQ(::stat(daemons.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(store.File("box", "heartbeat").c_str(), &st), 0);
  // The file holds no bytes, so the time read back above cannot come from its content.
  EXPECT_EQ(st.st_size, 0);

  clock_.Advance(seconds(60));
  Settle();
  EXPECT_EQ(DaemonHeartbeat::LastBeat(store, "box"), system_clock::time_point(seconds(1'800'000'120)));
  Stop();
}

TEST_F(DaemonHeartbeatTest, AFailingBeatWarnsAndTheLoopGoesOn) {
  testing_support::CapturedLog log;
  // A file where the daemons directory should be: no beat can be written,
  // whoever runs the test.
  const auto daemons = root_ / "daemons";
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // loop starts.
  std::ofstream(daemons) << "in the way";
  StartBeating(daemons.string());
  for (int minute = 1; minute <= 2; ++minute) {
    clock_.Advance(seconds(60));
    Settle();
  }
  const auto texts = log.Texts();
  // Exactly one warning for each of the two periods: a failed beat is neither silent nor repeated
  // before the next one is due.
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const auto& t) { return t.find("Could not write the heartbeat file") != std::string::npos; }),
            2);
  EXPECT_FALSE(ended_);
  // With the path free again, the same loop has to create the directory and write its third beat
  // without a restart.
  std::filesystem::remove(daemons);
  clock_.Advance(seconds(60));
  Settle();
  EXPECT_TRUE(DaemonHeartbeat::LastBeat(DaemonStore(daemons.string()), "box"));
  Stop();
}

TEST_F(DaemonHeartbeatTest, LastBeatOfANameWithoutAFileIsNone) {
  EXPECT_EQ(DaemonHeartbeat::LastBeat(DaemonStore(root_.string()), "nobody"), std::nullopt);
}

}  // namespace
}  // namespace drav
