/*
 * Checks how a captured batch is cut into chunks of at most 100 lines and 4 MiB, and how these are
 * sent one after another. Split returns a sequence whose Next() gives a chunk, an empty optional
 * at the end, or an error. SendAsync passes the chunks to a callback that returns the server's
 * next expected line, and asks a second callback whether it may go on. It stops early when the
 * server's answer falls short of the chunk's end.
 */
#include "recording/transcript_batch_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/run_awaitable.h"

namespace drav {
namespace {

using testing_support::RunAwaitable;

// Gives every line a number, counting up from first_number, and fills the fields whose handling in
// the chunks is checked: the ids, the vendor, the repository and the commits.
TranscriptBatch Batch(std::vector<std::string> lines, int32_t first_number = 0) {
  TranscriptBatch batch;
  batch.session_id = "s";
  batch.agent_id = "a";
  batch.vendor = "claude";
  batch.repository = RepositoryPayload{.owner = "o"};
  batch.observed_commits = std::vector<ObservedCommit>{ObservedCommit{.sha = "abc", .message = "m"}};
  batch.line_numbers.emplace();
  // The numbers are made from the count of lines, so this has to come before the lines are moved
  // away.
  for (size_t i = 0; i < lines.size(); ++i) batch.line_numbers->push_back(first_number + static_cast<int32_t>(i));
  batch.lines = std::move(lines);
  return batch;
}

std::vector<TranscriptBatch> All(const TranscriptBatch& batch) {
  std::vector<TranscriptBatch> chunks;
  TranscriptChunks sequence = TranscriptBatchBuffer::Split(batch);
  while (true) {
    Result<std::optional<TranscriptBatch>> chunk = sequence.Next();
    EXPECT_TRUE(chunk) << chunk.error().message;
    // Two different ends: no result is an error, a result holding an empty optional is the regular
    // end.
    if (!chunk || !*chunk) return chunks;
    chunks.push_back(std::move(**chunk));
  }
}

TEST(TranscriptBatchBufferTest, SplitCutsByLinesAndBytes) {
  const std::string two_mib(2 * 1024 * 1024, 'x');
  const std::string four_mib(4'194'304, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<size_t> sizes;
  };
  // Two lines of 2 MiB make exactly 4,194,304 bytes and share a chunk, so the limit is inclusive
  // and only the text of the lines counts. A line that fills the budget alone goes without even a
  // two-byte neighbour. A batch with no lines still gives one empty chunk.
  const Case cases[] = {
      {"250 short lines", std::vector<std::string>(250, "{}"), {100, 100, 50}},
      {"three lines of 2 MiB", {two_mib, two_mib, two_mib}, {2, 1}},
      {"a line of exactly 4 MiB after another", {"{}", four_mib, "{}"}, {1, 1, 1}},
      {"no lines", {}, {0}},
  };
  for (const Case& c : cases) {
    const TranscriptBatch batch = Batch(c.lines, 10);
    const std::vector<TranscriptBatch> chunks = All(batch);
    ASSERT_EQ(chunks.size(), c.sizes.size()) << c.name;
    // Numbering starts at 10, so the chunks of the 250-line case must begin at 10, 110 and 210.
    int32_t next = 10;
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].lines.size(), c.sizes[i]) << c.name;
      ASSERT_EQ(chunks[i].line_numbers->size(), c.sizes[i]) << c.name;
      if (!chunks[i].line_numbers->empty()) EXPECT_EQ(chunks[i].line_numbers->front(), next) << c.name;
      next += static_cast<int32_t>(c.sizes[i]);
      EXPECT_EQ(chunks[i].more_follows, i + 1 < chunks.size()) << c.name;
      // Only the first chunk carries the repository, while the observed commits go with every
      // chunk.
      EXPECT_EQ(chunks[i].repository.has_value(), i == 0) << c.name;
      EXPECT_EQ(chunks[i].observed_commits, batch.observed_commits) << c.name;
      EXPECT_EQ(chunks[i].session_id, "s");
      EXPECT_EQ(chunks[i].agent_id, "a");
      EXPECT_EQ(chunks[i].vendor, "claude");
    }
  }
}

