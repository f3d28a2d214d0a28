/*
 * Checks the bounded store of terminal output and the rule for which prompts may stay on the
 * command line. The buffer keeps chunks in order of arrival and drops whole ones from the old end
 * once their total exceeds the budget. Replay hands out the stored chunks themselves, while a
 * snapshot joins their bytes.
 */
#include "daemon/runtimes/terminal_output_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/runtimes/command_line_prompt.h"

namespace drav {
namespace {

constexpr int64_t kBufferBudget = TerminalOutputBuffer::kBudgetBytes;

std::vector<size_t> ChunkSizes(const TerminalOutputBuffer& buffer) {
  std::vector<size_t> sizes;
  for (const TerminalChunk& chunk : buffer.GetAll()) sizes.push_back(chunk->size());
  return sizes;
}

TEST(TerminalOutputBufferTest, EvictsWholeOldestChunksAtTheBudgetBoundaries) {
  struct Case {
    const char* name;
    std::vector<size_t> appends;
    std::vector<size_t> kept;
  };
  const size_t half = kBufferBudget / 2;
  // The newest chunk is kept even when it alone exceeds the budget. Eviction never splits a chunk,
  // so one byte too many costs a whole half. The 4 KiB case fixes the budget at 512 * 4096 =
  // 2097152 bytes.
  const Case cases[] = {
      {"exactly the budget keeps all", {half, half}, {half, half}},
      {"one byte over drops the oldest", {half, half, 1}, {half, 1}},
      {"a 3 MiB chunk alone is kept", {3 * 1024 * 1024}, {3 * 1024 * 1024}},
      {"one more byte drops the 3 MiB chunk", {3 * 1024 * 1024, 1}, {1}},
      {"a large newest chunk evicts everything older", {10, 20, size_t(kBufferBudget) + 5}, {size_t(kBufferBudget) + 5}},
      {"4 KiB chunks keep exactly the budget", std::vector<size_t>(513, 4096), std::vector<size_t>(512, 4096)},
      {"empty chunks are kept", {0, 0}, {0, 0}},
  };
  for (const Case& c : cases) {
    TerminalOutputBuffer buffer;
    for (size_t size : c.appends) buffer.Append(std::string(size, 'x'));
    EXPECT_EQ(ChunkSizes(buffer), c.kept) << c.name;
    int64_t total = 0;
    for (size_t size : c.kept) total += static_cast<int64_t>(size);
    EXPECT_EQ(buffer.TotalBytes(), total) << c.name;
  }
}

TEST(TerminalOutputBufferTest, GetAllSharesChunksAndSnapshotConcatenatesInOrder) {
  TerminalOutputBuffer buffer;
  // Ends in the middle of a three-byte UTF-8 character whose last byte opens the next chunk, so
  // the snapshot must join raw bytes without repairing either part.
  auto first = std::make_shared<const std::string>("\x1b[2J\xe2\x95");
  buffer.Append(first);
  buffer.Append(std::string_view("\xad hello"));
  std::vector<TerminalChunk> all = buffer.GetAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].get(), first.get()) << "replay must share the chunk, not copy it";
  EXPECT_EQ(buffer.Snapshot(), "\x1b[2J\xe2\x95\xad hello");
  EXPECT_EQ(TerminalOutputBuffer().Snapshot(), "");
}

TEST(CommandLinePromptTest, OnlyOneSlashCommandStaysInline) {
  struct Case {
    std::string prompt;
    bool inline_;
  };
  // Blanks at both ends are ignored, so a trailing newline is accepted but one between words is
  // not. A letter or digit must follow the slash, and a byte that is not valid UTF-8 rules the
  // prompt out.
  const Case cases[] = {
      {"/compact", true},
      {"  /review 123 \n", true},
      {"\t/mcp:tool-1.x\targ with spaces", true},
      {"/9lives", true},
      {"/compact\nand more text", false},
      {"/compact\r\nmore", false},
      {"compact", false},
      {"/-x", false},
      {"/", false},
      {"", false},
      {"please /compact", false},
      {"/compact \xff", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CommandLinePrompt::StaysInline(c.prompt), c.inline_) << c.prompt;
}

}  // namespace
}  // namespace drav
