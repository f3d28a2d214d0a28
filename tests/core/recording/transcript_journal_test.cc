/*
 * Exercises the transcript journal from opening to completion, and the polling that discovers a
 * transcript file. OpenAsync writes a session_started line itself; after that Record only queues
 * envelopes, and a writer takes them one by one, locks the path and appends. The tests steer this
 * with three tools: a start gate that holds the writer back, an appender that can fail or stop at
 * a chosen block, and a manual clock that ends waits. They then compare the file, the kept blocks
 * and the captured log. Loops that wait for a state must yield, since the journal's coroutines run
 * on the same executor as the test.
 */
#include "core/recording/transcript_journal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <csignal>
#include <optional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/spawn.h"
#include "core/async/thread_pool.h"
#include "core/fs/atomic_write.h"
#include "core/json/json.h"
#include "core/recording/transcript_discovery.h"
#include "tests/support/captured_log.h"
#include "tests/support/child_run.h"
#include "tests/support/manual_clock.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::CapturedLog;
using testing_support::ManualClock;
using testing_support::ReadText;
using testing_support::RunAwaitable;
using testing_support::TempDir;
using testing_support::WriteText;

const std::chrono::system_clock::time_point kNow =
    std::chrono::sys_days{std::chrono::year{2026} / 5 / 6} + std::chrono::hours(7);

// Appends to the real file without syncing (thousands of appends and
// openings stay quick) and keeps each block, so a test sees what went out in one append.
// Fails every append once `fail` is set. `HoldAt(n)` keeps the append of
// block n waiting until `Release`, so a test knows exactly how many items
// the writer has taken from its queue.
class KeptBlocksAppender final : public IJournalAppender {
 public:
  // Runs away from the test's executor thread, which must stay free to poll Holding and call
  // Release while a block is held. The method is const by its interface, hence the mutable
  // members.
  Result<void> Append(const std::string& path, std::string_view bytes) const override {
    std::unique_lock lock(mutex_);
    // Fails before the block is kept, so Blocks never lists an append that did not reach the file.
    if (fail) return Error::Make(ErrorReason::kIo, "disk full");
    blocks_.emplace_back(bytes);
    // The block just added has index size - 1. An empty hold_at_ equals no index, so nothing is
    // held by default.
    if (blocks_.size() - 1 == hold_at_) {
      holding_ = true;
      // The wait gives up the mutex, so Holding, Blocks and Release can run meanwhile. The
      // predicate guards against spurious wake-ups.
      released_.wait(lock, [this] { return !hold_at_; });
      holding_ = false;
    }
    return AppendToFile(path, bytes, AppendOptions{});
  }
  std::vector<std::string> Blocks() const {
    std::lock_guard lock(mutex_);
    return blocks_;
  }
  void HoldAt(size_t block) {
    std::lock_guard lock(mutex_);
    hold_at_ = block;
  }
  bool Holding() const {
    std::lock_guard lock(mutex_);
    return holding_;
  }
  void Release() {
    {
      // Cleared under the mutex, so the waiting append cannot check its predicate and then miss
      // the notification.
      std::lock_guard lock(mutex_);
      hold_at_.reset();
    }
    released_.notify_all();
  }
  // Atomic because a test sets it without taking the mutex that Append holds when reading it.
  std::atomic<bool> fail{false};

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable released_;
  mutable std::vector<std::string> blocks_;
  std::optional<size_t> hold_at_;
  mutable bool holding_ = false;
};

// A last piece without a line feed counts as a line, so torn tails show up in the counts: "a\nb"
// gives two lines, "a\n" gives one and an empty text none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

AcpEventEnvelope Envelope(std::string text, bool ephemeral = false) {
  AcpEventEnvelope envelope;
  envelope.kind = "assistant_text";
  envelope.text = std::move(text);
  envelope.ephemeral = ephemeral;
  return envelope;
}

// Gives nullopt for a line that is not a whole envelope, which is how the tests recognise torn
// lines.
std::optional<AcpEventEnvelope> Parse(const std::string& line) {
  Result<AcpEventEnvelope> read = json::Read<AcpEventEnvelope>(line);
  if (!read) return std::nullopt;
  return *read;
}

