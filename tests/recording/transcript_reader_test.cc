#include "recording/transcript_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/fs/shared_read.h"
#include "core/recording/transcript_line_index.h"
#include "tests/support/line_views.h"
#include "tests/support/manual_clock.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

using testing_support::RunAwaitable;
using Policy = IncompleteFinalLinePolicy;

class TranscriptReaderTest : public testing_support::ScratchDirTest {
 protected:
  std::string Write(std::string_view bytes, const std::string& name = "t.jsonl") {
    const std::string path = (root_ / name).string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }

  NewTranscriptLines Read(const std::string& path, int32_t start, Policy policy = Policy::kHoldBack,
                          TranscriptLineIndex* index = nullptr,
                          std::optional<TranscriptSnapshotRequest> snapshot = std::nullopt) {
    auto fd = OpenRegularFileForRead(path);
    EXPECT_TRUE(fd);
    auto result = TranscriptReader::ReadNewCompleteLines(fd->get(), start, policy, snapshot, index);
    EXPECT_TRUE(result) << result.error().message;
    return *result;
  }
};

TEST_F(TranscriptReaderTest, NumbersEveryLineAndHoldsBackTheUnterminatedOne) {
  struct Case {
    std::string name;
    std::string bytes;
    int32_t start;
    Policy policy;
    std::vector<std::string_view> lines;
    std::vector<int32_t> numbers;
    int32_t next;
    bool held;
  };
  const std::vector<Case> cases = {
      {"empty file", "", 0, Policy::kHoldBack, {}, {}, 0, false},
      {"blank line counted, not returned", "a\n\nb\n", 0, Policy::kHoldBack, {"a", "b"}, {0, 2}, 3, false},
      {"complete record held back", "a\n{}", 0, Policy::kHoldBack, {"a"}, {0}, 1, true},
      {"complete record accepted", "a\n{}", 0, Policy::kAcceptCompleteRecord, {"a", "{}"}, {0, 1}, 2, false},
      {"unfinished record held", "a\n{\"k\":", 0, Policy::kAcceptCompleteRecord, {"a"}, {0}, 1, true},
      {"white-space tail not consumed", "a\n  \t", 0, Policy::kHoldBack, {"a"}, {0}, 1, false},
      {"start beyond the file", "a\nb\n", 5, Policy::kHoldBack, {}, {}, 2, false},
      {"start skips earlier lines", "a\nb\nc\n", 1, Policy::kHoldBack, {"b", "c"}, {1, 2}, 3, false},
      {"mixed line ends", "a\r\nb\rc\n\r\nd\n", 0, Policy::kHoldBack, {"a", "b", "c", "d"}, {0, 1, 2, 4}, 5, false},
      {"trailing CR waits for its LF", "a\nb\r", 0, Policy::kHoldBack, {"a"}, {0}, 1, true},
      {"UTF-8 mark removed", "\xEF\xBB\xBF{\"a\":1}\n", 0, Policy::kHoldBack, {"{\"a\":1}"}, {0}, 1, false},
      {"malformed UTF-8 replaced", "a\xFF" "b\n", 0, Policy::kHoldBack, {"a\xEF\xBF\xBD" "b"}, {0}, 1, false},
      {"Unicode white space is blank", "\xC2\xA0\xE3\x80\x80\nx\n", 0, Policy::kHoldBack, {"x"}, {1}, 2, false},
      // The last byte of a UTF-16 file is never an LF byte: its last line waits.
      {"UTF-16 marked file decoded", std::string("\xFF\xFE" "a\0\n\0b\0\n\0", 10), 0, Policy::kHoldBack,
       {"a"}, {0}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewTranscriptLines got = Read(Write(c.bytes), c.start, c.policy);
    EXPECT_EQ(got.lines, c.lines);
    EXPECT_EQ(got.line_numbers, c.numbers);
    EXPECT_EQ(got.next_position, c.next);
    EXPECT_EQ(got.held_incomplete_final_line, c.held);
    EXPECT_EQ(got.snapshot_byte_length, static_cast<int64_t>(c.bytes.size()));
    EXPECT_FALSE(got.snapshot_bytes.has_value());
  }
}

// The lines a pass returns view the blocks it read: a line split by a read,
// longer than a read, or repaired, comes back whole, and stays so in a copy
// or a moved-to result after the pass's own result and later passes are gone.
TEST_F(TranscriptReaderTest, LinesStayWholeAcrossReadsAndOutliveThePass) {
  std::vector<std::string> texts;  // as read back
  std::string bytes;
  for (int i = 0; bytes.size() < (size_t{900} << 10); ++i) {
    std::string line = "{\"n\":" + std::to_string(i) + ",\"t\":\"" +
                       std::string(static_cast<size_t>(i * 7919 % 3000), static_cast<char>('a' + i % 26)) + "\"}";
    std::string text = line;
    if (i == 40) line = text = "{\"big\":\"" + std::string(size_t{200} << 10, 'b') + "\"}";
    if (i == 90) line = text = "{\"read\":\"" + std::string(size_t{64} << 10, 'r') + "\"}";
    if (i == 150) {
      line = "{\"bad\":\"\xC3(\xFF" + std::string(size_t{70} << 10, 'u') + "\"}";
      text = "{\"bad\":\"\xEF\xBF\xBD(\xEF\xBF\xBD" + std::string(size_t{70} << 10, 'u') + "\"}";
    }
    bytes += line + (i % 9 == 0 ? "\r\n" : "\n");
    texts.push_back(text);
  }
  const std::string path = Write(bytes);
  for (const int32_t start : {0, 41, 151}) {
    for (const bool indexed : {false, true}) {
      SCOPED_TRACE("from line " + std::to_string(start) + (indexed ? ", indexed" : ""));
      TranscriptLineIndex index;
      std::optional<NewTranscriptLines> kept;
      NewTranscriptLines copy;
      {
        NewTranscriptLines pass = Read(path, start, Policy::kHoldBack, indexed ? &index : nullptr);
        copy = pass;
        kept = std::move(pass);
      }
      for (int again = 0; again < 2; ++again) Read(path, 0);
      for (const NewTranscriptLines* got : {&*kept, &copy}) {
        ASSERT_EQ(got->lines.size(), texts.size() - static_cast<size_t>(start));
        for (size_t i = 0; i < got->lines.size(); ++i) {
          const size_t n = i + static_cast<size_t>(start);
          ASSERT_EQ(got->line_numbers[i], static_cast<int32_t>(n));
          ASSERT_EQ(got->lines[i], texts[n]) << "line " << n;
        }
        EXPECT_EQ(got->next_position, static_cast<int32_t>(texts.size()));
      }
    }
  }
}

TEST_F(TranscriptReaderTest, SnapshotModeKeepsTheBytesFromItsStartAndFeedsNoIndex) {
  const std::string path = Write("a\nb\nc\nd");
  TranscriptLineIndex index;
  NewTranscriptLines got = Read(path, 2, Policy::kHoldBack, &index, TranscriptSnapshotRequest{2, 4});
  EXPECT_EQ(got.snapshot_start_offset, 2);
  EXPECT_EQ(got.snapshot_bytes, "b\nc\nd");
  EXPECT_EQ(got.snapshot_byte_length, 7);
  EXPECT_EQ(got.lines, std::vector<std::string_view>{"c"});
  EXPECT_EQ(got.line_numbers, std::vector<int32_t>{2});
  EXPECT_EQ(got.next_position, 3);
  EXPECT_TRUE(got.held_incomplete_final_line);
  EXPECT_EQ(index.FrontierLine(), 0);

  // A snapshot start past the end is clamped to the length.
  NewTranscriptLines past = Read(path, 9, Policy::kHoldBack, nullptr, TranscriptSnapshotRequest{100, 100});
  EXPECT_EQ(past.snapshot_start_offset, 7);
  EXPECT_EQ(past.snapshot_bytes, "");
  EXPECT_TRUE(past.lines.empty());
}

TEST_F(TranscriptReaderTest, TheIndexLetsALaterPassStartAtItsCursorLine) {
  const std::string path = (root_ / "t.jsonl").string();
  std::string first;
  for (int i = 0; i < 200; ++i) first += "{\"n\":" + std::to_string(i) + "}\n";
  Write(first);
  TranscriptLineIndex index;
  NewTranscriptLines pass1 = Read(path, 0, Policy::kHoldBack, &index);
  EXPECT_EQ(pass1.lines.size(), 200u);
  EXPECT_EQ(index.Frontier(), static_cast<int64_t>(first.size()));

  std::ofstream(path, std::ios::binary | std::ios::app) << "{\"n\":200}\n";
  NewTranscriptLines pass2 = Read(path, 200, Policy::kHoldBack, &index);
  EXPECT_EQ(pass2.lines, std::vector<std::string_view>{"{\"n\":200}"});
  EXPECT_EQ(pass2.line_numbers, std::vector<int32_t>{200});
  EXPECT_EQ(pass2.next_position, 201);
  // A cursor behind the frontier, between two kept starts: the pass starts
  // at the kept one before it and hands out the lines from the cursor on.
  NewTranscriptLines behind = Read(path, 130, Policy::kHoldBack, &index);
  ASSERT_EQ(behind.lines.size(), 71u);
  EXPECT_EQ(behind.lines.front(), "{\"n\":130}");
  EXPECT_EQ(behind.line_numbers.front(), 130);
  EXPECT_EQ(behind.next_position, 201);

  // Truncated and rewritten under the index: the next pass counts from line 0.
  Write("x\ny\n");
  NewTranscriptLines pass3 = Read(path, 0, Policy::kHoldBack, &index);
  EXPECT_EQ(pass3.lines, (std::vector<std::string_view>{"x", "y"}));
  EXPECT_EQ(pass3.next_position, 2);
  NewTranscriptLines short_file = Read(path, 201, Policy::kHoldBack, &index);
  EXPECT_TRUE(short_file.lines.empty());
  EXPECT_EQ(short_file.next_position, 2);
}

// A pass that feeds the index takes the line ends it learns from it: it must
// split the lines exactly as a pass without an index, wherever the 64 KiB
// reads end and whatever mixes of LF, CR LF and lone CR the file holds, and
// so must a later pass that starts at a line inside the file.
// A line is checked for UTF-8 only when the scan saw a byte outside ASCII
// in it: one such byte anywhere in a line longer than a read, whichever
// read holds it, is seen; valid text stays as it is, the rest is replaced.
TEST_F(TranscriptReaderTest, ABadByteAnywhereInALongLineIsReplaced) {
  constexpr size_t kLong = size_t{300} << 10;
  struct Case {
    std::string name;
    std::string inserted;  // at each offset below
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"malformed byte", "\xFF", "\xEF\xBF\xBD"},
      {"cut sequence", "\xC3", "\xEF\xBF\xBD"},
      {"valid character", "\xC3\xA9", "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    for (const size_t at : {size_t{0}, size_t{63}, size_t{64} << 10, (size_t{120} << 10) - 1, size_t{128} << 10,
                            size_t{250} << 10, kLong - 1}) {
      SCOPED_TRACE(c.name + " at " + std::to_string(at));
      std::string line(kLong, 'q');
      std::string text = line;
      line.replace(at, 1, c.inserted);
      text.replace(at, 1, c.expected);
      const std::string path = Write("{\"a\":1}\n" + line + "\n" + line + "\r\n{\"b\":2}\n");
      const std::vector<std::string_view> wanted = {"{\"a\":1}", text, text, "{\"b\":2}"};
      EXPECT_EQ(Read(path, 0).lines, wanted);
      TranscriptLineIndex index;
      EXPECT_EQ(Read(path, 0, Policy::kHoldBack, &index).lines, wanted);
      EXPECT_EQ(Read(path, 1, Policy::kHoldBack, &index).lines,
                std::vector<std::string_view>(wanted.begin() + 1, wanted.end()));
    }
  }
}

