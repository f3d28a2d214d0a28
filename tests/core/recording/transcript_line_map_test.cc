/*
 * Checks the map between line numbers in a transcript file and the server's numbers for the same
 * lines. Observe stores a hash per file line, and FirstChangedLine compares those hashes with the
 * file on disk. Rewritten then cuts the hashes at the changed line, adds a segment where the
 * numbering shifts and keeps the cut lines as orphans. Match can pin an orphan's old server number
 * to the file line that now holds its text.
 */
#include "core/recording/transcript_line_map.h"

#include <xxhash.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/line_views.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

using Segment = TranscriptLineMap::Segment;

std::vector<std::string> OldLineTexts(int from, int to) {
  std::vector<std::string> lines;
  for (int i = from; i < to; ++i) lines.push_back("{\"old\":" + std::to_string(i) + "}");
  return lines;
}

std::vector<int32_t> LineNumbersFrom(int from, int to) {
  std::vector<int32_t> numbers;
  for (int i = from; i < to; ++i) numbers.push_back(i);
  return numbers;
}

TEST(TranscriptLineMapTest, BlankLinesShareTheHashOfEmptyInput) {
  const uint64_t empty = XXH3_64bits(nullptr, 0);
  for (std::string_view blank : {"", " ", "\t", " \t \xC2\xA0"}) EXPECT_EQ(TranscriptLineMap::Hash(blank), empty);
  EXPECT_NE(TranscriptLineMap::Hash("a"), TranscriptLineMap::Hash("a "));
  EXPECT_EQ(TranscriptLineMap::Hash("a"), XXH3_64bits("a", 1));
}

TEST(TranscriptLineMapTest, ServerLinesMapToFileLines) {
  TranscriptLineMap identity;
  EXPECT_EQ(identity.ToFile(42), 42);
  TranscriptLineMap map({{0, 0}, {50, 50}}, {}, {});
  struct Case {
    int32_t server;
    int32_t file;
  };
  for (const Case& c : std::vector<Case>{{75, 50}, {100, 50}, {120, 70}, {49, 49}, {0, 0}}) {
    EXPECT_EQ(map.ToFile(c.server), c.file) << c.server;
  }
  EXPECT_EQ(map.SegmentAt(10), (Segment{0, 0}));
  EXPECT_EQ(map.SegmentAt(50), (Segment{50, 50}));
  EXPECT_EQ(map.ToServer(52), 102);
}

TEST(TranscriptLineMapTest, ObserveRecordsHashesPadsAndLowersTheSavedCount) {
  TranscriptLineMap map({{0, 0}}, {}, std::vector<uint64_t>(3, TranscriptLineMap::BlankHash()));
  EXPECT_EQ(map.SavedThrough(), 3);
  map.Observe({"a", "c"}, {0, 2}, 6);
  ASSERT_EQ(map.Hashes().size(), 6u);
  EXPECT_EQ(map.Hashes()[0], TranscriptLineMap::Hash("a"));
  EXPECT_EQ(map.Hashes()[1], TranscriptLineMap::BlankHash());
  EXPECT_EQ(map.Hashes()[2], TranscriptLineMap::Hash("c"));
  EXPECT_EQ(map.Hashes()[5], TranscriptLineMap::BlankHash());
  EXPECT_EQ(map.SavedThrough(), 0);
  EXPECT_TRUE(map.Matches(2, "c"));
  EXPECT_FALSE(map.Matches(2, "d"));
  EXPECT_FALSE(map.Matches(6, ""));
  EXPECT_TRUE(map.Matches(1, std::nullopt));
}

TEST(TranscriptLineMapTest, RewriteOrphansDeliveredLinesAndMatchPinsThemBack) {
  TranscriptLineMap map;
  map.Observe(testing_support::LineViews(OldLineTexts(0, 80)), LineNumbersFrom(0, 80), 80);
  map.Rewritten(50, 100, 80);
  EXPECT_EQ(map.Hashes().size(), 50u);
  EXPECT_EQ(map.Segments(), (std::vector<Segment>{{0, 0}, {50, 50}}));
  ASSERT_EQ(map.Orphans().size(), 30u);
  EXPECT_EQ(map.Orphans().front().server_line, 50);
  EXPECT_EQ(map.Orphans().back().server_line, 79);
  EXPECT_EQ(map.OrphanHorizon(), 80);
  EXPECT_EQ(map.SavedThrough(), 0);

  // New file line 52 holds the old line 60: it keeps server line 60.
  EXPECT_TRUE(map.Match({"{\"new\":50}", "{\"new\":51}", "{\"old\":60}"}, {50, 51, 52}, 50));
  EXPECT_EQ(map.Pins(), (std::map<int32_t, int32_t>{{52, 60}}));
  EXPECT_EQ(map.ToServer(52), 60);
  EXPECT_EQ(map.ToServer(53), 103);
  EXPECT_EQ(map.Orphans().size(), 29u);
  // A line at the horizon or later forgets the remaining orphans.
  EXPECT_FALSE(map.Match({"{\"old\":61}"}, {80}, 50));
  EXPECT_TRUE(map.Orphans().empty());
}

TEST(TranscriptLineMapTest, ARewriteAtTheNextServerLineAddsNoSegment) {
  TranscriptLineMap map;
  map.Observe(testing_support::LineViews(OldLineTexts(0, 10)), LineNumbersFrom(0, 10), 10);
  map.Rewritten(10, 10, 10);
  EXPECT_EQ(map.Segments(), (std::vector<Segment>{{0, 0}}));
  // The offset is 12 - 5 = 7, which differs from the 0 in force, so a segment is needed. The call
  // before it gave 10 - 10 = 0 and added none.
  map.Rewritten(5, 12, 10);
  EXPECT_EQ(map.Segments(), (std::vector<Segment>{{0, 0}, {5, 7}}));
  map.Rewritten(3, 20, 5);  // drops the segment at 5
  EXPECT_EQ(map.Segments(), (std::vector<Segment>{{0, 0}, {3, 17}}));
}

class TranscriptLineMapFileTest : public testing_support::ScratchDirTest {};

TEST_F(TranscriptLineMapFileTest, FirstChangedLine) {
  const std::string path = (root_ / "t.jsonl").string();
  TranscriptLineMap map;
  map.Observe({"a", "b", "c", "d"}, {0, 1, 2, 3}, 4);
  struct Case {
    std::string file;
    int32_t limit;
    int32_t first;
  };
  // The result is the count of leading lines that still match, bounded by the limit: a short file
  // gives 2, and limit 1 stops before X is compared. A CR before LF and a leading UTF-8 mark are
  // not part of the text. The mark is a separate literal because a following "a" would be read as
  // another hex digit.
  for (const Case& c : std::vector<Case>{{"a\nb\nc\nd\n", 10, 4},
                                          {"a\nb\r\nX\nd\n", 10, 2},
                                          {"a\nb\n", 10, 2},
                                          {"a\nX\n", 1, 1},
                                          {"\xEF\xBB\xBF" "a\nb\nc\nd\n", 4, 4}}) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.file;
    auto first = map.FirstChangedLine(path, c.limit);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, c.first) << c.file;
  }
}

}  // namespace
}  // namespace drav
