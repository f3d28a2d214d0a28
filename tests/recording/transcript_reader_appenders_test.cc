// The reader against real writers: a thread and a second process append to
// the transcript (O_APPEND) in pieces while passes read it with a line index.
// Every line comes back once, whole, in order, with its number; a rename
// over the file is read whole.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/fs/unique_fd.h"
#include "core/recording/transcript_line_index.h"
#include "recording/transcript_reader.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

using testing_support::RunAwaitable;

// Also the cursor at which Follow is done, since blank lines move the cursor too.
constexpr int kLines = 400;

// The text depends on i alone, so the writer and the checker work out the same line without
// sharing data.
std::string LineText(int i) {
  // Lines of varied length; every fifth one is blank and is counted only.
  if (i % 5 == 4) return "";
  return "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(static_cast<size_t>(i % 37) * 7, 'p') + "\"}";
}

// Each line in three writes: its first half, its second half, its LF.
std::vector<std::string> Pieces() {
  std::vector<std::string> pieces;
  for (int i = 0; i < kLines; ++i) {
    const std::string text = LineText(i);
    // A blank line gives two empty pieces, which AppendAll skips, and then its LF.
    pieces.push_back(text.substr(0, text.size() / 2));
    pieces.push_back(text.substr(text.size() / 2));
    pieces.push_back("\n");
  }
  return pieces;
}

// Opens without O_CREAT, so the file must exist already. It also runs in a forked child and so
// makes no test assertions; if it stops early, Follow misses the lines.
void AppendAll(const std::string& path, const std::vector<std::string>& pieces) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  for (const std::string& piece : pieces) {
    if (!piece.empty() && WriteAll(fd, piece) != 0) break;
  }
  ::close(fd);
}

class TranscriptReaderAppendersTest : public testing_support::ScratchDirTest {
 protected:
  // Reads passes until every line arrived, checking each pass's lines.
  void Follow(const std::string& path) {
    // Blank lines are left out but keep their numbers, so the expected numbers run 0, 1, 2, 3, 5
    // and on: 320 entries for 400 lines.
    std::vector<std::pair<int32_t, std::string>> expected;
    for (int i = 0; i < kLines; ++i) {
      if (!LineText(i).empty()) expected.emplace_back(i, LineText(i));
    }
    // Index and cursor live across the passes, so each pass goes on from what the last one learnt
    // instead of starting afresh.
    TranscriptLineIndex index;
    int32_t cursor = 0;
    size_t next = 0;
    // A failed check returns true to end the wait at once instead of running into its time limit.
    // `all` is then true as well, and this flag tells the two apart.
    bool failed = false;
    const bool all = testing_support::WaitUntil([&] {
      auto pass = RunAwaitable(TranscriptReader::ReadNewCompleteLinesAsync(
          path, cursor, IncompleteFinalLinePolicy::kHoldBack, {}, std::nullopt, &index));
      if (!pass) {
        ADD_FAILURE() << pass.error().message;
        return failed = true;
      }
      // `next` runs on from pass to pass, so a line that is lost, doubled, torn or out of order
      // fails to match its entry. The bound catches lines beyond the last expected one.
      for (size_t k = 0; k < pass->lines.size(); ++k, ++next) {
        if (next >= expected.size() || pass->line_numbers[k] != expected[next].first ||
            pass->lines[k] != expected[next].second) {
          ADD_FAILURE() << "line " << pass->line_numbers[k] << " came back as " << pass->lines[k];
          return failed = true;
        }
      }
      if (pass->next_position < cursor) {
        ADD_FAILURE() << "the cursor moved back";
        return failed = true;
      }
      cursor = pass->next_position;
      return cursor == kLines;
    });
    EXPECT_TRUE(all);
    EXPECT_FALSE(failed);
    EXPECT_EQ(next, expected.size());
  }
};

TEST_F(TranscriptReaderAppendersTest, WriterThreadAppendingInPieces) {
  const std::string path = (root_ / "t.jsonl").string();
  // Makes the empty file before the writer starts, as AppendAll does not create it.
  std::ofstream(path).flush();
  const std::vector<std::string> pieces = Pieces();
  // The thread uses path and pieces by reference, so it has to be joined before they go out of
  // scope. The checks in Follow do not throw or abort, so the join is reached.
  std::thread writer([&] { AppendAll(path, pieces); });
  Follow(path);
  writer.join();
}

TEST_F(TranscriptReaderAppendersTest, SecondProcessAppendingWithOAppend) {
  const std::string path = (root_ / "t.jsonl").string();
  std::ofstream(path).flush();
  // Built before the fork, so the child has its own copy and only has to write.
  const std::vector<std::string> pieces = Pieces();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must not return into the test: _exit ends it without running exit handlers or
  // flushing stream buffers copied from the parent.
  if (child == 0) {
    AppendAll(path, pieces);
    ::_exit(0);
  }
  Follow(path);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(TranscriptReaderAppendersTest, ALineWithoutItsLineFeedWaitsForIt) {
  const std::string path = (root_ / "t.jsonl").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  TranscriptLineIndex index;
  auto read = [&](int32_t cursor) {
    return *RunAwaitable(TranscriptReader::ReadNewCompleteLinesAsync(path, cursor, IncompleteFinalLinePolicy::kHoldBack,
                                                                     {}, std::nullopt, &index));
  };
  ASSERT_EQ(WriteAll(fd, "{\"a\":1}\n{\"b\":2}"), 0);
  NewTranscriptLines first = read(0);
  EXPECT_EQ(first.lines, std::vector<std::string_view>{"{\"a\":1}"});
  EXPECT_TRUE(first.held_incomplete_final_line);
  // Reading again from the same cursor with the same index must not give out the held line early.
  EXPECT_EQ(read(first.next_position).lines, std::vector<std::string_view>{});
  ASSERT_EQ(WriteAll(fd, "\n"), 0);
  NewTranscriptLines second = read(first.next_position);
  EXPECT_EQ(second.lines, std::vector<std::string_view>{"{\"b\":2}"});
  EXPECT_EQ(second.line_numbers, std::vector<int32_t>{1});
  ::close(fd);

  // A file renamed over the transcript is read whole from line 0.
  const std::string replacement = (root_ / "new.jsonl").string();
  std::ofstream(replacement, std::ios::binary) << "{\"x\":1}\n{\"y\":2}\n{\"z\":3}\n";
  // The path now leads to another file, while the index still holds what it learnt from the old
  // one. None of that may shape the result.
  std::filesystem::rename(replacement, path);
  NewTranscriptLines replaced = read(0);
  EXPECT_EQ(replaced.lines, (std::vector<std::string_view>{"{\"x\":1}", "{\"y\":2}", "{\"z\":3}"}));
}

}  // namespace
}  // namespace drav
