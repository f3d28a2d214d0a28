/*
 * Plays a recorder against a transcript that is rewritten behind its cursor, and checks which
 * lines are sent again and under which server numbers. Pass stands for one drain: it reads through
 * ReadRewritableAsync, moves the cursor in state_ as if the server took everything, then saves the
 * hashes of what was sent. The line map in state_ ties file lines to server lines and must be set
 * from NewLineMap before the first Pass. Server numbers are not reused: after a rewrite, numbering
 * goes on from the cursor.
 */
#include "recording/rewritable_transcript.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/recording/redaction/capture_test_util.h"
#include "tests/support/child_run.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

using testing_support::LineLog;
using testing_support::RunAwaitable;

constexpr std::string_view kSession = "3f2a1b4c-0000-4000-8000-00000000abcd";

class RewritableTranscriptTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    source_.session_id = std::string(kSession);
    source_.vendor = "copilot";
    source_.transcript_path = (root_ / "events.jsonl").string();
  }

  // Each line ends in a newline because the reader holds back an incomplete final line; without
  // the last newline that line would not be read.
  void WriteLines(const std::vector<std::string>& lines) {
    std::ofstream out(source_.transcript_path, std::ios::trunc);
    for (const std::string& line : lines) out << line << "\n";
  }

  // Rewrites the transcript in place from another process, as its vendor does.
  void RewriteInPlace(const std::vector<std::string>& lines) {
    // The 1<> redirection opens the file without emptying it, so printf overwrites from the start
    // and truncate then cuts off what is left of a longer old text. The script gets the text as
    // $1, the path as $2 and the byte count as $3; "rewrite" only fills $0.
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    const testing_support::ChildResult child =
        testing_support::RunChild({"/bin/sh", "-c", "printf '%s' \"$1\" 1<> \"$2\" && truncate -s \"$3\" \"$2\"",
                                   "rewrite", text, source_.transcript_path, std::to_string(text.size())});
    ASSERT_EQ(child.exit_code, 0) << child.stderr_text;
  }

  TranscriptRenumbering Numbering() const {
    return TranscriptRenumbering(ConfigRoot((root_ / "config").string()), std::string("https://team.example/"),
                                 SystemAtomicWriteCalls());
  }

  // One drain pass of the recorder: the lines it would send, with their
  // server numbers; the server then takes them all.
  std::optional<NewTranscriptLines> Pass(const RewritableTranscript& transcript, bool verify) {
    auto read_from = [this](int32_t line) {
      return TranscriptReader::ReadNewCompleteLinesAsync(
          source_.transcript_path, line, IncompleteFinalLinePolicy::kHoldBack, CancelToken(), {}, &state_.line_index);
    };
    Result<std::optional<NewTranscriptLines>> read = RunAwaitable(transcript.ReadRewritableAsync(
        state_.lines_processed, *state_.line_map, &state_.line_index, read_from, verify, CancelToken()));
    EXPECT_TRUE(read) << read.error().message;
    if (!read || !*read) return std::nullopt;
    // Only a read that gave a result moves the cursor; after an error or an empty result the next
    // pass starts from the same server position.
    state_.lines_processed = (*read)->next_position;
    transcript.SaveSentHashes(state_);
    return *read;
  }

  RecordingSource source_;
  WatchState state_;
  LineLog log_;
};

TEST_F(RewritableTranscriptTest, OnlyCopilotGetsAMapAndOnlyAMainTranscriptIsStored) {
  const TranscriptRenumbering numbering = Numbering();
  RecordingSource other = source_;
  other.vendor = "claude";
  EXPECT_FALSE(RewritableTranscript(other, numbering, log_).NewLineMap());
  EXPECT_TRUE(RewritableTranscript(source_, numbering, log_).NewLineMap());
  // The key is kSession with its four dashes dropped.
  EXPECT_EQ(RewritableTranscript(source_, numbering, log_).Key(), "3f2a1b4c00004000800000000000abcd");
}

// The members numbers and cursor count server lines, while a message in log names the file line
// where the change begins and the server number that comes next.
struct RewriteCase {
  const char* name;
  std::vector<std::string> rewritten;
  bool verify;
  std::vector<std::string> log;
  std::vector<std::string_view> sent;
  std::vector<int32_t> numbers;
  int32_t cursor;
};

