#include "core/recording/transcript_line_index.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/fs/shared_read.h"
#include "core/fs/unique_fd.h"
#include "core/json/string_scan.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

class TranscriptLineIndexTest : public testing_support::ScratchDirTest {
 protected:
  int Open(std::string_view bytes) {
    path_ = (root_ / "t.jsonl").string();
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
    fd_ = *OpenRegularFileForRead(path_);
    return fd_.get();
  }
  // One whole pass over the file from the index's start point.
  TranscriptLineIndex::StartPoint Pass(TranscriptLineIndex& index, int32_t wanted) {
    const int fd = fd_.get();
    const int64_t length = static_cast<int64_t>(std::filesystem::file_size(path_));
    auto start = index.Start(fd, length, wanted);
    EXPECT_TRUE(start);
    std::string rest(static_cast<size_t>(length - start->offset), '\0');
    EXPECT_TRUE(TranscriptLineIndex::ReadAt(fd, start->offset, rest.data(), rest.size()));
    index.Observe(rest);
    EXPECT_TRUE(index.Finish(fd));
    return *start;
  }

  std::string path_;
  UniqueFd fd_;
};

// The breaks a byte-by-byte reading finds in `bytes`: each LF and CR, and
// whether a byte outside ASCII came since the break before.
std::vector<std::pair<size_t, bool>> BreaksByteByByte(std::string_view bytes) {
  std::vector<std::pair<size_t, bool>> breaks;
  bool non_ascii = false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\n' || c == '\r') {
      breaks.emplace_back(i, non_ascii);
      non_ascii = false;
    } else if (c >= 0x80) {
      non_ascii = true;
    }
  }
  return breaks;
}

// The scan passes over windows of plain ASCII and splits the others: texts
// whose breaks, controls and bytes outside ASCII fall on every side of its
// window edges, fed whole and in pieces, with and without the wide loop.
TEST(LineBreakScanTest, FindsWhatAByteByByteReadingFinds) {
  std::mt19937 random(137);
  const std::string alphabet = {'a',    'a',    'a',    'a',    'a',    'a',    'a',    'a',    'a',
                                'a',    ' ',    '{',    '}',    '"',    '\n',   '\r',   '\t',   '\x0B',
                                '\x0D', '\x0E', '\x1F', '\x7F', '\x80', '\xC3', '\xA9', '\xFF', '\x00'};
  std::vector<std::string> texts;
  for (const size_t length : {0, 1, 63, 64, 65, 127, 128, 200, 1000, 5000}) {
    for (int sparse = 0; sparse < 2; ++sparse) {
      std::string text(length, 'x');
      for (char& c : text) {
        if (!sparse || random() % 97 == 0) c = alphabet[random() % alphabet.size()];
      }
      texts.push_back(std::move(text));
    }
  }
  // Each interesting byte at each offset of a window and around its edges.
  for (const char c : {'\n', '\r', '\x80', '\xFF', '\t', '\x0E'}) {
    for (size_t at = 0; at < 130; ++at) {
      std::string text(192, 'x');
      text[at] = c;
      text[(at * 7 + 5) % text.size()] = '\n';
      texts.push_back(std::move(text));
    }
  }
  const json::internal::ScanWidth width_before = json::internal::ScanWidthInUse();
  for (const bool wide : {false, json::internal::HasWideScan()}) {
    json::internal::ScanWidthInUse() = wide ? json::internal::ScanWidth::kWide : json::internal::ScanWidth::kBaseline;
    for (const std::string& text : texts) {
      for (const size_t piece : {text.size() + 1, size_t{1}, size_t{7}, size_t{64}, size_t{100}}) {
        SCOPED_TRACE(testing::Message() << "wide " << wide << ", " << text.size() << " bytes in pieces of " << piece);
        LineBreakScan scan;
        std::vector<std::pair<size_t, bool>> found;
        for (size_t at = 0; at < text.size(); at += piece) {
          const std::string_view part = std::string_view(text).substr(at, piece);
          for (const LineBreak& b : scan.Scan(part)) found.emplace_back(at + b.at, b.non_ascii);
        }
        ASSERT_EQ(found, BreaksByteByByte(text));
      }
    }
  }
  json::internal::ScanWidthInUse() = width_before;
}

TEST_F(TranscriptLineIndexTest, LineEndsAcrossChunks) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    int64_t frontier;
    int32_t frontier_line;
    bool tracking;
  };
  const std::vector<Case> cases = {
      {"CR LF split between chunks", {"a\r", "\nb\n"}, 5, 2, true},
      {"lone CR stops tracking", {"a\rb\n"}, 0, 0, false},
      {"lone CR at a chunk end", {"a\r", "b\n"}, 0, 0, false},
      {"UTF-8 mark indexed", {"\xEF\xBB\xBF{}\n"}, 6, 1, true},
      {"CR LF in one chunk", {"ab\r\ncd\r\n"}, 8, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string all;
    for (const auto& chunk : c.chunks) all += chunk;
    TranscriptLineIndex index;
    ASSERT_TRUE(index.Start(Open(all), static_cast<int64_t>(all.size()), 0));
    for (const auto& chunk : c.chunks) index.Observe(chunk);
    EXPECT_EQ(index.Frontier(), c.frontier);
    EXPECT_EQ(index.FrontierLine(), c.frontier_line);
    EXPECT_EQ(index.Tracking(), c.tracking);
  }
}

TEST_F(TranscriptLineIndexTest, WideOrBinaryFilesAreRejectedAndPassesStartAtZero) {
  for (const std::string& first : {std::string("\xFF\xFE", 2), std::string("\xFE\xFF", 2), std::string("\0a", 2)}) {
    const std::string bytes = first + "x\ny\n";
    TranscriptLineIndex index;
    Open(bytes);
    Pass(index, 0);
    EXPECT_TRUE(index.Rejected());
    EXPECT_EQ(index.FrontierLine(), 0);
    EXPECT_EQ(Pass(index, 2), (TranscriptLineIndex::StartPoint{0, 0}));
  }
}