TEST_F(TranscriptReaderTest, AnIndexedPassSplitsLinesAsAPassWithoutOne) {
  constexpr size_t kChunkEdge = size_t{64} << 10;
  // Filler lines up to `at`, then `tail`: the tail's first byte lands at `at`.
  auto at_offset = [](size_t at, std::string_view tail) {
    std::string bytes;
    for (int i = 0; bytes.size() + 200 < at; ++i) {
      bytes += "{\"n\":" + std::to_string(i) + ",\"t\":\"" + std::string(static_cast<size_t>(40 + i % 97), 'x') + "\"}";
      bytes += i % 5 == 0 ? "\r\n" : i % 13 == 0 ? "\n\n" : "\n";
    }
    bytes += "{\"pad\":\"";
    bytes.append(at - bytes.size() - 2, 'p');
    bytes += "\"}";
    bytes += tail;
    return bytes;
  };
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"CR LF split by the chunk edge", at_offset(kChunkEdge - 1, "\r\n{\"after\":1}\n{\"last\":2}\n")},
      {"LF last in a chunk", at_offset(kChunkEdge - 1, "\n{\"after\":1}\r\n\r\n{\"last\":2}\n")},
      {"lone CR last in a chunk", at_offset(kChunkEdge - 1, "\r{\"after\":1}\n{\"last\":2}\n")},
      {"lone CR inside a later chunk", at_offset(kChunkEdge + 300, "\r{\"after\":1}\n") + at_offset(kChunkEdge, "\n")},
      {"CR LF at the second chunk edge", at_offset(2 * kChunkEdge - 1, "\r\n\n{\"last\":2}")},
      {"CR last in the file", at_offset(kChunkEdge + 10, "\n{\"last\":2}\r")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(c.bytes);
    const NewTranscriptLines plain = Read(path, 0);
    ASSERT_GT(plain.lines.size(), 100u);
    TranscriptLineIndex index;
    EXPECT_EQ(Read(path, 0, Policy::kHoldBack, &index), plain);
    for (const size_t from : {size_t{1}, plain.lines.size() / 2, plain.lines.size() - 2}) {
      const int32_t line = plain.line_numbers[from];
      SCOPED_TRACE("from line " + std::to_string(line));
      EXPECT_EQ(Read(path, line, Policy::kHoldBack, &index), Read(path, line));
    }
    // An index that learnt a first part of the file: the next pass starts
    // at its frontier and reads the rest through it.
    for (const size_t cut : {kChunkEdge / 2, kChunkEdge - 1, kChunkEdge + 1, c.bytes.size() - 1}) {
      SCOPED_TRACE("grown after " + std::to_string(cut) + " bytes");
      Write(c.bytes.substr(0, cut));
      TranscriptLineIndex growing;
      const NewTranscriptLines first = Read(path, 0, Policy::kHoldBack, &growing);
      Write(c.bytes);
      EXPECT_EQ(Read(path, first.next_position, Policy::kHoldBack, &growing), Read(path, first.next_position));
    }
  }
}

