/*
 * Checks the bounded buffer that passes transcript envelopes from a producer to a reader. An
 * ordinary envelope waits for room when the buffer is full, while an ephemeral one is dropped. A
 * wait can end in four ways, each with its own test: room appears, the stall time passes, the
 * owner shuts down, or the buffer is disposed of. The fixture offers envelopes from coroutines and
 * polls the loop, so a test can see an offer that has not returned yet.
 */
#include "daemon/vendors/codex/codex_forward_buffer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/recording/journal_path_locks.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/process_test_util.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/test_task.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::WaitFor;

class CountingStall final : public ICodexForwardStallObserver {
 public:
  // Keeps every call, so a test can tell one stall report from repeated ones and check the time
  // reported.
  void OnForwardBufferStalled(std::chrono::nanoseconds stall_timeout) override { stalls.push_back(stall_timeout); }
  std::vector<std::chrono::nanoseconds> stalls;
};

AcpEventEnvelope Envelope(std::string text, bool ephemeral = false) {
  AcpEventEnvelope envelope;
  envelope.kind = "assistant_text";
  envelope.text = std::move(text);
  envelope.ephemeral = ephemeral;
  return envelope;
}

class CodexForwardBufferTest : public ::testing::Test {
 protected:
  // Without a journal the buffer only forwards. The owner token, clock and stall observer are the
  // fixture's, so a test acts on the buffer through those members.
  std::unique_ptr<CodexForwardBuffer> Buffer(size_t capacity, std::shared_ptr<TranscriptJournal> journal = nullptr) {
    return std::make_unique<CodexForwardBuffer>(io_.get_executor(), capacity, CodexForwardBuffer::kStallTimeout,
                                                clock_, owner_.Token(), stall_, std::move(journal),
                                                Logger("test.codex.buffer"));
  }

  // Offers `envelope` on the loop; `done` is set once the offer returned.
  void Emit(CodexForwardBuffer& buffer, AcpEventEnvelope envelope, bool* done = nullptr) {
    asio::co_spawn(
        io_,
        [&buffer, envelope = std::move(envelope), done]() mutable -> asio::awaitable<void> {
          co_await buffer.EmitAsync(std::move(envelope));
          if (done != nullptr) *done = true;
        },
        testing_support::FailTestOnException{"emit"});
    // Once an io_context runs out of work it is stopped, and polling it again does nothing until
    // it is restarted. The poll takes the offer as far as it can go: to its end, or to the wait
    // for room.
    io_.restart();
    io_.poll();
  }

  std::vector<std::string> Drain(CodexForwardBuffer& buffer) {
    std::vector<std::string> texts;
    while (auto envelope = buffer.Reader().TryRead()) texts.push_back(envelope->text.value_or("-"));
    return texts;
  }

  // Declared before the loop: coroutine frames the loop still holds when it
  // goes (a stall timer) refer to them.
  testing_support::ManualClock clock_;
  CancelSource owner_;
  CountingStall stall_;
  asio::io_context io_;
};

TEST_F(CodexForwardBufferTest, ACanonicalEnvelopeWaitsForRoomAndIsJournaledOnceAccepted) {
  testing_support::TempDir state;
  JournalPathLocks locks(clock_);
  FileJournalAppender appender;
  JournalServices services{io_.get_executor(), clock_, Logger("test.journal"), locks, appender};
  auto journal = TranscriptJournal::ForAgent(services, state.path(), "stem");
  // The journal is opened before the first offer; this is also what writes the `session_started`
  // entry found at the end.
  auto opened = testing_support::AwaitInTest(io_, journal->OpenAsync(std::nullopt, std::nullopt));
  ASSERT_TRUE(opened && *opened);

  auto buffer = Buffer(2, journal);
  Emit(*buffer, Envelope("A"));
  Emit(*buffer, Envelope("B"));
  // The buffer already holds A and B, its full capacity of 2, so the snapshot is dropped without
  // waiting.
  Emit(*buffer, Envelope("dropped snapshot", /*ephemeral=*/true));
  bool third_done = false;
  Emit(*buffer, Envelope("C"), &third_done);
  EXPECT_FALSE(third_done);
  EXPECT_EQ(buffer->Reader().Count(), 2u);

  // Reading A frees the one place that the waiting offer of C needs.
  ASSERT_EQ(buffer->Reader().TryRead()->text, "A");
  ASSERT_TRUE(WaitFor([&] { return third_done; }, &io_));
  EXPECT_EQ(Drain(*buffer), (std::vector<std::string>{"B", "C"}));
  EXPECT_TRUE(stall_.stalls.empty());

  // Completing the journal comes before reading its file, so that the entries are there to be
  // compared.
  auto completed = testing_support::AwaitInTest(io_, journal->CompleteAsync());
  ASSERT_TRUE(completed && *completed);
  std::vector<std::string> journaled;
  std::istringstream lines(testing_support::ReadText(journal->Path()));
  for (std::string line; std::getline(lines, line);) {
    auto envelope = json::Read<AcpEventEnvelope>(line);
    ASSERT_TRUE(envelope.has_value()) << line;
    // The opening entry has no text and is shown by its kind. The dropped snapshot must be
    // missing, and C must follow B although it had to wait.
    journaled.push_back(envelope->text.value_or(envelope->kind));
  }
  EXPECT_EQ(journaled, (std::vector<std::string>{"session_started", "A", "B", "C"}));
}