std::string GapText(int count) { return std::to_string(count) + " envelopes were not recorded to this journal"; }

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // Masks out the file type bits, leaving the permissions with the set-id and sticky bits.
  return info.st_mode & 07777;
}

// Puts the caller at the back of the executor's queue, so handlers that are ready run before it
// goes on.
asio::awaitable<void> Yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// The journals of a test share one clock and one set of path locks with the test itself. That lets
// it hold the journal's path, or run out a wait, from outside.
class TranscriptJournalTest : public testing::Test {
 protected:
  // A journal of the agent stem "stem" under the temporary state directory.
  std::shared_ptr<TranscriptJournal> Journal(asio::any_io_executor executor, const IJournalAppender& appender,
                                             TranscriptJournal::Options options = {}) {
    JournalServices services{executor, clock_, Logger("test.journal"), locks_, appender};
    return std::make_shared<TranscriptJournal>(services, Path(), std::move(options));
  }
  std::string Path() const { return state_.path() + "/transcripts/stem.jsonl"; }

  TempDir state_;
  // Declared before locks_, which is built from it; members are initialised in the order of their
  // declaration.
  ManualClock clock_{kNow};
  JournalPathLocks locks_{clock_};
  FileJournalAppender file_appender_;
  KeptBlocksAppender kept_;
};

TEST_F(TranscriptJournalTest, OpensWithSessionStartedAndAppendsEachEnvelopeAsALine) {
  RunAwaitable([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    JournalServices services{executor, clock_, Logger("test.journal"), locks_, file_appender_};
    auto journal = TranscriptJournal::ForAgent(services, state_.path(), "stem");
    EXPECT_EQ(journal->Path(), Path());
    journal->Record(Envelope("before open"));  // ignored
    EXPECT_TRUE(co_await journal->OpenAsync("/work/repo", "gpt-5"));
    EXPECT_TRUE(journal->IsOpen());
    EXPECT_TRUE(journal->CreatedFile());
    journal->Record(Envelope("one"));
    journal->Record(Envelope("two"));
    EXPECT_TRUE(co_await journal->CompleteAsync());
    EXPECT_TRUE(co_await journal->CompleteAsync()) << "a second completion answers the first's result";
    // Dropped without an error; the line count of 4 below would show it otherwise.
    journal->Record(Envelope("after completion"));

    // A later journal of the same path finds the file and appends to it.
    auto again = TranscriptJournal::ForAgent(services, state_.path(), "stem");
    // An existing file gets another session_started line, so one file may hold several sessions
    // one after another.
    EXPECT_TRUE(co_await again->OpenAsync(std::nullopt, std::nullopt));
    EXPECT_FALSE(again->CreatedFile());
    EXPECT_TRUE(co_await again->CompleteAsync());
  }());
  const std::vector<std::string> lines = Lines(ReadText(Path()));
  ASSERT_EQ(lines.size(), 4u) << ReadText(Path());
  const auto started = Parse(lines[0]);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->kind, "session_started");
  EXPECT_EQ(started->contract_version, 1);
  EXPECT_EQ(started->seq, 0);
  EXPECT_EQ(started->cwd, "/work/repo");
  EXPECT_EQ(started->model, "gpt-5");
  // The manual clock's 07:00, written with seven fractional digits and a numeric offset.
  EXPECT_EQ(started->timestamp_iso, "2026-05-06T07:00:00.0000000+00:00");
  EXPECT_EQ(Parse(lines[1])->text, "one");
  EXPECT_EQ(Parse(lines[2])->text, "two");
  EXPECT_EQ(Parse(lines[3])->kind, "session_started");
  // Directory and file are open to their owner alone.
  EXPECT_EQ(ModeOf(state_.path() + "/transcripts"), 0700u);
  EXPECT_EQ(ModeOf(Path()), 0600u);
}