// Slices taken one after another, each from the last one's next position,
// hand out exactly the lines of one unsliced pass, whatever the slice and
// wherever the read chunks split the lines and their CR LF ends.
TEST_F(TranscriptReaderTest, SlicesOfABacklogAddUpToOneWholePass) {
  std::string bytes;
  for (int i = 0; i < 3000; ++i) {
    bytes += "{\"n\":" + std::to_string(i) + ",\"t\":\"" + std::string(static_cast<size_t>(i * 37 % 900), 'x') + "\"}";
    bytes += i % 7 == 0 ? "\r\n" : i % 11 == 0 ? "\n\n" : "\n";
  }
  bytes += "{\"tail\":";  // unterminated: held back by the last slice
  const std::string path = Write(bytes);
  const NewTranscriptLines whole = Read(path, 0);
  ASSERT_GT(whole.lines.size(), 2000u);

  struct Case {
    size_t max_bytes;
    size_t min_lines;
    bool indexed;
  };
  for (const Case c : {Case{1, 1, false}, Case{1, 10, true}, Case{5000, 1, true}, Case{70000, 1, false},
                       Case{size_t{1} << 20, 3, true}}) {
    SCOPED_TRACE("slice of " + std::to_string(c.max_bytes) + " bytes, " + std::to_string(c.min_lines) + " lines" +
                 (c.indexed ? ", indexed" : ""));
    TranscriptLineIndex index;
    std::vector<std::string> lines;
    std::vector<int32_t> numbers;
    int32_t cursor = 0;
    int passes = 0;
    while (true) {
      ASSERT_LT(++passes, 10000);
      auto fd = OpenRegularFileForRead(path);
      ASSERT_TRUE(fd);
      auto pass = TranscriptReader::ReadNewCompleteLines(fd->get(), cursor, Policy::kHoldBack, std::nullopt,
                                                         c.indexed ? &index : nullptr,
                                                         TranscriptReadSlice{c.max_bytes, c.min_lines});
      ASSERT_TRUE(pass) << pass.error().message;
      size_t taken = 0;
      for (std::string_view line : pass->lines) taken += line.size();
      if (pass->slice_full) {
        EXPECT_GE(pass->lines.size(), c.min_lines);
        // It stops at the first line that reaches the slice.
        if (pass->lines.size() > c.min_lines) EXPECT_LT(taken - pass->lines.back().size(), c.max_bytes);
      }
      lines.insert(lines.end(), pass->lines.begin(), pass->lines.end());
      numbers.insert(numbers.end(), pass->line_numbers.begin(), pass->line_numbers.end());
      EXPECT_GE(pass->next_position, cursor);
      cursor = pass->next_position;
      if (!pass->slice_full) {
        EXPECT_TRUE(pass->held_incomplete_final_line);
        break;
      }
    }
    EXPECT_EQ(testing_support::LineViews(lines), whole.lines);
    EXPECT_EQ(numbers, whole.line_numbers);
    EXPECT_EQ(cursor, whole.next_position);
    if (c.max_bytes < (size_t{1} << 20)) EXPECT_GT(passes, 2);
  }
}

