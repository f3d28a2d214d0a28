/*
 * Follows the transcripts that a session's subagents write and feeds the repositories their edits
 * touch into a set of secondary roots. Each test builds real repositories and transcript files in
 * a sandbox, then calls FeedInto repeatedly on one object, which remembers between passes how far
 * it has read. The flag passed to FeedInto marks the final pass, the one that also takes a last
 * line without a line feed.
 */
#include "core/recording/claude_subagent_checkouts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/git_sandbox.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

constexpr char kSession[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The path goes into the JSON unescaped, so it must hold no quote or backslash.
std::string EditLine(const fs::path& file) {
  return R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Edit","input":{"file_path":")" +
         file.string() + R"("}}]}})";
}

// The session's transcript is a file named after the session id; its subagents' files lie in a
// directory of that same name beside it.
class ClaudeSubagentCheckoutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    own_ = sandbox_.InitRepo("own");
    project_ = sandbox_.root() / "claude/projects/-w-own";
    transcript_ = project_ / (std::string(kSession) + ".jsonl");
    fs::create_directories(project_);
    std::ofstream(transcript_) << "{}\n";
  }
  fs::path Subagent(const std::string& name) const { return project_ / kSession / "subagents" / name; }
  // Appending is the default so that a test can grow a file between two passes, as a running
  // subagent would.
  void Write(const fs::path& path, const std::string& bytes, bool append = true) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc)) << bytes;
  }
  std::string Repo(const std::string& name) const { return sandbox_.InitRepo(name).string(); }

  testing_support::GitSandbox sandbox_;
  fs::path own_;
  fs::path project_;
  fs::path transcript_;
};

TEST_F(ClaudeSubagentCheckoutsTest, ASessionWithoutSubagentsFeedsNothing) {
  ClaudeSubagentCheckouts checkouts(transcript_.string());
  SecondaryRepoRoots roots(own_.string());
  checkouts.FeedInto(roots, false);
  checkouts.FeedInto(roots, true);
  EXPECT_TRUE(roots.Roots().empty());
}

TEST_F(ClaudeSubagentCheckoutsTest, AppendedLinesAreFedOnceAndAnUnendedLastLineOnlyOnTheFinalPass) {
  const std::string a = Repo("a");
  const std::string b = Repo("b");
  const std::string c = Repo("c");
  ClaudeSubagentCheckouts checkouts(transcript_.string());
  SecondaryRepoRoots roots(own_.string());
  // Not a subagent transcript by its name.
  Write(Subagent("notes.jsonl"), EditLine(fs::path(c) / "x.cc") + "\n");
  Write(Subagent("agent-1.jsonl"), EditLine(fs::path(a) / "x.cc") + "\n");
  checkouts.FeedInto(roots, false);
  EXPECT_EQ(roots.Roots(), std::vector<std::string>{a});

  // A line still being written is not fed, whole or not, before the end.
  Write(Subagent("agent-1.jsonl"), EditLine(fs::path(b) / "y.cc"));
  checkouts.FeedInto(roots, false);
  EXPECT_EQ(roots.Roots(), std::vector<std::string>{a});
  checkouts.FeedInto(roots, true);
  EXPECT_EQ(roots.Roots(), (std::vector<std::string>{a, b}));

  // A cut-off last line is not JSON: not fed even at the end.
  Write(Subagent("agent-2.jsonl"), EditLine(fs::path(c) / "z.cc").substr(0, 60));
  // The first 60 bytes end right after the tool_use value, before the file path. Repo c therefore
  // stays out, as it did when notes.jsonl named it.
  checkouts.FeedInto(roots, true);
  EXPECT_EQ(roots.Roots(), (std::vector<std::string>{a, b}));
}

TEST_F(ClaudeSubagentCheckoutsTest, AFileWrittenAnewUnderTheSameNameIsReadFromItsStart) {
  const std::string a = Repo("a");
  const std::string b = Repo("b");
  ClaudeSubagentCheckouts checkouts(transcript_.string());
  SecondaryRepoRoots roots(own_.string());
  const fs::path agent = Subagent("agent-7.jsonl");
  // This line takes 16 bytes, which is where the next pass would go on reading.
  Write(agent, R"({"type":"user"})" "\n");
  checkouts.FeedInto(roots, false);
  EXPECT_TRUE(roots.Roots().empty());

  // Deleted and written again, longer than before: its first line is one the
  // followed offset would skip.
  fs::remove(agent);
  // The new file is longer than 16 bytes, so its size alone does not show that it was replaced.
  // Reading on from byte 16 would start inside the first line and lose repo a.
  Write(agent, EditLine(fs::path(a) / "x.cc") + "\n" + EditLine(fs::path(b) / "y.cc") + "\n");
  checkouts.FeedInto(roots, false);
  EXPECT_EQ(roots.Roots(), (std::vector<std::string>{a, b}));
}

}  // namespace
}  // namespace drav
