/*
 * Tests two scans over a JSONL session transcript: one picks the session title with the time it
 * changed, the other reports a stopped-task notice that no assistant reply follows. Each test
 * writes transcript lines to one file in the scratch directory, runs a scan on its path and
 * compares the result. String helpers build the lines, and some tests append from a forked process
 * so that the scan reads data another process wrote.
 */
#include "transcripts/claude/claude_transcript_scans.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

using testing_support::ScratchDirTest;

// The text must be a valid timestamp, because the parse result is unwrapped without a check.
json::DateTimeOffset At(std::string_view text) { return json::DateTimeOffset::Parse(text).value(); }

class ClaudeTranscriptScansTest : public ScratchDirTest {
 protected:
  std::string Path() const { return (root_ / "session.jsonl").string(); }
  // Truncates first, so a table-driven test can call it per case without lines leaking from the
  // case before.
  void Write(const std::vector<std::string>& lines) const {
    std::ofstream out(Path(), std::ios::binary | std::ios::trunc);
    for (const std::string& line : lines) out << line << "\n";
  }
  // Appends the lines from a second process, as Claude Code writes its
  // transcript beside the daemon.
  void AppendFromChild(const std::vector<std::string>& lines) const {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::ofstream out(Path(), std::ios::binary | std::ios::app);
      for (const std::string& line : lines) out << line << "\n";
      // Closing here flushes the buffer and lets the stream state show a failed write. _exit runs
      // no destructors, so unflushed lines would be lost; it also keeps the child from running the
      // test runner's exit handlers.
      out.close();
      ::_exit(out ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
};

// Arguments are spliced in unescaped, so they must already be valid inside a JSON string.
std::string Timed(std::string_view type, std::string_view at) {
  return R"({"type":")" + std::string(type) + R"(","timestamp":")" + std::string(at) + R"(","uuid":"u"})";
}
std::string Custom(std::string_view title) {
  return R"({"type":"custom-title","customTitle":")" + std::string(title) + R"(","sessionId":"s"})";
}

// Title lines carry no timestamp, so the time comes from the nearest earlier line that has one. A
// is set at 09:00Z, B at 08:05Z (09:05+01:00), then A again at 09:10Z, which is the expected time.
// The later generated title does not displace a custom one.
TEST_F(ClaudeTranscriptScansTest, PersonTitleRepeatedKeepsTheTimeOfItsLastChange) {
  Write({});
  AppendFromChild({Timed("user", "2026-03-01T09:00:00Z"), Custom("A"), Timed("assistant", "2026-03-01T09:05:00+01:00"),
                   Custom("B"), Timed("user", "2026-03-01T09:10:00Z"), Custom("A"), Custom("A"),
                   R"({"type":"ai-title","aiTitle":"Generated"})"});
  auto title = ClaudeNativeTitle::TryExtractWithKind(Path());
  ASSERT_TRUE(title);
  EXPECT_EQ(*title, (ClaudeTitle{.title = "A", .is_rename = true, .changed_at = At("2026-03-01T09:10:00Z")}));
}

TEST_F(ClaudeTranscriptScansTest, TitleKindsAndTimes) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<ClaudeTitle> expected;
  };
  // Covers trimming, an AI title beating a later summary, and lines that must give no time: an
  // object without its closing brace and a nested timestamp. With a duplicate key whose second
  // value is bad, the first value stands. A blank custom title counts as none.
  const Case cases[] = {
      {{Custom("  Mine  ")}, ClaudeTitle{.title = "Mine", .is_rename = true}},
      {{R"({"type":"ai-title","aiTitle":"AI one"})", R"({"type":"summary","summary":"Later summary"})"},
       ClaudeTitle{.title = "AI one"}},
      {{R"({"type":"summary","summary":"Only summary"})"}, ClaudeTitle{.title = "Only summary"}},
      {{R"({"type":"custom-title","customTitle":"x","timestamp":"2026-03-01T08:00:00Z")", Custom("T")},
       ClaudeTitle{.title = "T", .is_rename = true}},
      {{R"({"type":"user","message":{"timestamp":"2026-03-01T08:00:00Z"}})", Custom("T")},
       ClaudeTitle{.title = "T", .is_rename = true}},
      {{R"({"timestamp":"2026-03-01T08:00:00Z","timestamp":"bad"})", Custom("T")},
       ClaudeTitle{.title = "T", .is_rename = true, .changed_at = At("2026-03-01T08:00:00Z")}},
      {{R"({"type":"custom-title","customTitle":"  "})", R"({"type":"user"})"}, std::nullopt},
  };
  for (const Case& c : cases) {
    Write(c.lines);
    EXPECT_EQ(ClaudeNativeTitle::TryExtractWithKind(Path()), c.expected) << c.lines.front();
  }
  EXPECT_EQ(ClaudeNativeTitle::TryExtractWithKind((root_ / "missing.jsonl").string()), std::nullopt);
}