TEST_F(TranscriptReaderTest, LengthLimitedStreamHandsOutAndIndexesExactlyItsLimit) {
  const std::string path = Write("0123\n5678\nabcdef\n");
  auto fd = OpenRegularFileForRead(path);
  ASSERT_TRUE(fd);
  TranscriptLineIndex index;
  ASSERT_TRUE(index.Start(fd->get(), 17, 0));
  LengthLimitedReadStream stream(fd->get(), 10);
  char buffer[64];
  size_t total = 0;
  while (true) {
    auto n = stream.Read(buffer, 3);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    total += *n;
    // The index is told exactly what the stream hands out, as the pass does.
    index.Observe(std::string_view(buffer, *n));
  }
  EXPECT_EQ(total, 10u);
  EXPECT_EQ(stream.Position(), 10);
  EXPECT_EQ(stream.Length(), 10);
  EXPECT_EQ(index.Frontier(), 10);
  EXPECT_EQ(index.FrontierLine(), 2);
}

TEST_F(TranscriptReaderTest, ByteOffsetForAckedLinesCountsLineFeedsOnly) {
  struct Case {
    std::string bytes;
    int32_t count;
    int64_t offset;
  };
  for (const Case& c : std::vector<Case>{{"a\nb\n", 1, 102},
                                          {"a\nb\n", 2, 104},
                                          {"a\nb\n", 5, 104},
                                          {"a\nb\n", 0, 100},
                                          {"a\rb\n", 1, 104},
                                          {"a\rb\rc", 1, 105}}) {
    EXPECT_EQ(TranscriptReader::ByteOffsetForAckedLines(c.bytes, 100, c.count), c.offset) << c.bytes << c.count;
  }
}