// With the queue full, refused envelopes travel as one gap note in the same
// append as the next envelope that gets through; those refused after the
// last one are noted once at the end; ephemeral ones are never counted.
TEST_F(TranscriptJournalTest, LostEnvelopesAreNotedBesideTheNextOneOrAtTheEnd) {
  const JournalItem item{Envelope("x"), 3};
  EXPECT_EQ(item.ToString(), "JournalItem { Envelope = assistant_text #0, GapBefore = 3 }");
  EXPECT_EQ(item, (JournalItem{Envelope("x"), 3}));

  RunAwaitable([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto gate = std::make_shared<Event>(executor);
    // With the gate closed the writer takes nothing, so exactly kQueueCapacity envelopes fit and
    // the next three are refused.
    auto journal = Journal(executor, kept_, {.start_gate = gate});
    EXPECT_TRUE(co_await journal->OpenAsync(std::nullopt, std::nullopt));
    for (size_t i = 0; i < TranscriptJournal::kQueueCapacity; ++i) journal->Record(Envelope("queued"));
    for (int i = 0; i < 3; ++i) journal->Record(Envelope("refused"));
    journal->Record(Envelope("never written", /*ephemeral=*/true));
    // Three, not four: the ephemeral envelope was refused without being counted.
    EXPECT_EQ(journal->PendingGap(), 3u);
    // The writer takes one item and is held writing it (block 1, after the
    // opening line), which makes room for exactly one more.
    kept_.HoldAt(1);
    gate->Set();
    while (!kept_.Holding()) co_await Yield();
    journal->Record(Envelope("after the gap"));
    // The envelope that got the free slot took the count of 3 with it, so counting starts again
    // from zero.
    EXPECT_EQ(journal->PendingGap(), 0u);
    journal->Record(Envelope("refused at the end"));
    journal->Record(Envelope("refused at the end"));
    EXPECT_EQ(journal->PendingGap(), 2u);
    kept_.Release();
    EXPECT_TRUE(co_await journal->CompleteAsync());
  }());

  const std::vector<std::string> blocks = kept_.Blocks();
  // One opening line, one block for each queued envelope, the joined block, and the closing note.
  ASSERT_EQ(blocks.size(), 1 + TranscriptJournal::kQueueCapacity + 2);
  // Block 0 is the opening line and blocks 1 to kQueueCapacity are the queued envelopes, so the
  // joined block comes next.
  const std::vector<std::string> joined = Lines(blocks[1 + TranscriptJournal::kQueueCapacity]);
  ASSERT_EQ(joined.size(), 2u) << "the note and its envelope in one append";
  EXPECT_EQ(Parse(joined[0])->kind, "system_note");
  EXPECT_EQ(Parse(joined[0])->text, GapText(3));
  EXPECT_EQ(Parse(joined[0])->timestamp_iso, "2026-05-06T07:00:00.0000000+00:00");
  EXPECT_EQ(Parse(joined[1])->text, "after the gap");
  EXPECT_EQ(Parse(blocks.back())->text, GapText(2));

  const std::string file = ReadText(Path());
  EXPECT_EQ(file.find("never written"), std::string::npos);
  EXPECT_EQ(file.find("refused"), std::string::npos);
  // One more line than there are blocks, because the joined block holds two.
  EXPECT_EQ(Lines(file).size(), 1 + TranscriptJournal::kQueueCapacity + 2 + 1);
}

TEST_F(TranscriptJournalTest, OpenGivesUpWhenAnotherHolderKeepsThePathForTwoSeconds) {
  CapturedLog log;
  RunAwaitable([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // Held to the end of the coroutine, so the open can finish only by running out of time.
    auto held = co_await locks_.AcquireAsync(Path(), 2s);
    EXPECT_TRUE(held && *held);
    auto journal = Journal(executor, kept_);
    std::optional<bool> opened;
    Spawn(executor, "open", [](std::shared_ptr<TranscriptJournal> journal, std::optional<bool>& opened)
                                -> asio::awaitable<void> { opened = co_await journal->OpenAsync("/w", "m"); }(
                                    journal, opened));
    while (clock_.WaiterCount() == 0) co_await Yield();
    // Stops one millisecond short of the limit, so this step and the next fix the wait at exactly
    // 2 s.
    clock_.Advance(2s - 1ms);
    co_await Yield();
    EXPECT_FALSE(opened.has_value());
    clock_.Advance(1ms);
    while (!opened) co_await Yield();
    EXPECT_FALSE(*opened);
    EXPECT_FALSE(journal->IsOpen());
    journal->Record(Envelope("ignored"));
    // A journal that never opened ignores envelopes; it does not count them as a gap.
    EXPECT_EQ(journal->PendingGap(), 0u);
    EXPECT_TRUE(co_await journal->CompleteAsync()) << "no writer ever ran";
  }());
  EXPECT_TRUE(log.Contains("Transcript journal " + Path() + ": could not take the path lock to open"));
  EXPECT_TRUE(kept_.Blocks().empty());
}

