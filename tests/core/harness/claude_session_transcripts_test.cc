/*
 * Checks the search for a session's transcript under a `projects` tree, both by working directory
 * and launch time and by a session id already known. Rules on names, times and lines are tested on
 * plain values, then the fixture writes real files in a scratch directory and runs the lookups on
 * them. Both fixture tests are sequences: each write changes the answer expected next, so their
 * steps cannot be reordered.
 */
#include "core/harness/claude_session_transcripts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Locator = SessionTranscriptLocator;

constexpr char kSession[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The id as TryLocateWinner and SessionIdFromFileName return it; TryLocateSession keeps the
// hyphens.
constexpr char kDigits[] = "0f8fad5bd9cb469fa16570867728950e";

TEST(ClaudePathsTest, AProjectIsNamedAfterItsWorkingDirectory) {
  EXPECT_EQ(ClaudePaths::PathToHash("/Users/ann/my.repo"), "-Users-ann-my-repo");
  // The colon and the slash each turn into a hyphen; the space and the underscore are left alone.
  EXPECT_EQ(ClaudePaths::PathToHash("C:/w x_y"), "C--w x_y");
  EXPECT_EQ(ClaudePaths::ProjectDir("/h/.claude", "/w/r.1"), "/h/.claude/projects/-w-r-1");
}

TEST(SessionTranscriptLocatorTest, NamesTimesAndWorkingDirectories) {
  EXPECT_EQ(Locator::SessionIdFromFileName(std::string("/p/") + kSession + ".jsonl"), kDigits);
  EXPECT_EQ(Locator::SessionIdFromFileName(std::string(kDigits) + ".JSONL"), kDigits);
  EXPECT_EQ(Locator::SessionIdFromFileName("plain-words.jsonl"), std::nullopt);
  EXPECT_EQ(Locator::SessionIdFromFileName(std::string(kSession) + ".json"), std::nullopt);

  const auto since = std::chrono::system_clock::time_point(1000h);
  EXPECT_TRUE(Locator::IsNewEnough(since - 10s, since + 1s, since));
  // The later of creation and write time decides. Six seconds before the launch is too old, five
  // seconds, as in the next line, is not.
  EXPECT_FALSE(Locator::IsNewEnough(since - 6s, since - 6s, since));
  EXPECT_TRUE(Locator::IsNewEnough(since - 5s, since - 6s, since));

  struct Case {
    std::vector<std::string> lines;
    Locator::Match expected;
  };
  // The first line with a string `cwd` settles the match, after slashes are unified and a trailing
  // one is ignored. Without such a line the result is kUnknown, not kMismatch.
  const Case cases[] = {
      {{R"({"type":"summary"})", "", "not json", R"({"cwd":"/w/repo/"})"}, Locator::Match::kMatch},
      {{R"({"cwd":"\\w\\repo"})"}, Locator::Match::kMatch},
      {{R"({"cwd":"/w/other"})"}, Locator::Match::kMismatch},
      {{R"({"cwd":7})", R"({"type":"user"})"}, Locator::Match::kUnknown},
      {{}, Locator::Match::kUnknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Locator::MatchTranscript(c.lines, "/w/repo"), c.expected) << (c.lines.empty() ? "" : c.lines[0]);
  }
}

class SessionTranscriptFilesTest : public testing_support::ScratchDirTest {
 protected:
  // Returns the path so that a test can create a file and keep its name in one step; writing again
  // replaces the content.
  fs::path Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    return path;
  }
};

TEST_F(SessionTranscriptFilesTest, TheWinnerIsTheNewTranscriptOfTheWorkingDirectory) {
  const fs::path project = root_ / "projects" / "-w-repo";
  const std::string other = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  Write(project / "notes.jsonl", R"({"cwd":"/w/repo"})" "\n");
  Write(project / (other + ".jsonl"), R"({"cwd":"/w/elsewhere"})" "\n");
  const fs::path pending = Write(project / (std::string(kSession) + ".jsonl"), R"({"type":"user"})" "\n");
  const auto now = std::chrono::system_clock::now();
  std::set<std::string> excluded;

  // No recorded directory yet: nothing, and the candidate stays one.
  EXPECT_EQ(Locator::TryLocateWinner(project.string(), "/w/repo", now, &excluded), std::nullopt);
  // The file without a `cwd` must stay out of this set, or the second call would skip it and find
  // no winner.
  EXPECT_EQ(excluded, (std::set<std::string>{(project / "notes.jsonl").string(),
                                             (project / (other + ".jsonl")).string()}));
  Write(pending, R"({"type":"user","cwd":"/w/repo"})" "\n");
  EXPECT_EQ(Locator::TryLocateWinner(project.string(), "/w/repo", now, &excluded),
            (SessionTranscriptFile{kDigits, pending.string()}));
  // Written long before the launch: not the agent's.
  EXPECT_EQ(Locator::TryLocateWinner(project.string(), "/w/repo", now + 1h, nullptr), std::nullopt);
  EXPECT_EQ(Locator::TryLocateWinner((root_ / "none").string(), "/w/repo", now, nullptr), std::nullopt);
}

TEST_F(SessionTranscriptFilesTest, APinnedSessionIsFoundInItsProjectOrInOneOtherOnly) {
  const fs::path projects = root_ / "projects";
  const fs::path own = projects / "-w-repo";
  // Just this other project exists so far; the session's own directory is created by the last
  // write.
  const fs::path elsewhere = Write(projects / "-w-a" / (std::string(kSession) + ".jsonl"), "{}\n");
  // Found only in one other project directory: that one.
  EXPECT_EQ(Locator::TryLocateSession(own.string(), std::string("{") + kSession + "}"),
            (SessionTranscriptFile{kSession, elsewhere.string()}));
  // In two other ones: ambiguous.
  Write(projects / "-w-b" / (std::string(kSession) + ".jsonl"), "{}\n");
  EXPECT_EQ(Locator::TryLocateSession(own.string(), kSession), std::nullopt);
  // In its own: that one wins.
  const fs::path mine = Write(own / (std::string(kSession) + ".jsonl"), "{}\n");
  EXPECT_EQ(Locator::TryLocateSession(own.string(), kSession), (SessionTranscriptFile{kSession, mine.string()}));
  // An id that is no GUID gives no answer, even with transcripts present.
  EXPECT_EQ(Locator::TryLocateSession(own.string(), "not-a-guid"), std::nullopt);
}

}  // namespace
}  // namespace drav
