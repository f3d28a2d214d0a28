/*
 * Checks how a session's transcript is found on disk: by a project directory named after the
 * working directory, a time window around the launch and the `cwd` recorded in the file, or by a
 * session id already known. The rules on names, times and lines are tested on plain values first;
 * the fixture tests then build a `projects` tree in a scratch directory and search it. In several
 * of them a write or a changed file time decides what the next lookup returns, so their steps must
 * keep their order. The last test covers subagent files and transcript paths handed in, whose real
 * path must lie under the projects root.
 */
#include "core/harness/claude/claude_session_transcripts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/async/clock.h"
#include "core/harness/claude/claude_subagent_files.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Locator = SessionTranscriptLocator;

constexpr char kSession[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The same id without hyphens. TryLocateWinner reports ids in this form, while TryLocateSession
// gives back the hyphenated one, so an expectation must use the constant that fits the call.
constexpr char kDigits[] = "0f8fad5bd9cb469fa16570867728950e";

TEST(ClaudePathsTest, AProjectIsNamedAfterItsWorkingDirectory) {
  // Slashes, dots and colons become hyphens one for one, while spaces and underscores stay: in
  // `C:/w x_y` the colon and the slash give the two hyphens of `C--w x_y`.
  EXPECT_EQ(ClaudePaths::PathToHash("/Users/ann/my.repo"), "-Users-ann-my-repo");
  EXPECT_EQ(ClaudePaths::PathToHash("C:/w x_y"), "C--w x_y");
  EXPECT_EQ(ClaudePaths::ProjectDir("/h/.claude", "/w/r.1"), "/h/.claude/projects/-w-r-1");
}

TEST(SessionTranscriptLocatorTest, NamesTimesAndWorkingDirectories) {
  // The directory part and the hyphens are dropped and the extension matches in either case. A
  // name that is no GUID, or has another extension, gives nullopt.
  EXPECT_EQ(Locator::SessionIdFromFileName(std::string("/p/") + kSession + ".jsonl"), kDigits);
  EXPECT_EQ(Locator::SessionIdFromFileName(std::string(kDigits) + ".JSONL"), kDigits);
  EXPECT_EQ(Locator::SessionIdFromFileName("plain-words.jsonl"), std::nullopt);
  EXPECT_EQ(Locator::SessionIdFromFileName(std::string(kSession) + ".json"), std::nullopt);

  // The arguments are creation, last write and launch. The later of the first two counts and may
  // lie up to 5 s before the launch: with both at -6 s the file is too old, with creation at -5 s
  // it is still accepted.
  const auto since = std::chrono::system_clock::time_point(1000h);
  EXPECT_TRUE(Locator::IsNewEnough(since - 10s, since + 1s, since));
  EXPECT_FALSE(Locator::IsNewEnough(since - 6s, since - 6s, since));
  EXPECT_TRUE(Locator::IsNewEnough(since - 5s, since - 6s, since));

  struct Case {
    std::vector<std::string> lines;
    Locator::Match expected;
  };
  // Lines without a usable `cwd` are passed over until one has it. A trailing slash does not
  // matter and backslashes count as slashes, so `\w\repo` equals `/w/repo`. A `cwd` that is a
  // number leaves the answer at kUnknown, which differs from kMismatch: such a file may still gain
  // its directory later.
  const Case cases[] = {
      {{R"({"type":"summary"})", "", "not json", R"({"cwd":"/w/repo/"})"}, Locator::Match::kMatch},
      {{R"({"cwd":"\\w\\repo"})"}, Locator::Match::kMatch},
      {{R"({"cwd":"/w/other"})"}, Locator::Match::kMismatch},
      {{R"({"cwd":7})", R"({"type":"user"})"}, Locator::Match::kUnknown},
      {{}, Locator::Match::kUnknown},
  };
  for (const Case& c : cases) {
    // The last case has no lines, so its label must not touch `lines[0]`.
    EXPECT_EQ(Locator::MatchTranscript(c.lines, "/w/repo"), c.expected) << (c.lines.empty() ? "" : c.lines[0]);
  }
}

class SessionTranscriptFilesTest : public testing_support::ScratchDirTest {
 protected:
  // Replaces a file that is already there. The stream is a temporary, so the text is flushed and
  // the file closed before the path is returned and a lookup reads it.
  fs::path Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    return path;
  }
};