TEST_F(TranscriptJournalTest, AWriterThatOutlastsTheCompletionWaitIsAbandoned) {
  CapturedLog log;
  RunAwaitable([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto gate = std::make_shared<Event>(executor);  // never set: the writer stays stuck
    auto journal = Journal(executor, kept_, {.start_gate = gate});
    EXPECT_TRUE(co_await journal->OpenAsync(std::nullopt, std::nullopt));
    journal->Record(Envelope("stuck"));
    std::optional<bool> completed;
    Spawn(executor, "complete", [](std::shared_ptr<TranscriptJournal> journal, std::optional<bool>& completed)
                                    -> asio::awaitable<void> { completed = co_await journal->CompleteAsync(); }(
                                        journal, completed));
    while (clock_.WaiterCount() == 0) co_await Yield();
    // Safe to advance only now that the completion wait is registered with the clock; otherwise
    // the wait would start after the jump and never end.
    clock_.Advance(TranscriptJournal::kCompletionWait);
    while (!completed) co_await Yield();
    EXPECT_FALSE(*completed);
    // Answers at once from the stored result. A new wait would hang here, as nobody advances the
    // clock again.
    EXPECT_FALSE(co_await journal->CompleteAsync()) << "the first result stays";
    journal->Record(Envelope("dropped"));
    EXPECT_EQ(journal->PendingGap(), 0u) << "a completing journal drops without counting";
  }());
  // The writer was stuck at its gate and had taken nothing, so no item is in flight and the one
  // envelope is still queued.
  EXPECT_TRUE(log.Contains("Transcript journal " + Path() +
                           ": abandoning the writer — item (none) in flight, 1 queued, 0 unrecorded"));
  // The opening line is there although the gate never opened, because OpenAsync appends it itself
  // and does not go through the queue.
  EXPECT_EQ(Lines(ReadText(Path())).size(), 1u) << "only the opening line";
}

TEST_F(TranscriptJournalTest, DisposeStopsTheWriterAndLaterCompletionsAnswerFalse) {
  RunAwaitable([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto journal = Journal(executor, kept_);
    EXPECT_TRUE(co_await journal->OpenAsync(std::nullopt, std::nullopt));
    journal->Dispose();
    EXPECT_FALSE(co_await journal->CompleteAsync());
    // Disposing twice must do no harm.
    journal->Dispose();
  }());
}

TEST_F(TranscriptJournalTest, AFailedAppendEndsTheWriterAndReportsWhatIsLost) {
  CapturedLog log;
  RunAwaitable([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto gate = std::make_shared<Event>(executor);
    auto journal = Journal(executor, kept_, {.start_gate = gate});
    EXPECT_TRUE(co_await journal->OpenAsync(std::nullopt, std::nullopt));
    for (int i = 0; i < 4; ++i) journal->Record(Envelope("lost"));
    // Set after the open, whose own line goes through the same appender, and before the gate, so
    // that the first queued envelope is the one that fails.
    kept_.fail = true;
    gate->Set();
    EXPECT_TRUE(co_await journal->CompleteAsync()) << "the writer ended within the wait";
    journal->Record(Envelope("after the failure"));
    // After a failure the journal drops envelopes without counting, as there is no later append
    // that could carry a note.
    EXPECT_EQ(journal->PendingGap(), 0u);
  }());
  // Of the four envelopes one was in the failing append, which leaves 3 in the queue.
  EXPECT_TRUE(log.Contains("Transcript journal " + Path() +
                           ": write failed; 3 queued and 0 unrecorded envelopes are lost: disk full"));

  // A path lock held past the writer's 2 s wait fails the write the same way.
  kept_.fail = false;
  RunAwaitable([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto journal = Journal(executor, kept_);
    EXPECT_TRUE(co_await journal->OpenAsync(std::nullopt, std::nullopt));
    // Taken after the open, which needs this lock for itself and has let go of it by now. From
    // here on each write has to wait.
    auto held = co_await locks_.AcquireAsync(Path(), 2s);
    journal->Record(Envelope("waits for the lock"));
    journal->Record(Envelope("lost"));
    // The writer's lock wait is the only wait left to run out.
    while (!log.Contains("could not take the journal path lock")) {
      // Time moves only while something waits on the clock, so the jump always falls into a wait
      // that has begun.
      if (clock_.WaiterCount() > 0) clock_.Advance(TranscriptJournal::kLockWait);
      co_await Yield();
    }
  }());
  // The first envelope was in the writer's hands when its lock wait ran out, so only the second is
  // counted as queued.
  EXPECT_TRUE(log.Contains("Transcript journal " + Path() +
                           ": write failed; 1 queued and 0 unrecorded envelopes are lost: could not take the "
                           "journal path lock"));
}

