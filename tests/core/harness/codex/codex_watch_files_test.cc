// The Codex and Claude Code knowledge the recorder uses: a subagent's turn,
// the published acknowledged cursor, a moved Claude Code transcript.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/sha256_hex.h"
#include "core/harness/claude/claude_transcript_move.h"
#include "core/harness/codex/codex_subagent_turn_tracker.h"
#include "core/harness/watch_ack_cursor.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened gives an empty string, so a missing file and an empty one look alike
// here; the callers compare with non-empty text.
std::string WatchFileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(CodexSubagentTurnTrackerTest, FollowsTheLatestTurn) {
  struct Step {
    std::string line;
    bool complete;
  };
  CodexSubagentTurnTracker tracker;
  EXPECT_FALSE(tracker.TurnComplete());
  EXPECT_FALSE(tracker.StopPosted());
  // The steps share one tracker, so each expected value depends on the lines before it. "not json"
  // and the agent_message event keep the earlier true, while a response_item or a task_started
  // turns it back to false. The last row starts from false, so "Event_msg" with a capital E would
  // show up as true if the type were matched without regard to case.
  for (const Step& step : std::vector<Step>{
           {R"({"type":"event_msg","payload":{"type":"task_complete"}})", true},
           {"not json", true},
           {R"({"type":"event_msg","payload":{"type":"agent_message"}})", true},
           {R"({"type":"response_item","payload":{}})", false},
           {R"({"type":"event_msg","payload":{"type":"task_complete"}})", true},
           {R"({"type":"event_msg","payload":{"type":"task_started"}})", false},
           {R"({"type":"Event_msg","payload":{"type":"task_complete"}})", false},
       }) {
    tracker.Observe(step.line);
    EXPECT_EQ(tracker.TurnComplete(), step.complete) << step.line;
  }
  tracker.SetStopPosted();
  EXPECT_TRUE(tracker.StopPosted());
}

class WatchFilesTest : public testing_support::ScratchDirTest {};

TEST_F(WatchFilesTest, AckCursorFileIsReplacedWholeAndOwnerOnly) {
  WatchAckCursor cursor{ConfigRoot(root_.string())};
  // The file name is the first 32 hex digits of the id's SHA-256 plus ".acked". The id is hashed
  // as written, so "Sess" and "sess" have separate cursors.
  EXPECT_EQ(cursor.Path("Sess"), (root_ / "watch" / (Sha256Hex("Sess").substr(0, 32) + ".acked")).string());
  EXPECT_NE(cursor.Path("Sess"), cursor.Path("sess"));
  ASSERT_TRUE(cursor.Write("Sess", 42));
  // The second write has to replace the first: appending would leave "4243".
  ASSERT_TRUE(cursor.Write("Sess", 43));
  EXPECT_EQ(WatchFileText(cursor.Path("Sess")), "43");
  ASSERT_TRUE(cursor.Write("Sess", -1));
  EXPECT_EQ(WatchFileText(cursor.Path("Sess")), "-1");
  struct stat st;
  ASSERT_EQ(::stat(cursor.Path("Sess").c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode holds along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root_ / "watch").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  cursor.Delete("Sess");
  EXPECT_FALSE(fs::exists(cursor.Path("Sess")));
  // Deleting a cursor that was never written has to return normally; there is no result to check.
  cursor.Delete("never-written");

  fs::create_directories(root_ / "other");
  // A regular file now holds the name of the directory Write needs, so Write has to report failure
  // by returning false.
  std::ofstream(root_ / "other" / "watch") << "a file";
  WatchAckCursor blocked{ConfigRoot((root_ / "other").string())};
  EXPECT_FALSE(blocked.Write("Sess", 1));
}

TEST_F(WatchFilesTest, MovedClaudeTranscriptIsFoundInAnotherProjectFolder) {
  const fs::path projects = root_ / "projects";
  fs::create_directories(projects / "-old");
  fs::create_directories(projects / "-a");
  fs::create_directories(projects / "-b");
  const fs::path old_path = projects / "-old" / "S.jsonl";
  EXPECT_EQ(ClaudeTranscriptMove::Find(old_path.string()), std::nullopt);

  std::ofstream(projects / "-a" / "S.jsonl") << "a";
  std::ofstream(projects / "-b" / "S.jsonl") << "b";
  const auto now = fs::file_time_type::clock::now();
  // The times are set by hand because two files written one after the other may get the same
  // stamp. With "-a" an hour older, the newest copy, "-b", has to win.
  fs::last_write_time(projects / "-a" / "S.jsonl", now - std::chrono::hours(1));
  fs::last_write_time(projects / "-b" / "S.jsonl", now);
  EXPECT_EQ(ClaudeTranscriptMove::Find(old_path.string()), (projects / "-b" / "S.jsonl").string());

  // A subagent transcript is looked for as <session>/subagents/<file>.
  fs::create_directories(projects / "-a" / "S" / "subagents");
  std::ofstream(projects / "-a" / "S" / "subagents" / "agent-7.jsonl") << "x";
  EXPECT_EQ(ClaudeTranscriptMove::Find((projects / "-old" / "S" / "subagents" / "agent-7.jsonl").string()),
            (projects / "-a" / "S" / "subagents" / "agent-7.jsonl").string());
  EXPECT_EQ(ClaudeTranscriptMove::ProjectFolderOf((projects / "-a" / "S" / "subagents" / "x.jsonl").string()),
            (projects / "-a").string());

  // Reached through a linked configuration directory: the real path.
  fs::create_directory_symlink(root_, root_ / "linked-home");
  // The expected path is canonical, so the "linked-home" part of the question must not come back
  // in the answer.
  EXPECT_EQ(ClaudeTranscriptMove::Find((root_ / "linked-home/projects/-old/S.jsonl").string()),
            (fs::canonical(projects) / "-b" / "S.jsonl").string());

  // A link leading out of the projects directory is no candidate.
  fs::create_directories(root_ / "outside");
  std::ofstream(root_ / "outside" / "T.jsonl") << "secret";
  fs::create_directory_symlink(root_ / "outside", projects / "-link");
  EXPECT_EQ(ClaudeTranscriptMove::Find((projects / "-old" / "T.jsonl").string()), std::nullopt);
  // The first link was a folder, this one is a single file inside a real project folder. Both lead
  // to the same outside file, and neither may be returned.
  fs::create_symlink(root_ / "outside" / "T.jsonl", projects / "-a" / "T.jsonl");
  EXPECT_EQ(ClaudeTranscriptMove::Find((projects / "-old" / "T.jsonl").string()), std::nullopt);
}

}  // namespace
}  // namespace drav