// Lines 0-4 all sent (cursor 5), then the file changes under the cursor.
TEST_F(RewritableTranscriptTest, RewritesRenumberFromTheServersCursor) {
  const std::vector<std::string> original = {R"({"n":0})", R"({"n":1})", R"({"n":2})", R"({"n":3})", R"({"n":4})"};
  const RewriteCase cases[] = {
      {"line 4 changed",
       {R"({"n":0})", R"({"n":1})", R"({"n":2})", R"({"n":3})", R"({"n":44})"},
       false,
       {"Transcript was rewritten from line 4; numbering the lines after it from 5"},
       {R"({"n":44})"},
       {5},
       6},
      // Line 4 comes back with the content the server holds as line 4, so
      // it is not sent again.
      {"line 3 changed, found by a verifying pass",
       {R"({"n":0})", R"({"n":1})", R"({"n":2})", R"({"n":33})", R"({"n":4})"},
       true,
       {"Transcript was rewritten from line 3; numbering the lines after it from 5"},
       {R"({"n":33})"},
       {5},
       7},
      {"line 3 changed, unseen by a plain pass",
       {R"({"n":0})", R"({"n":1})", R"({"n":2})", R"({"n":33})", R"({"n":4})"},
       false,
       {},
       {},
       {},
       5},
      {"lines 3 and 4 removed",
       {R"({"n":0})", R"({"n":1})", R"({"n":2})"},
       false,
       {"Transcript was rewritten from line 3; numbering the lines after it from 5"},
       {},
       {},
       5},
      {"old content comes back below the cursor",
       {R"({"n":0})", R"({"n":1})", R"({"new":1})", R"({"n":2})", R"({"n":4})"},
       true,
       {"Transcript was rewritten from line 2; numbering the lines after it from 5"},
       {R"({"new":1})"},
       {5},
       8},
  };
  for (const RewriteCase& c : cases) {
    // The cases share one session, so a segment stored by the case before could otherwise be
    // loaded into the next map.
    std::filesystem::remove_all(root_ / "config");
    state_ = WatchState();
    const TranscriptRenumbering numbering = Numbering();
    const RewritableTranscript transcript(source_, numbering, log_);
    state_.line_map = transcript.NewLineMap();
    WriteLines(original);
    const std::optional<NewTranscriptLines> first = Pass(transcript, false);
    ASSERT_TRUE(first) << c.name;
    ASSERT_EQ(first->line_numbers, (std::vector<int32_t>{0, 1, 2, 3, 4})) << c.name;
    // Drops what the first pass logged, so that the comparison below sees the rewrite alone.
    log_.Take();

    RewriteInPlace(c.rewritten);
    const std::optional<NewTranscriptLines> second = Pass(transcript, c.verify);
    ASSERT_TRUE(second) << c.name;
    EXPECT_EQ(log_.Take(), c.log) << c.name;
    EXPECT_EQ(second->lines, c.sent) << c.name;
    EXPECT_EQ(second->line_numbers, c.numbers) << c.name;
    EXPECT_EQ(second->next_position, c.cursor) << c.name;
  }
}

// After the rewrite from line 4, a new recorder (a restart) maps the
// server's cursor back through the stored segment, and a line appended
// after a shortening rewrite continues the server's numbering.
TEST_F(RewritableTranscriptTest, TheNumberingSurvivesARestart) {
  const TranscriptRenumbering numbering = Numbering();
  {
    const RewritableTranscript transcript(source_, numbering, log_);
    state_.line_map = transcript.NewLineMap();
    WriteLines({R"({"n":0})", R"({"n":1})", R"({"n":2})", R"({"n":3})", R"({"n":4})"});
    ASSERT_TRUE(Pass(transcript, false));
    RewriteInPlace({R"({"n":0})", R"({"n":1})", R"({"n":2})", R"({"n":3})", R"({"n":44})"});
    ASSERT_EQ(Pass(transcript, false)->line_numbers, std::vector<int32_t>{5});
  }
  const int32_t cursor = state_.lines_processed;
  ASSERT_EQ(cursor, 6);
  log_.Take();
  // The cursor is all that is carried over, as the server would report it; the segment and the
  // hashes have to come back from the store.
  state_ = WatchState();
  state_.lines_processed = cursor;
  const RewritableTranscript restarted(source_, numbering, log_);
  state_.line_map = restarted.NewLineMap();
  ASSERT_TRUE(state_.line_map);
  EXPECT_EQ(state_.line_map->ToFile(6), 5);
  EXPECT_EQ(state_.line_map->Hashes().size(), 5u);

  std::ofstream(source_.transcript_path, std::ios::app) << R"({"n":5})"
                                                        << "\n";
  const std::optional<NewTranscriptLines> next = Pass(restarted, true);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->lines, std::vector<std::string_view>{R"({"n":5})"});
  EXPECT_EQ(next->line_numbers, std::vector<int32_t>{6});
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{});
}

TEST_F(RewritableTranscriptTest, ASubagentRenumbersWithoutTouchingTheStore) {
  source_.agent_id = "agent-1";
  const TranscriptRenumbering numbering = Numbering();
  const RewritableTranscript transcript(source_, numbering, log_);
  state_.line_map = transcript.NewLineMap();
  WriteLines({R"({"n":0})", R"({"n":1})"});
  ASSERT_TRUE(Pass(transcript, false));
  RewriteInPlace({R"({"n":0})", R"({"n":11})"});
  EXPECT_EQ(Pass(transcript, false)->line_numbers, std::vector<int32_t>{2});
  EXPECT_FALSE(std::filesystem::exists(root_ / "config"));
}

// A file rewritten again before each of the three checks yields no read.
TEST_F(RewritableTranscriptTest, AFileThatKeepsChangingGivesNoRead) {
  const TranscriptRenumbering numbering = Numbering();
  const RewritableTranscript transcript(source_, numbering, log_);
  state_.line_map = transcript.NewLineMap();
  std::vector<std::string> lines;
  for (int n = 0; n < 10; ++n) lines.push_back("{\"n\":" + std::to_string(n) + "}");
  WriteLines(lines);
  ASSERT_TRUE(Pass(transcript, false));
  int generation = 0;
  // Each read finds the line in front of the cursor changed again.
  auto read_from = [&](int32_t line) {
    ++generation;
    lines[static_cast<size_t>(10 - generation)] = "{\"g\":" + std::to_string(generation) + "}";
    WriteLines(lines);
    return TranscriptReader::ReadNewCompleteLinesAsync(source_.transcript_path, line,
                                                       IncompleteFinalLinePolicy::kHoldBack, CancelToken());
  };
  Result<std::optional<NewTranscriptLines>> read = RunAwaitable(transcript.ReadRewritableAsync(
      state_.lines_processed, *state_.line_map, nullptr, read_from, false, CancelToken()));
  // Giving up is not an error: the read succeeds but holds no lines, and the three log entries
  // match the three checks.
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
  EXPECT_EQ(log_.Lines().size(), 3u);
}

}  // namespace
}  // namespace drav