TEST_F(TranscriptJournalTest, OpenFailsForAPathItCannotWrite) {
  CapturedLog log;
  ASSERT_EQ(::mkdir((state_.path() + "/transcripts").c_str(), 0700), 0);
  // A directory cannot be opened for writing whatever rights the user has, so the open fails even
  // when the tests run as root.
  ASSERT_EQ(::mkdir(Path().c_str(), 0700), 0);  // a directory where the file belongs
  RunAwaitable([&]() -> asio::awaitable<void> {
    auto journal = Journal(co_await asio::this_coro::executor, kept_);
    EXPECT_FALSE(co_await journal->OpenAsync(std::nullopt, std::nullopt));
    // True means that no writer is left running, not that anything was written.
    EXPECT_TRUE(co_await journal->CompleteAsync());
  }());
  EXPECT_TRUE(log.Contains("Transcript journal " + Path() + ": open failed; the session will not be journaled"));
}

// Every prefix of a journal (as a crash may leave it) stays readable up to
// its last whole line, and the next opening's line stands alone.
TEST_F(TranscriptJournalTest, EveryTruncationKeepsItsWholeLinesAndTheNextOpeningLineWhole) {
  std::string whole;
  RunAwaitable([&]() -> asio::awaitable<void> {
    auto journal = Journal(co_await asio::this_coro::executor, kept_);
    EXPECT_TRUE(co_await journal->OpenAsync("/w", "m"));
    // The text has quotes and a line feed on purpose: they must be escaped, or this envelope would
    // spread over more than one line.
    journal->Record(Envelope("ünïcode \"quoted\"\nand a line feed"));
    EXPECT_TRUE(co_await journal->CompleteAsync());
  }());
  whole = ReadText(Path());
  // The opening line and one envelope, which shows that the line feed in the text did not split
  // it.
  ASSERT_EQ(Lines(whole).size(), 2u);

  // Runs from the empty file to the untouched one, both included, cutting one byte later each
  // time.
  for (size_t length = 0; length <= whole.size(); ++length) {
    const std::string prefix = whole.substr(0, length);
    WriteText(Path(), prefix);
    RunAwaitable([&]() -> asio::awaitable<void> {
      auto journal = Journal(co_await asio::this_coro::executor, kept_);
      EXPECT_TRUE(co_await journal->OpenAsync("/again", std::nullopt)) << length;
      EXPECT_TRUE(co_await journal->CompleteAsync());
    }());
    const std::vector<std::string> before = Lines(prefix);
    const std::vector<std::string> after = Lines(ReadText(Path()));
    // Also true when only the final line feed is missing, that is, when the last line is complete
    // but not ended.
    const bool torn = !prefix.empty() && prefix.back() != '\n';
    // Just one line more, even after a torn end: the opening must end the torn line first, yet add
    // no blank line when the file already ended in a line feed.
    ASSERT_EQ(after.size(), before.size() + 1) << length;
    for (size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(after[i], before[i]) << length;
      // The last line of a torn prefix may be half an envelope, so it is compared with the prefix
      // but need not parse.
      if (!torn || i + 1 < before.size()) EXPECT_TRUE(Parse(after[i])) << length << ": " << after[i];
    }
    const auto opening = Parse(after.back());
    ASSERT_TRUE(opening) << length << ": " << after.back();
    // The new cwd proves that this is the latest opening line, not the "/w" one kept from the
    // prefix.
    EXPECT_EQ(opening->cwd, "/again");
  }
}