TEST_F(CodexForwardBufferTest, AWaitPastTheStallTimeStallsTheBufferForGood) {
  auto buffer = Buffer(2);
  Emit(*buffer, Envelope("A"));
  Emit(*buffer, Envelope("B"));
  bool third_done = false;
  Emit(*buffer, Envelope("C"), &third_done);
  // The clock may move only once the stall timer waits on it; otherwise the 29 s might not count
  // towards the limit.
  ASSERT_TRUE(WaitFor([&] { return clock_.WaiterCount() == 1; }, &io_));
  clock_.Advance(29s);
  io_.restart();
  io_.poll();
  EXPECT_FALSE(third_done);
  // 29 s + 1 s reaches the stall time of 30 s, which is also the value the observer is given.
  clock_.Advance(1s);
  ASSERT_TRUE(WaitFor([&] { return third_done; }, &io_));
  EXPECT_EQ(stall_.stalls, std::vector<std::chrono::nanoseconds>{30s});
  EXPECT_TRUE(buffer->Stalled());

  // The stall loses C but not what was accepted before it. The now empty buffer has room, yet D
  // and E are still refused, and the observer is not told a second time.
  EXPECT_EQ(Drain(*buffer), (std::vector<std::string>{"A", "B"}));
  Emit(*buffer, Envelope("D"));
  Emit(*buffer, Envelope("E", /*ephemeral=*/true));
  EXPECT_EQ(buffer->Reader().Count(), 0u);
  EXPECT_EQ(stall_.stalls.size(), 1u);
}

TEST_F(CodexForwardBufferTest, ShutdownEndsAWaitWithoutAStall) {
  auto buffer = Buffer(1);
  Emit(*buffer, Envelope("A"));
  bool second_done = false;
  Emit(*buffer, Envelope("B"), &second_done);
  EXPECT_FALSE(second_done);
  // The owner's token ends the wait with the clock untouched. The offer returns, B is discarded,
  // and A stays readable.
  owner_.Cancel();
  ASSERT_TRUE(WaitFor([&] { return second_done; }, &io_));
  EXPECT_TRUE(stall_.stalls.empty());
  EXPECT_FALSE(buffer->Stalled());
  EXPECT_EQ(Drain(*buffer), std::vector<std::string>{"A"});
}

TEST_F(CodexForwardBufferTest, AfterDisposalOffersAreDroppedAndTheReaderSeesTheEnd) {
  testing_support::CapturedLog log;
  auto buffer = Buffer(4);
  Emit(*buffer, Envelope("A"));
  // Disposal closes the buffer to new offers while A can still be read. There is room for B, so
  // its loss comes from the disposal and not from a full buffer.
  buffer->Dispose();
  bool done = false;
  Emit(*buffer, Envelope("B"), &done);
  ASSERT_TRUE(WaitFor([&] { return done; }, &io_));
  Emit(*buffer, Envelope("C", /*ephemeral=*/true));
  EXPECT_TRUE(log.Contains(
      "Codex: dropped a transcript envelope (Kind=assistant_text) — forward buffer already completed."));
  auto first = testing_support::AwaitInTest(io_, buffer->Reader().ReadAsync());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->text, "A");
  auto end = testing_support::AwaitInTest(io_, buffer->Reader().ReadAsync());
  // The end of the stream is a successful read that holds no envelope, not an error, so the outer
  // and the inner value are checked separately.
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
  EXPECT_TRUE(stall_.stalls.empty());
}

}  // namespace
}  // namespace drav