TEST_F(ClaudeTranscriptScansTest, TopLevelTimestampReadsOnlyTheTopLevelObject) {
  EXPECT_EQ(ClaudeNativeTitle::TopLevelTimestamp(R"({"a":{"timestamp":"2026-01-01T00:00:00Z"}})"), std::nullopt);
  EXPECT_EQ(ClaudeNativeTitle::TopLevelTimestamp(R"({"time\u0073tamp":"2026-01-01T02:00:00+02:00"})"),
            At("2026-01-01T00:00:00Z"));
  // Trailing text after the object voids the whole line, even though the timestamp was already
  // readable.
  EXPECT_EQ(ClaudeNativeTitle::TopLevelTimestamp(R"({"timestamp":"2026-01-01T00:00:00Z"} x)"), std::nullopt);
  EXPECT_EQ(ClaudeNativeTitle::TopLevelTimestamp(R"(["timestamp"])"), std::nullopt);
}

// Inside the raw string \n stays a two-character JSON escape, so the notice occupies one physical
// line of the transcript.
std::string Notice(std::string_view status, std::string_view kind = "task-notification") {
  return R"({"type":"user","origin":{"kind":")" + std::string(kind) +
         R"("},"message":{"role":"user","content":"<task-notification>\n<status>)" + std::string(status) +
         R"(</status>\n<summary>dev server</summary>\n</task-notification>"}})";
}
const std::string kAssistant = R"({"type":"assistant","message":{"content":[{"type":"text","text":"ok"}]}})";

TEST_F(ClaudeTranscriptScansTest, LostWorkIsAStoppedNoticeAfterTheLastReply) {
  struct Case {
    std::vector<std::string> lines;
    bool reported;
  };
  // Same stopped status, but carried in an attachment instead of a user message, so it must not
  // count.
  const std::string queued =
      R"({"type":"attachment","attachment":{"type":"queued_command","commandMode":"task-notification","prompt":"<task-notification><status>stopped</status></task-notification>"}})";
  // Order decides the first two cases: a reply after the notice clears it. The status match is
  // case-sensitive and the origin kind must be task-notification. The broken last line mentions an
  // assistant but is not valid JSON, so it does not count as a reply.
  const Case cases[] = {
      {{Notice("stopped"), kAssistant}, false},
      {{kAssistant, Notice("stopped")}, true},
      {{kAssistant, Notice("Stopped")}, false},
      {{kAssistant, Notice("completed")}, false},
      {{kAssistant, Notice("stopped", "human")}, false},
      {{kAssistant, queued}, false},
      {{kAssistant, Notice("stopped"), "{broken assistant"}, true},
  };
  for (const Case& c : cases) {
    Write(c.lines);
    EXPECT_EQ(ClaudeLostWork::IsReported(Path()), c.reported) << c.lines.back();
  }
  EXPECT_FALSE(ClaudeLostWork::IsReported((root_ / "missing.jsonl").string()));
  // A directory path must yield false, just like a missing file.
  EXPECT_FALSE(ClaudeLostWork::IsReported(root_.string()));
}

TEST_F(ClaudeTranscriptScansTest, LostWorkJudgesTheLastQuarterMebibyteOnly) {
  // Each filler line is 1,030 bytes with its newline, so 1,050 of them make 1,081,500 bytes. A
  // 262,144-byte tail holds about 254.5 such lines and therefore begins in the middle of one.
  const std::string filler = R"({"type":"progress","data":")" + std::string(1000, 'f') + R"("})";
  std::vector<std::string> lines;
  // A stopped notice followed by about 1 MiB of other lines lies outside
  // the last 256 KiB; notices and replies appended later are judged.
  lines = {Notice("stopped")};
  for (int i = 0; i < 1050; ++i) lines.push_back(filler);
  Write(lines);
  EXPECT_FALSE(ClaudeLostWork::IsReported(Path()));  // the notice is outside the tail
  AppendFromChild({Notice("stopped"), kAssistant});
  EXPECT_FALSE(ClaudeLostWork::IsReported(Path()));
  // With the reply now before it, this notice is the latest event in the tail, so the result flips
  // to true.
  AppendFromChild({Notice("stopped")});
  EXPECT_TRUE(ClaudeLostWork::IsReported(Path()));
}

}  // namespace
}  // namespace drav