// A process that dies while appending leaves a torn line; the next journal
// of the path still writes whole lines after it.
TEST_F(TranscriptJournalTest, AWriterKilledMidLineLeavesTheNextJournalWholeLines) {
  RunAwaitable([&]() -> asio::awaitable<void> {
    auto journal = Journal(co_await asio::this_coro::executor, file_appender_);
    EXPECT_TRUE(co_await journal->OpenAsync("/w", std::nullopt));
    EXPECT_TRUE(co_await journal->CompleteAsync());
  }());
  // The shell receives the path as $0, appends half an envelope without a line feed, and then
  // kills itself. No clean-up can run, just as in a crash.
  const auto died = testing_support::RunChild(
      {"/bin/sh", "-c", "printf '%s' '{\"contract_version\":1,\"seq\":4,\"kind\":\"assist' >> \"$0\"; kill -9 $$",
       Path()});
  // Makes sure the shell really died from the signal and did not fail earlier, for example in its
  // printf.
  ASSERT_EQ(died.term_signal, SIGKILL);
  RunAwaitable([&]() -> asio::awaitable<void> {
    auto journal = Journal(co_await asio::this_coro::executor, file_appender_);
    EXPECT_TRUE(co_await journal->OpenAsync("/next", std::nullopt));
    journal->Record(Envelope("after the crash"));
    EXPECT_TRUE(co_await journal->CompleteAsync());
  }());
  const std::vector<std::string> lines = Lines(ReadText(Path()));
  // The first opening, the torn piece, the "/next" opening and the envelope recorded after it.
  ASSERT_EQ(lines.size(), 4u) << ReadText(Path());
  EXPECT_TRUE(Parse(lines[0]));
  EXPECT_FALSE(Parse(lines[1])) << "the torn line stays on its own";
  EXPECT_EQ(Parse(lines[2])->cwd, "/next");
  EXPECT_EQ(Parse(lines[3])->text, "after the crash");
}

// Another process appending whole lines to the same file while the writer
// runs: both sides' lines come out whole, none interleaved inside another.
TEST_F(TranscriptJournalTest, AnotherProcessAppendingMeanwhileNeverSplitsALine) {
  RunAwaitable([&]() -> asio::awaitable<void> {
    auto journal = Journal(co_await asio::this_coro::executor, file_appender_);
    EXPECT_TRUE(co_await journal->OpenAsync(std::nullopt, std::nullopt));
    // Long lines give the two appenders more chance to overlap, and "j" against "o" shows which
    // side a line came from.
    const std::string big(3000, 'j');
    // Written by the appender thread and read only after the join, so it needs no lock.
    std::optional<testing_support::ChildResult> other;
    // The other appender: 300 lines of 5,000 bytes, each in one write.
    std::thread appender([&] {
      other = testing_support::RunChild(
          {"/bin/sh", "-c",
           "line=$(head -c 5000 /dev/zero | tr '\\0' o); i=0; while [ $i -lt 300 ]; do printf '%s\\n' \"$line\" >> "
           "\"$0\"; i=$((i+1)); done",
           Path()});
    });
    for (int i = 0; i < 300; ++i) {
      journal->Record(Envelope(big));
      // Lets the journal's coroutines run between batches, so the writer can take items while the
      // loop is still recording.
      if (i % 20 == 0) co_await Yield();
    }
    EXPECT_TRUE(co_await journal->CompleteAsync());
    // join() blocks, so it runs on the pool and leaves the executor free.
    co_await RunOnPool([&] { appender.join(); });
    EXPECT_EQ(other->exit_code, 0) << other->stderr_text;
  }());
  const std::vector<std::string> lines = Lines(ReadText(Path()));
  size_t ours = 0;
  size_t theirs = 0;
  for (const std::string& line : lines) {
    if (line == std::string(5000, 'o')) {
      ++theirs;
    } else {
      const auto envelope = Parse(line);
      // A line that is neither all "o" nor a whole envelope means one side's append landed inside
      // the other's.
      ASSERT_TRUE(envelope) << line.substr(0, 80);
      ++ours;
    }
  }
  EXPECT_EQ(theirs, 300u);
  // The opening line and the 300 envelopes.
  EXPECT_EQ(ours, 301u);
}