TEST(TranscriptBatchBufferTest, SplitRefusesMismatchedNumbersAndOversizeLines) {
  TranscriptBatch mismatched = Batch({"a", "b", "c"});
  mismatched.line_numbers->pop_back();
  // Split itself reports nothing; the mismatch comes out of the first Next().
  Result<std::optional<TranscriptBatch>> first = TranscriptBatchBuffer::Split(mismatched).Next();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, ErrorReason::kArgument);
  EXPECT_EQ(first.error().message, "Every captured line requires its source line number.");

  TranscriptBatch unnumbered = Batch({"a"});
  unnumbered.line_numbers.reset();
  EXPECT_FALSE(TranscriptBatchBuffer::Split(unnumbered).Next());

  // One byte over the budget. The first Next() already fails, although the line "a" before it
  // would fit in a chunk.
  const TranscriptBatch oversize = Batch({"a", std::string(4'194'305, 'x')});
  TranscriptChunks chunks = TranscriptBatchBuffer::Split(oversize);
  Result<std::optional<TranscriptBatch>> failed = chunks.Next();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorReason::kInvalidOperation);
  EXPECT_EQ(failed.error().message, "A captured line exceeds the transport budget.");
}

struct SendRun {
  std::vector<std::vector<int32_t>> sent;
  // Three outcomes: an error, an empty optional when the sending was told to stop, or a
  // ChunkedSend with the last answer and whether all was taken.
  Result<std::optional<ChunkedSend>> result = std::optional<ChunkedSend>();
};

// `allowed` is how many times the second callback says yes. Answers are used up in order, and at()
// throws if more chunks are sent than a case foresees.
SendRun Send(const TranscriptBatch& batch, std::vector<std::optional<int32_t>> answers, int allowed = 100) {
  SendRun run;
  size_t next_answer = 0;
  int asked = 0;
  run.result = RunAwaitable(TranscriptBatchBuffer::SendAsync(
      batch,
      [&](const TranscriptBatch& chunk) -> boost::asio::awaitable<Result<std::optional<int32_t>>> {
        run.sent.push_back(*chunk.line_numbers);
        co_return answers.at(next_answer++);
      },
      [&] { return asked++ < allowed; }));
  return run;
}

TEST(TranscriptBatchBufferTest, SendAsyncStopsWhenTheServerDidNotTakeAChunkWhole) {
  std::vector<std::string> lines(150, "{}");
  const TranscriptBatch batch = Batch(lines, 1);  // lines 1-100 and 101-150
  struct Case {
    const char* name;
    std::vector<std::optional<int32_t>> answers;
    size_t chunks_sent;
    ChunkedSend expected;
  };
  const Case cases[] = {
      {"80 after the first chunk", {80, 151}, 1, ChunkedSend{80, false}},
      {"101 lets the second go", {101, 151}, 2, ChunkedSend{151, true}},
      {"the second taken short", {101, 150}, 2, ChunkedSend{150, false}},
      {"no answers", {std::nullopt, std::nullopt}, 2, ChunkedSend{std::nullopt, true}},
  };
  for (const Case& c : cases) {
    const SendRun run = Send(batch, c.answers);
    ASSERT_TRUE(run.result) << c.name;
    EXPECT_EQ(run.sent.size(), c.chunks_sent) << c.name;
    EXPECT_EQ(*run.result, c.expected) << c.name;
  }

  // One yes lets the first chunk go. The refusal before the second gives an empty result, even
  // though the first was acknowledged in full.
  const SendRun stopped = Send(batch, {101, 151}, 1);
  ASSERT_TRUE(stopped.result);
  EXPECT_EQ(stopped.sent.size(), 1u);
  EXPECT_FALSE(*stopped.result);

  TranscriptBatch mismatched = batch;
  mismatched.line_numbers->pop_back();
  const SendRun refused = Send(mismatched, {});
  EXPECT_FALSE(refused.result);
  // The numbers are checked before anything goes out.
  EXPECT_TRUE(refused.sent.empty());

  EXPECT_EQ((ChunkedSend{80, false}).ToString(), "ChunkedSend { AckedNextLine = 80, Complete = False }");
  EXPECT_EQ((ChunkedSend{std::nullopt, true}).ToString(), "ChunkedSend { AckedNextLine = , Complete = True }");
}

}  // namespace
}  // namespace drav