TEST_F(TranscriptReaderTest, ResolveByteOffsetForLine) {
  using Answer = std::optional<std::pair<int64_t, int32_t>>;
  struct Case {
    std::string name;
    std::optional<std::string> bytes;  // none: no file
    int32_t count;
    Answer answer;
  };
  const std::vector<Case> cases = {
      {"count 0 without a file", std::nullopt, 0, std::pair<int64_t, int32_t>{0, 0}},
      {"missing file", std::nullopt, 1, std::nullopt},
      {"after the second LF", "a\nb\n", 2, std::pair<int64_t, int32_t>{4, 2}},
      {"complete record without LF is read again", "a\n{}", 2, std::pair<int64_t, int32_t>{2, 1}},
      {"unfinished tail", "a\n{", 2, std::nullopt},
      {"fewer lines", "a\nb\n", 3, std::nullopt},
      {"lone CR is no line end", "a\rb\n", 2, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (root_ / "r.jsonl").string();
    std::filesystem::remove(path);
    if (c.bytes) Write(*c.bytes, "r.jsonl");
    auto got = RunAwaitable(TranscriptReader::ResolveByteOffsetForLineAsync(path, c.count, {}));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.answer);
  }
}

TEST_F(TranscriptReaderTest, FinalLineAndItsCompleteness) {
  EXPECT_EQ(*TranscriptReader::ReadFinalLineShared(Write("")), "");
  EXPECT_EQ(*TranscriptReader::ReadFinalLineShared(Write("a\nb\n{\"x\"")), "\n{\"x\"");
  EXPECT_EQ(*TranscriptReader::ReadFinalLineShared(Write("\xEF\xBB\xBF{}")), "{}");
  EXPECT_EQ(*TranscriptReader::ReadFinalLineShared(Write(std::string("\xFF\xFE" "a\0", 4))), "a");
  // A last line longer than one backward chunk.
  const std::string long_line(200000, 'x');
  EXPECT_EQ(*TranscriptReader::ReadFinalLineShared(Write("a\n" + long_line)), "\n" + long_line);

  struct Case {
    std::string text;
    bool complete;
  };
  for (const Case& c : std::vector<Case>{{"", true}, {"a\n", true}, {"a\n   ", true}, {"\n{\"a\":1}", true},
                                          {"\n{\"a\":", false}, {"{}", true}, {"x", false}}) {
    EXPECT_EQ(TranscriptReader::IsFinalLineComplete(c.text), c.complete) << c.text;
  }
}