TEST_F(SessionTranscriptFilesTest, TheWinnerIsTheNewTranscriptOfTheWorkingDirectory) {
  const fs::path project = root_ / "projects" / "-w-repo";
  const std::string other = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  // The directory matches but the name is no session id, so this file can never win.
  Write(project / "notes.jsonl", R"({"cwd":"/w/repo"})" "\n");
  Write(project / (other + ".jsonl"), R"({"cwd":"/w/elsewhere"})" "\n");
  const fs::path pending = Write(project / (std::string(kSession) + ".jsonl"), R"({"type":"user"})" "\n");
  // Taken after the writes, so the files are slightly older than the launch passed below and rely
  // on the tolerance of the time window.
  const auto now = SystemClock().UtcNow();
  std::set<std::string> excluded;

  // No recorded directory yet: nothing, and the candidate stays one.
  EXPECT_EQ(Locator::TryLocateWinner(project.string(), "/w/repo", now, &excluded), std::nullopt);
  // The set collects final refusals: a name that is no id, and a `cwd` of another directory. The
  // pending file is not in it, so the next call with the same set reads it again.
  EXPECT_EQ(excluded, (std::set<std::string>{(project / "notes.jsonl").string(),
                                             (project / (other + ".jsonl")).string()}));
  Write(pending, R"({"type":"user","cwd":"/w/repo"})" "\n");
  EXPECT_EQ(Locator::TryLocateWinner(project.string(), "/w/repo", now, &excluded),
            (SessionTranscriptFile{kDigits, pending.string()}));
  // Written long before the launch: not the agent's.
  EXPECT_EQ(Locator::TryLocateWinner(project.string(), "/w/repo", now + 1h, nullptr), std::nullopt);
  // A project directory that does not exist is an ordinary empty answer, and the set of exclusions
  // may be left out.
  EXPECT_EQ(Locator::TryLocateWinner((root_ / "none").string(), "/w/repo", now, nullptr), std::nullopt);
}

TEST_F(SessionTranscriptFilesTest, APinnedSessionIsFoundInItsProjectOrInOneOtherOnly) {
  const fs::path projects = root_ / "projects";
  const fs::path own = projects / "-w-repo";
  // The session's own project directory does not exist yet at this point; the search must go on to
  // the others all the same. The braces around the id in the first lookup are accepted and do not
  // show in the result.
  const fs::path elsewhere = Write(projects / "-w-a" / (std::string(kSession) + ".jsonl"), "{}\n");
  // Found only in one other project directory: that one.
  EXPECT_EQ(Locator::TryLocateSession(own.string(), std::string("{") + kSession + "}"),
            (SessionTranscriptFile{kSession, elsewhere.string()}));
  // In two other ones: ambiguous.
  Write(projects / "-w-b" / (std::string(kSession) + ".jsonl"), "{}\n");
  EXPECT_EQ(Locator::TryLocateSession(own.string(), kSession), std::nullopt);
  // In its own: that one wins.
  const fs::path mine = Write(own / (std::string(kSession) + ".jsonl"), "{}\n");
  // The two copies elsewhere are still there, so ambiguity counts only when the session's own
  // project has no transcript.
  EXPECT_EQ(Locator::TryLocateSession(own.string(), kSession), (SessionTranscriptFile{kSession, mine.string()}));
  EXPECT_EQ(Locator::TryLocateSession(own.string(), "not-a-guid"), std::nullopt);
}

TEST_F(SessionTranscriptFilesTest, TheWindowUsesTheLaterOfCreationAndWriteTime) {
  // Real files are created now: the launch is placed after them.
  const fs::path project = root_ / "projects" / "-w-repo";
  const fs::path transcript = Write(project / (std::string(kSession) + ".jsonl"), R"({"cwd":"/w/repo"})" "\n");
  // The launch times are derived from the file's own time and not from a clock read, so the gaps
  // below are exact.
  const auto created = fs::last_write_time(transcript);
  // The file clock may have another epoch than the system clock, so the time is converted before
  // the gap is added. It starts from `created`, so changing the write time below does not move the
  // launch.
  auto launch_after = [&](std::chrono::seconds gap) {
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(created)) + gap;
  };
  // Created and written 6 s before the launch: not chosen.
  EXPECT_EQ(Locator::TryLocateWinner(project.string(), "/w/repo", launch_after(6s), nullptr), std::nullopt);
  // Written 1 s after a launch 10 s after its creation: chosen.
  fs::last_write_time(transcript, created + 11s);
  // With creation at 0 s, the launch is at 10 s and the write at 11 s. By creation alone the file
  // would be 10 s too early; the write time brings it in.
  EXPECT_EQ(Locator::TryLocateWinner(project.string(), "/w/repo", launch_after(10s), nullptr),
            (SessionTranscriptFile{kDigits, transcript.string()}));
  // The same case on the bare rule, with fixed times that do not depend on what the filesystem
  // reports.
  EXPECT_TRUE(Locator::IsNewEnough(std::chrono::system_clock::time_point{} - 10s,
                                   std::chrono::system_clock::time_point{} + 1s, std::chrono::system_clock::time_point{}));
}