TEST_F(TranscriptLineIndexTest, SeeksToTheCursorAndResetsOnAChangedFile) {
  std::string bytes;
  int lines = 0;
  while (bytes.size() < 10000) bytes += "{\"line\":" + std::to_string(lines++) + "}\n";
  TranscriptLineIndex index;
  Open(bytes);
  EXPECT_EQ(Pass(index, 0), (TranscriptLineIndex::StartPoint{0, 0}));
  EXPECT_EQ(index.Frontier(), static_cast<int64_t>(bytes.size()));

  // Appended: the next pass starts straight at its cursor line.
  { std::ofstream(path_, std::ios::binary | std::ios::app) << "{\"more\":1}\n"; }
  EXPECT_EQ(Pass(index, lines), (TranscriptLineIndex::StartPoint{static_cast<int64_t>(bytes.size()), lines}));
  // A wanted line past what is known starts at the last known line.
  EXPECT_EQ(Pass(index, lines + 50).line, lines + 1);

  // Truncated below the frontier: back to line 0.
  std::filesystem::resize_file(path_, 100);
  EXPECT_EQ(Pass(index, lines), (TranscriptLineIndex::StartPoint{0, 0}));

  // Same length, a changed byte inside the tail: back to line 0.
  Open(bytes);
  TranscriptLineIndex fresh;
  Pass(fresh, 0);
  std::string changed = bytes;
  changed[bytes.size() - 10] = '9';
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << changed;
  EXPECT_EQ(Pass(fresh, lines), (TranscriptLineIndex::StartPoint{0, 0}));
}

// A long file keeps one start in kStrideLines: a wanted line before the
// frontier starts the pass at the kept line at or before it, and the
// frontier stays exact.
TEST_F(TranscriptLineIndexTest, KeepsOneLineStartInAStride) {
  constexpr int32_t kStride = TranscriptLineIndex::kStrideLines;
  std::string bytes;
  std::vector<int64_t> starts;
  for (int i = 0; i < 3 * kStride + 5; ++i) {
    starts.push_back(static_cast<int64_t>(bytes.size()));
    bytes += "{\"n\":" + std::to_string(i) + "}\n";
  }
  const auto lines = static_cast<int32_t>(starts.size());
  TranscriptLineIndex index;
  Open(bytes);
  Pass(index, 0);
  EXPECT_EQ(index.LineStarts(), (std::vector<int64_t>{0, starts[kStride], starts[2 * kStride], starts[3 * kStride]}));
  struct Case {
    int32_t wanted;
    int32_t line;
  };
  for (const Case& c : std::vector<Case>{{0, 0},
                                         {kStride - 1, 0},
                                         {kStride, kStride},
                                         {2 * kStride + 7, 2 * kStride},
                                         {lines - 1, 3 * kStride},
                                         {lines, lines},
                                         {lines + 9, lines}}) {
    SCOPED_TRACE(c.wanted);
    const int64_t offset = c.line == lines ? static_cast<int64_t>(bytes.size()) : starts[static_cast<size_t>(c.line)];
    EXPECT_EQ(Pass(index, c.wanted), (TranscriptLineIndex::StartPoint{offset, c.line}));
    EXPECT_EQ(index.Frontier(), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(index.FrontierLine(), lines);
  }
}

// The tail kept at Finish comes from the observed bytes, whatever the chunk
// sizes; it must be exactly what is on disk before the frontier.
TEST_F(TranscriptLineIndexTest, TheKeptTailIsTheBytesBeforeTheFrontier) {
  std::string bytes;
  for (int i = 0; bytes.size() < 10000; ++i) bytes += "{\"n\":" + std::to_string(i) + "}\n";
  bytes += "{\"partial\":";
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}, size_t{5000}}) {
    SCOPED_TRACE(chunk);
    TranscriptLineIndex index;
    const int fd = Open(bytes);
    const int64_t length = static_cast<int64_t>(bytes.size());
    ASSERT_TRUE(index.Start(fd, length, 0));
    for (size_t at = 0; at < bytes.size(); at += chunk) index.Observe(std::string_view(bytes).substr(at, chunk));
    ASSERT_TRUE(index.Finish(fd));
    EXPECT_TRUE(*index.TailMatches(fd));

    // A second pass from the frontier over a few appended lines.
    const std::string more = "\"x\"}\n{\"y\":1}\n";
    { std::ofstream(path_, std::ios::binary | std::ios::app) << more; }
    auto start = index.Start(fd, length + static_cast<int64_t>(more.size()), 1 << 20);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->offset, index.Frontier());
    const std::string rest = (bytes + more).substr(static_cast<size_t>(start->offset));
    for (size_t at = 0; at < rest.size(); at += chunk) index.Observe(std::string_view(rest).substr(at, chunk));
    ASSERT_TRUE(index.Finish(fd));
    EXPECT_EQ(index.Frontier(), static_cast<int64_t>(bytes.size() + more.size()));
    EXPECT_TRUE(*index.TailMatches(fd));
  }
}

TEST_F(TranscriptLineIndexTest, APassThatDidNotFinishIsNotTrusted) {
  const std::string bytes = "a\nb\nc\n";
  TranscriptLineIndex index;
  const int fd = Open(bytes);
  ASSERT_TRUE(index.Start(fd, 6, 0));
  index.Observe(bytes);  // no Finish
  auto next = index.Start(fd, 6, 2);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, (TranscriptLineIndex::StartPoint{0, 0}));
}

}  // namespace
}  // namespace drav
