#include "core/process/line_splitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drav {
namespace {

// Reads `bytes` as a child's pipe delivers them, a read of at most
// kReadChunk at a time, taking every complete line after each read.
std::vector<ChildLine> Feed(LineSplitter& lines, std::string_view bytes) {
  std::vector<ChildLine> taken;
  while (!bytes.empty()) {
    const std::span<char> room = lines.Prepare();
    const size_t n = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), n);
    lines.Commit(n);
    bytes.remove_prefix(n);
    while (std::optional<ChildLine> line = lines.Next(false)) taken.push_back(std::move(*line));
  }
  return taken;
}

// A line far longer than the buffer's usual size grows it for itself; once
// the line is taken, the buffer keeps no more than its usual storage,
// whatever follows: nothing, a line, the start of one, or a line over the
// limit that is counted and dropped.
TEST(LineSplitterTest, ALongLineLeavesNoStorageSizedForItOnceTaken) {
  const std::string large(20'000'000, 'x');
  struct Case {
    std::string name;
    std::string bytes;
    size_t lines;
  };
  const std::vector<Case> cases = {
      {"alone", large + "\n", 1},
      {"then a line", large + "\nshort\n", 2},
      {"then the start of one", large + "\nunfinish", 1},
      {"ended by a carriage return", large + "\r", 1},
      {"over the limit", std::string(40'000'000, 'y') + "\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineSplitter lines(32'000'000);
    const std::vector<ChildLine> taken = Feed(lines, c.bytes);
    ASSERT_EQ(taken.size(), c.lines);
    EXPECT_EQ(taken[0].length, c.bytes.find_first_of("\r\n"));
    EXPECT_LE(lines.BufferCapacity(), LineSplitter::kKeptCapacity);
    // The stream goes on as before.
    const std::vector<ChildLine> next = Feed(lines, "\nnext\n");
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next.back().text, "next");
    EXPECT_LE(lines.BufferCapacity(), LineSplitter::kKeptCapacity);
  }
}

}  // namespace
}  // namespace drav
