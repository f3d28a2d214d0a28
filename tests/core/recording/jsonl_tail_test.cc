/*
 * Drives a JsonlTail over a file that is written, appended to and replaced between reads, to pin
 * what ReadAppended hands back and how far its offset moves. The same tail object has to live
 * across those writes, as its offset is what tells new lines from lines already returned.
 * SplitCompleteLines and JsonRecord::IsComplete are checked apart, on plain strings without a
 * file.
 */
#include "core/recording/jsonl_tail.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/recording/json_record.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

class JsonlTailTest : public testing_support::ScratchDirTest {
 protected:
  std::string path() const { return (root_ / "side.jsonl").string(); }
  // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
  // before the next ReadAppended.
  void Write(std::string_view bytes, bool append = false) {
    std::ofstream(path(), std::ios::binary | (append ? std::ios::app : std::ios::trunc)) << bytes;
  }
};

TEST_F(JsonlTailTest, ReturnsOnlyCompleteLinesWithTheirOffsets) {
  JsonlTail tail(path());
  Write("{\"a\":1}\n{\"b\":");
  TailRead first = tail.ReadAppended();
  EXPECT_EQ(first.status, TailStatus::kOk);
  EXPECT_EQ(first.lines, std::vector<std::string>{"{\"a\":1}"});
  EXPECT_EQ(first.line_start_offsets, std::vector<int64_t>{0});
  // The snapshot counts the 5 bytes of the unfinished second line too: 8 + 5 = 13.
  EXPECT_EQ(first.snapshot_length, 13);

  Write("2}\r\n \t\n{\"c\":3}\n", true);
  TailRead second = tail.ReadAppended();
  EXPECT_EQ(second.lines, (std::vector<std::string>{"{\"b\":2}", "{\"c\":3}"}));
  // Offsets count from the start of the file, not of the read. The second line starts at 8 and
  // takes 9 bytes with its CRLF, the blank line takes 3, so the third starts at 20 and ends at 28.
  EXPECT_EQ(second.line_start_offsets, (std::vector<int64_t>{8, 20}));
  EXPECT_EQ(tail.offset(), 28);

  // Replaced by a shorter file: read again from its start.
  Write("{\"d\":4}\n");
  TailRead reset = tail.ReadAppended();
  EXPECT_EQ(reset.status, TailStatus::kReset);
  EXPECT_EQ(reset.lines, std::vector<std::string>{"{\"d\":4}"});
  EXPECT_EQ(reset.line_start_offsets, std::vector<int64_t>{0});
}

TEST_F(JsonlTailTest, MissingEmptyAndUnreadableFiles) {
  JsonlTail tail(path());
  TailRead missing = tail.ReadAppended();
  EXPECT_EQ(missing.status, TailStatus::kMissing);
  EXPECT_FALSE(missing.snapshot_length);
  EXPECT_EQ(tail.offset(), 0);

  Write("");
  TailRead empty = tail.ReadAppended();
  EXPECT_EQ(empty.status, TailStatus::kOk);
  EXPECT_TRUE(empty.lines.empty());
  // Zero here and unset above: the snapshot length tells an empty file from a missing one.
  EXPECT_EQ(empty.snapshot_length, 0);

  JsonlTail in_missing_folder((root_ / "nope" / "x.jsonl").string());
  EXPECT_EQ(in_missing_folder.ReadAppended().status, TailStatus::kMissing);

  // A directory exists but cannot be read as a file, so this is a failure and not kMissing.
  std::filesystem::create_directory(root_ / "dir.jsonl");
  JsonlTail directory((root_ / "dir.jsonl").string());
  TailRead failed = directory.ReadAppended();
  EXPECT_EQ(failed.status, TailStatus::kFailed);
  EXPECT_TRUE(failed.failure);
}

TEST_F(JsonlTailTest, EveryTruncationConsumesOnlyWholeLines) {
  const std::string whole = "{\"a\":1}\r\n\n  \t\r\n{\"b\":\"\xC3\xA9\xFF\"}\n{\"c\":";
  for (size_t size = 0; size <= whole.size(); ++size) {
    size_t consumed = 0;
    std::vector<int64_t> offsets;
    const std::string prefix = whole.substr(0, size);
    auto lines = JsonlTail::SplitCompleteLines(prefix, consumed, offsets, 100);
    EXPECT_EQ(lines.size(), offsets.size());
    EXPECT_LE(consumed, size);
    EXPECT_TRUE(consumed == 0 || prefix[consumed - 1] == '\n');
  }
}

TEST(JsonRecordTest, IsComplete) {
  struct Case {
    std::string text;
    bool complete;
  };
  for (const Case& c : std::vector<Case>{{"  {\"a\":[1,2]}", true},
                                          {"{\"a\":", false},
                                          {"", false},
                                          {" \t ", false},
                                          {"42", true},
                                          {"{} {}", false},
                                          {"{\"a\":1,}", false},
                                          {"\"text\"\r", true}}) {
    EXPECT_EQ(JsonRecord::IsComplete(c.text), c.complete) << c.text;
  }
}

}  // namespace
}  // namespace drav
