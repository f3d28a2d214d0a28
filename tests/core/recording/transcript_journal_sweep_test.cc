/*
 * Drives the path locks and the journal sweep on a manual clock, so waits end only when a test
 * advances it. A sweep pass looks at the files under transcripts, leaves those that are young,
 * live or recorded under agents, and takes the path lock before it deletes. The tests hold that
 * same lock to make a pass wait, then check what is left on disk and how many passes ran.
 * Coroutines are spawned on the test's own executor, so a test has to yield for them to make
 * progress.
 */
#include "core/recording/transcript_journal_sweep.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/spawn.h"
#include "tests/support/manual_clock.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::ManualClock;
using testing_support::RunAwaitable;
using testing_support::TempDir;
using testing_support::WriteText;

const std::chrono::system_clock::time_point kSweepNow = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4};

// Sets the access time and the modification time alike, in whole seconds, so a file's age is exact
// against kSweepNow.
void SetJournalMtime(const std::string& path, std::chrono::system_clock::time_point time) {
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  timespec times[2] = {{since, 0}, {since, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

struct LiveStems : ILiveJournalStems {
  // The transparent comparator lets contains() take a string_view without building a string.
  std::set<std::string, std::less<>> live;
  bool IsLiveJournalStem(std::string_view stem) const override { return live.contains(stem); }
};

TEST(JournalPathLocksTest, OnePathOneHolderAndNothingKeptAfter) {
  ManualClock clock;
  JournalPathLocks locks(clock);
  RunAwaitable([&]() -> asio::awaitable<void> {
    auto first = co_await locks.AcquireAsync("/a/b", 2s);
    EXPECT_TRUE(first && *first);
    // The same path with a trailing "/" waits for the holder; the wait runs out.
    auto executor = co_await asio::this_coro::executor;
    // The outer optional tells "still waiting" from "finished"; inside it, an empty lease means
    // the wait ran out and an error means it was cancelled.
    std::optional<Result<std::optional<JournalPathLocks::Lease>>> second;
    // Arguments, not captures: the coroutine outlives the lambda object.
    Spawn(executor, "second holder",
          [](JournalPathLocks& locks, auto& second) -> asio::awaitable<void> {
            second.emplace(co_await locks.AcquireAsync("/a/b/", 2s));
          }(locks, second));
    while (clock.WaiterCount() == 0) co_await asio::post(executor, asio::use_awaitable);
    EXPECT_FALSE(second.has_value());
    // The loop above makes sure the wait is registered first; time advanced before that would not
    // count towards it.
    clock.Advance(2s);
    while (!second) co_await asio::post(executor, asio::use_awaitable);
    EXPECT_TRUE(*second && !**second);
    // The waiter that gave up leaves no entry behind; the one path counted belongs to the first
    // holder.
    EXPECT_EQ(locks.PathCount(), 1u);
    first->value().Dispose();
    EXPECT_EQ(locks.PathCount(), 0u);
    // A cancelled wait for a held path is a cancellation, not a time-out.
    auto again = co_await locks.AcquireAsync("/a/b", 2s);
    EXPECT_TRUE(again && *again);
    CancelSource cancelled;
    cancelled.Cancel();
    auto refused = co_await locks.AcquireAsync("/a/b", 2s, cancelled.Token());
    EXPECT_TRUE(!refused && refused.error().IsCancelled());
  }());
}

TEST(TranscriptJournalSweepTest, DeletesOnlyOldJournalsOfAgentsGoneWithoutARecord) {
  TempDir dir;
  ManualClock clock(kSweepNow);
  JournalPathLocks locks(clock);
  LiveStems live;
  live.live.insert("running");
  TranscriptJournalSweep sweep(dir.path(), clock, Logger("test"), live, locks);
  RunAwaitable(sweep.RunOnceAsync({}));  // no directory: nothing to do
  std::filesystem::create_directories(dir / "transcripts");
  std::filesystem::create_directories(dir / "agents");
  for (std::string stem : {"old", "recorded", "running", "young", "edge"}) {
    WriteText(dir / ("transcripts/" + stem + ".jsonl"), "{}\n");
  }
  WriteText(dir / "transcripts/old.txt", "");
  WriteText(dir / "agents/recorded.json", "{}");
  for (std::string stem : {"old", "recorded", "running"}) {
    SetJournalMtime(dir / ("transcripts/" + stem + ".jsonl"), kSweepNow - 31 * 24h);
  }
  SetJournalMtime(dir / "transcripts/old.txt", kSweepNow - 31 * 24h);
  SetJournalMtime(dir / "transcripts/young.jsonl", kSweepNow - 29 * 24h);
  // Exactly 30 days old is still kept: the limit has to be passed, as the 31-day files do.
  SetJournalMtime(dir / "transcripts/edge.jsonl", kSweepNow - 30 * 24h);
  RunAwaitable(sweep.RunOnceAsync({}));
  EXPECT_EQ(testing_support::ListNames(dir / "transcripts"),
            (std::vector<std::string>{"edge.jsonl", "old.txt", "recorded.jsonl", "running.jsonl", "young.jsonl"}));
  // The agent record was all that protected this old journal, so the next pass deletes it.
  std::filesystem::remove(dir / "agents/recorded.json");
  RunAwaitable(sweep.RunOnceAsync({}));
  EXPECT_FALSE(std::filesystem::exists(dir / "transcripts/recorded.jsonl"));
  // The pass that found no directory counts as started and finished too.
  EXPECT_EQ(sweep.PassesStarted(), 3);
  EXPECT_EQ(sweep.PassesFinished(), 3);
}

TEST(TranscriptJournalSweepTest, AHeldJournalIsLeftAndOverlappingPassesDoNotRun) {
  TempDir dir;
  ManualClock clock(kSweepNow);
  JournalPathLocks locks(clock);
  LiveStems live;
  TranscriptJournalSweep sweep(dir.path(), clock, Logger("test"), live, locks);
  std::filesystem::create_directories(dir / "transcripts");
  const std::string journal = dir / "transcripts/held.jsonl";
  WriteText(journal, "{}\n");
  SetJournalMtime(journal, kSweepNow - 40 * 24h);
  RunAwaitable([&]() -> asio::awaitable<void> {
    // The lease lives until this coroutine ends, so the first pass cannot get the lock however
    // long it waits.
    auto held = co_await locks.AcquireAsync(journal, 1s);
    auto executor = co_await asio::this_coro::executor;
    bool done = false;
    Spawn(executor, "first pass", [](auto& sweep, bool& done) -> asio::awaitable<void> {
      co_await sweep.RunOnceAsync({});
      done = true;
    }(sweep, done));
    while (clock.WaiterCount() == 0) co_await asio::post(executor, asio::use_awaitable);
    // A second pass while the first waits for the lock returns at once.
    co_await sweep.RunOnceAsync({});
    // Still 1, because a pass that finds another one running does not count as started.
    EXPECT_EQ(sweep.PassesStarted(), 1);
    clock.Advance(TranscriptJournalSweep::kLockWait);
    while (!done) co_await asio::post(executor, asio::use_awaitable);
    EXPECT_TRUE(std::filesystem::exists(journal));
  }());
  // With the lease gone, the same 40-day-old journal is deleted. The earlier pass therefore
  // skipped it without leaving anything that blocks a later one.
  RunAwaitable(sweep.RunOnceAsync({}));
  EXPECT_FALSE(std::filesystem::exists(journal));
}

}  // namespace
}  // namespace drav