TEST_F(TranscriptReaderTest, WaitForFinalLineCompletion) {
  testing_support::FakeTime clock;
  const std::string missing = (root_ / "missing.jsonl").string();
  EXPECT_FALSE(RunAwaitable(TranscriptReader::WaitForFinalLineCompletionAsync(missing, clock, 4, 500, {})));
  EXPECT_EQ(clock.waits, std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(500)));

  clock.waits.clear();
  EXPECT_TRUE(RunAwaitable(TranscriptReader::WaitForFinalLineCompletionAsync(Write("{}\n"), clock, 4, 500, {})));
  EXPECT_TRUE(clock.waits.empty());

  // A cancelled token ends every delay at once; every attempt is still made.
  testing_support::ManualClock still;
  CancelSource cancelled;
  cancelled.Cancel();
  EXPECT_FALSE(RunAwaitable(
      TranscriptReader::WaitForFinalLineCompletionAsync(Write("{"), still, 4, 500, cancelled.Token())));
}

// Every prefix of a transcript reads without failing, and the lines it
// returns are the complete lines of the whole file read so far.
TEST_F(TranscriptReaderTest, EveryTruncationReadsCleanly) {
  const std::string whole = "{\"a\":1}\r\n\n  \n{\"b\":\"\xC3\xA9\"}\rx\xFF\n{\"c\":[1,2]}";
  const std::string path = (root_ / "t.jsonl").string();
  for (size_t size = 0; size <= whole.size(); ++size) {
    SCOPED_TRACE(size);
    Write(whole.substr(0, size));
    for (Policy policy : {Policy::kHoldBack, Policy::kAcceptCompleteRecord}) {
      TranscriptLineIndex index;
      NewTranscriptLines plain = Read(path, 0, policy);
      NewTranscriptLines indexed = Read(path, 0, policy, &index);
      EXPECT_EQ(plain, indexed);
      EXPECT_LE(plain.next_position, static_cast<int32_t>(size) + 1);
      for (size_t i = 1; i < plain.line_numbers.size(); ++i) {
        EXPECT_LT(plain.line_numbers[i - 1], plain.line_numbers[i]);
      }
    }
  }
}

}  // namespace
}  // namespace drav