TEST_F(SessionTranscriptFilesTest, LinkedProjectFoldersAreFollowedButLinksOutOfThemAreNot) {
  const fs::path projects = root_ / "projects";
  // The project's real directory lies outside `projects` and is reached through the link made
  // below.
  const fs::path real_project = Write(root_ / "elsewhere/-w-repo" / (std::string(kSession) + ".jsonl"),
                                      R"({"cwd":"/w/repo"})" "\n").parent_path();
  fs::create_directories(projects);
  fs::create_directory_symlink(real_project, projects / "-w-repo");
  const auto now = SystemClock().UtcNow();
  // The lookups report the resolved path, not the one through the link, so the expected path is
  // made canonical too.
  const fs::path found = fs::canonical(real_project) / (std::string(kSession) + ".jsonl");
  EXPECT_EQ(Locator::TryLocateWinner((projects / "-w-repo").string(), "/w/repo", now, nullptr),
            (SessionTranscriptFile{kDigits, found.string()}));
  EXPECT_EQ(Locator::TryLocateSession((projects / "-w-repo").string(), kSession),
            (SessionTranscriptFile{kSession, found.string()}));
  // A transcript name that links to a file outside its project folder.
  const std::string other = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  // The linked name is a valid id and the content names the right directory, so the link out of
  // the folder is the one thing left to refuse, in both lookups.
  const fs::path secret = Write(root_ / "secret.jsonl", R"({"cwd":"/w/leak"})" "\n");
  const fs::path own = projects / "-w-leak";
  fs::create_directories(own);
  fs::create_symlink(secret, own / (other + ".jsonl"));
  EXPECT_EQ(Locator::TryLocateWinner(own.string(), "/w/leak", now, nullptr), std::nullopt);
  EXPECT_EQ(Locator::TryLocateSession(own.string(), other), std::nullopt);
}

TEST_F(SessionTranscriptFilesTest, SubagentFilesAndHandedTranscripts) {
  const fs::path projects = root_ / "projects";
  const fs::path main = Write(projects / "-w-repo" / (std::string(kSession) + ".jsonl"), "{}\n");
  const fs::path agent = Write(projects / "-w-repo" / kSession / "subagents/agent-7.jsonl", "{}\n");
  // Lies beside the agent's file but lacks the `agent-` prefix, so it must not be listed.
  Write(projects / "-w-repo" / kSession / "subagents/notes.jsonl", "{}\n");
  EXPECT_EQ(ClaudeSubagentFiles::DirectoryOf(main.string()), (projects / "-w-repo" / kSession / "subagents").string());
  EXPECT_EQ(ClaudeSubagentFiles::Transcripts(main.string()), std::vector<std::string>{agent.string()});
  EXPECT_TRUE(ClaudeSubagentFiles::Transcripts((root_ / "none.jsonl").string()).empty());
  // The way back from an agent's file to its session directory. It needs the agent id to fit the
  // file name and the parent directory to be `subagents`.
  EXPECT_EQ(ClaudeSubagentFiles::SessionDirectoryOf(agent.string(), "7"), (projects / "-w-repo" / kSession).string());
  EXPECT_EQ(ClaudeSubagentFiles::SessionDirectoryOf(agent.string(), "8"), std::nullopt);
  EXPECT_EQ(ClaudeSubagentFiles::SessionDirectoryOf("/p/s/other/agent-7.jsonl", "7"), std::nullopt);

  const std::string root = projects.string();
  // Locate answers with canonical paths. For an agent's transcript the project is still `-w-repo`,
  // three levels above the file.
  const std::string real_project = fs::canonical(projects / "-w-repo").string();
  EXPECT_EQ(HandedTranscript::Locate(main.string(), kSession, std::nullopt, root),
            (HandedTranscript{fs::canonical(main).string(), real_project}));
  EXPECT_EQ(HandedTranscript::Locate(agent.string(), kSession, "7", root),
            (HandedTranscript{fs::canonical(agent).string(), real_project}));
  // Here the id is fine and the extension is in capitals: Locate refuses what
  // SessionIdFromFileName accepts.
  const std::string upper = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  Write(projects / "-w-repo" / (upper + ".JSONL"), "{}\n");
  EXPECT_EQ(HandedTranscript::Locate((projects / "-w-repo" / (upper + ".JSONL")).string(), upper, std::nullopt, root),
            std::nullopt);
  // Its real path leaves the projects root.
  const fs::path outside = Write(root_ / "outside" / "-w-repo" / (upper + ".jsonl"), "{}\n");
  // The name fits the id and even the outer folder is called `-w-repo`, so the refusal can rest on
  // the resolved location alone.
  fs::create_symlink(outside, projects / "-w-repo" / (upper + ".jsonl"));
  EXPECT_EQ(HandedTranscript::Locate((projects / "-w-repo" / (upper + ".jsonl")).string(), upper, std::nullopt, root),
            std::nullopt);
  // This file was accepted above for its own id; with another id the name no longer fits.
  EXPECT_EQ(HandedTranscript::Locate(main.string(), upper, std::nullopt, root), std::nullopt);
  EXPECT_EQ(HandedTranscript::Locate("relative.jsonl", kSession, std::nullopt, root), std::nullopt);
}

}  // namespace
}  // namespace drav