TEST(TranscriptDiscoveryTest, PollsUntilTheLocatorFindsThenCallsFoundOnce) {
  ManualClock clock(kNow);
  RunAwaitable([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    TranscriptDiscovery discovery(clock, 2s);
    int calls = 0;
    std::vector<std::pair<std::string, int>> found;
    std::optional<bool> result;
    const auto started = clock.SteadyNow();
    std::chrono::nanoseconds elapsed{};
    TranscriptDiscovery::Locate<std::string, int> locate =
        [&](std::set<std::string>& seen) -> std::optional<std::pair<std::string, int>> {
      // Adds one entry per call, so three entries at the third call prove that the same set is
      // passed in each time.
      seen.insert("call " + std::to_string(++calls));
      if (calls < 3) return std::nullopt;
      EXPECT_EQ(seen.size(), 3u) << "the seen set lives across calls";
      return std::pair<std::string, int>("/t.jsonl", 7);
    };
    TranscriptDiscovery::Found<std::string, int> on_found = [&](std::string path,
                                                                int value) -> asio::awaitable<void> {
      found.emplace_back(std::move(path), value);
      // Measured inside the callback, so it covers the polling alone.
      elapsed = clock.SteadyNow() - started;
      co_return;
    };
    Spawn(executor, "discovery",
          [](const TranscriptDiscovery& discovery, auto locate, auto on_found,
             std::optional<bool>& result) -> asio::awaitable<void> {
            result = co_await discovery.RunAsync<std::string, int>(locate, on_found, {});
          }(discovery, locate, on_found, result));
    // One poll interval after each miss.
    int advanced_after = 0;
    while (!result) {
      // Moves the clock once for each miss: without the check against calls, a waiter still
      // registered could be advanced twice and spoil the elapsed time.
      if (clock.WaiterCount() > 0 && advanced_after != calls) {
        advanced_after = calls;
        clock.Advance(2s);
      }
      co_await Yield();
    }
    EXPECT_TRUE(*result);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(found, (std::vector<std::pair<std::string, int>>{{"/t.jsonl", 7}}));
    // Calls one and two miss and are each followed by a 2 s wait; the third finds at once, without
    // a wait before or after.
    EXPECT_EQ(elapsed, 4s) << "two poll intervals";

    CancelSource cancel;
    cancel.Cancel();
    // calls is already 3, so the locator would find at its next call. A false result shows that
    // the cancelled token wins over a find.
    const bool ran = co_await discovery.RunAsync<std::string, int>(locate, on_found, cancel.Token());
    EXPECT_FALSE(ran);
    CancelSource later;
    std::optional<bool> cancelled;
    // Never finds anything, so only the cancellation can end this run.
    TranscriptDiscovery::Locate<std::string, int> never = [](std::set<std::string>&) {
      return std::optional<std::pair<std::string, int>>();
    };
    Spawn(executor, "cancelled discovery",
          [](const TranscriptDiscovery& discovery, auto locate, auto on_found, CancelToken token,
             std::optional<bool>& result) -> asio::awaitable<void> {
            result = co_await discovery.RunAsync<std::string, int>(locate, on_found, token);
          }(discovery, never, on_found, later.Token(), cancelled));
    while (clock.WaiterCount() == 0) co_await Yield();
    // Cancels in the middle of a poll wait. The clock stays still from here, so the run must end
    // through the token and not through the interval.
    later.Cancel();
    while (!cancelled) co_await Yield();
    EXPECT_FALSE(*cancelled);
  }());
}

}  // namespace
}  // namespace drav
