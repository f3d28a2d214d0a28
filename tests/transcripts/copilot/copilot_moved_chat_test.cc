/*
 * Checks how a session moved from a VS Code chat is read, and how the local chat it came from is
 * found again. The first tests are pure: they feed lines, URIs and paths to the static helpers and
 * compare whole results. The lookup test builds a storage folder on disk and asks which chat holds
 * the same first prompt at the same millisecond on the same folder. Its steps share one tree and
 * run in order, each adding or removing a log that changes the answer from one chat to none and
 * back.
 */
#include "transcripts/copilot/copilot_moved_chat.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/runtime_test_files.h"
#include "transcripts/transcript_ids.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::WriteText;

// The default producer is what makes Read treat the session as moved: similar lines with
// "copilot-agent" give no history at all. Arguments go into the JSON unescaped, so they must not
// hold quotes or backslashes.
std::string MovedStart(std::string_view cwd, std::string_view producer = "vscode-copilot-migration") {
  return R"({"type":"session.start","data":{"producer":")" + std::string(producer) + R"(","context":{"cwd":")" +
         std::string(cwd) + R"("}}})";
}
std::string MovedPrompt(std::string_view text, std::string_view timestamp) {
  return R"({"type":"user.message","timestamp":")" + std::string(timestamp) + R"(","data":{"content":")" +
         std::string(text) + R"("}})";
}
// Written at +01:00, so 10:30:05.120 here is 09:30:05.120 UTC, the instant of the timed prompts in
// the cases below.
constexpr std::string_view kMovedResume =
    R"({"type":"session.resume","id":"res-1","timestamp":"2025-03-01T10:30:05.120+01:00","data":{}})";

TEST(CopilotMovedChatTest, ReadsTheHistoryOfAMovedSession) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::optional<CopilotMovedChat::History> expected;
  };
  CopilotMovedChat::History full;
  full.cwd = "/w";
  full.first_prompt = "port it";
  // The same instant as 2025-03-01T09:30:05.120Z in Unix milliseconds; the 120 at the end must
  // survive, since chats are matched to the millisecond.
  full.first_prompt_at_ms = 1740821405120;
  // Counted from zero over all lines: start 0, "not json" 1, blank 2, prompt 3, resume 4. Skipping
  // unreadable lines in the count would give 2.
  full.resume_line = 4;
  full.resume_id = "res-1";
  full.resumed_at = json::DateTimeOffset::Parse("2025-03-01T10:30:05.120+01:00").value();
  // When the first prompt's time can't be parsed, its text is dropped too, and the later
  // well-timed prompt does not take its place. The resume is still found, at index 3.
  CopilotMovedChat::History untimed = full;
  untimed.first_prompt.reset();
  untimed.first_prompt_at_ms.reset();
  untimed.resume_line = 3;
  const std::vector<Case> cases = {
      {"a plain start is never moved",
       {MovedStart("/w", "copilot-agent"), MovedPrompt("port it", "2025-03-01T09:30:05.120Z"), std::string(kMovedResume)},
       std::nullopt},
      {"no resume yet", {MovedStart("/w"), MovedPrompt("port it", "2025-03-01T09:30:05.120Z")}, std::nullopt},
      {"non-JSON and blank lines count",
       {MovedStart("/w"), "not json", "", MovedPrompt("port it", "2025-03-01T09:30:05.120Z"),
        std::string(kMovedResume)},
       full},
      {"only the first prompt counts",
       {MovedStart("/w"), MovedPrompt("port it", "yesterday"), MovedPrompt("again", "2025-03-01T09:30:05.120Z"),
        std::string(kMovedResume)},
       untimed},
  };
  for (const Case& c : cases) EXPECT_EQ(CopilotMovedChat::Read(c.lines), c.expected) << c.name;
  EXPECT_FALSE(untimed.Matchable());
  EXPECT_TRUE(full.Matchable());
  EXPECT_TRUE(CopilotMovedChat::IsResume(kMovedResume, "res-1"));
  // The id is compared in full, so a mere prefix of "res-1" is not enough.
  EXPECT_FALSE(CopilotMovedChat::IsResume(kMovedResume, "res"));
}

TEST(CopilotMovedChatTest, PathsAndTheMarker) {
  // Escapes are decoded and a trailing slash is kept. The scheme may be in any case and the host
  // empty or localhost; another host, another scheme or a broken escape gives no path.
  EXPECT_EQ(CopilotMovedChat::LocalPath("file:///Users/me/My%20Proj/"), "/Users/me/My Proj/");
  EXPECT_EQ(CopilotMovedChat::LocalPath("FILE://localhost/x"), "/x");
  EXPECT_EQ(CopilotMovedChat::LocalPath("file://server/share"), std::nullopt);
  EXPECT_EQ(CopilotMovedChat::LocalPath("vscode-remote://ssh/x"), std::nullopt);
  EXPECT_EQ(CopilotMovedChat::LocalPath("file:///bad%zz"), std::nullopt);
  // Letter case and a trailing slash are ignored, but the rest must be equal: "Proj2" does not
  // pass for "proj" by sharing its beginning.
  EXPECT_TRUE(CopilotMovedChat::SamePath("/Users/me/Proj/", "/users/me/proj"));
  EXPECT_FALSE(CopilotMovedChat::SamePath("/Users/me/Proj2", "/users/me/proj"));

  const json::DateTimeOffset resumed = json::DateTimeOffset::Parse("2025-03-01T10:30:05.120+01:00").value();
  // The id is a hash of both session ids, so building the marker again for the same pair gives the
  // same id. The time is the resume's, turned into UTC: 10:30+01:00 becomes 09:30Z.
  EXPECT_EQ(CopilotMovedChat::Marker("S", "L", resumed),
            R"({"type":"drav.vscode_moved_from","id":")" + TranscriptIds::Xxh3("copilot-moved-from:S:L").ToString() +
                R"(","timestamp":"2025-03-01T09:30:05.120Z","data":{"sessionId":"L"}})");
}

class CopilotMovedChatLookupTest : public ::testing::Test {
 protected:
  // A workspace under the storage folder with its workspace.json and chats.
  fs::path AddWorkspace(const std::string& name, const std::string& workspace_json) {
    const fs::path folder = fs::path(dir_.path()) / "storage" / name;
    fs::create_directories(folder / "chatSessions");
    WriteText((folder / "workspace.json").string(), workspace_json);
    return folder;
  }
  void AddChat(const fs::path& workspace, const std::string& id, const std::string& text, int64_t at_ms) {
    WriteText((workspace / "chatSessions" / (id + ".jsonl")).string(),
              R"({"kind":0,"v":{"sessionId":")" + id + R"(","requests":[{"requestId":"q","timestamp":)" +
                  std::to_string(at_ms) + R"(,"message":{"text":")" + text + "\"}}]}}\n");
  }
  // The second root stands for a storage folder that isn't there; the lookup has to pass over it
  // and still search the first.
  std::vector<std::string> Storage() const { return {(fs::path(dir_.path()) / "storage").string(), "/nowhere"}; }
  // Only the folder, prompt text and time are filled in, which is all the lookup needs for a
  // match.
  CopilotMovedChat::History HistoryOn(const std::string& cwd) const {
    CopilotMovedChat::History history;
    history.cwd = cwd;
    history.first_prompt = "port it";
    history.first_prompt_at_ms = 1740821405120;
    return history;
  }

  TempDir dir_;
};

TEST_F(CopilotMovedChatLookupTest, FindsTheOneChatWithTheSamePromptAndMillisecond) {
  // The folder itself is never created, and the workspace spells it "proj/" in lower case with a
  // slash, so the match rests on comparing paths as text.
  const std::string project = dir_ / "Proj";
  const fs::path one = AddWorkspace("one", R"({"folder":"file://)" + dir_.path() + "/proj/\"}");
  AddChat(one, "chat-a", "port it", 1740821405120);
  // Near misses: chat-b is one millisecond late and chat-c differs by a capital letter. Accepting
  // either would make the match ambiguous.
  AddChat(one, "chat-b", "port it", 1740821405121);
  AddChat(one, "chat-c", "Port it", 1740821405120);
  // A multi-root workspace file with comments and a trailing comma: only
  // its first folder counts.
  WriteText(dir_ / "multi.code-workspace",
            "// mine\n{\"folders\": [ {\"path\": \"Other\"}, {\"path\": \"Proj\"}, ], /* end */ }\n");
  const fs::path multi = AddWorkspace("multi", R"({"workspace":"file://)" + dir_.path() + "/multi.code-workspace\"}");
  AddChat(multi, "chat-multi", "port it", 1740821405120);
  EXPECT_EQ(CopilotMovedChat::FindLocalChat(Storage(), HistoryOn(project)).found, "chat-a");
  // The relative "Other" is resolved against the folder that holds the workspace file.
  EXPECT_TRUE(CopilotMovedChat::OpenOn((multi / "workspace.json").string(), dir_ / "Other"));

  // A second workspace on the same folder with the same prompt: no single
  // chat.
  const fs::path two = AddWorkspace("two", R"({"folder":"file://)" + project + "\"}");
  AddChat(two, "chat-d", "port it", 1740821405120);
  EXPECT_EQ(CopilotMovedChat::FindLocalChat(Storage(), HistoryOn(project)).found, std::nullopt);
  fs::remove(two / "chatSessions" / "chat-d.jsonl");
  // An unreadable log (a pipe in its place) leaves the match unsure.
  ASSERT_EQ(::mkfifo((two / "chatSessions" / "chat-e.jsonl").c_str(), 0600), 0);
  // Chat-a still matches, but the log that can't be read might hold a second match, so no chat is
  // named.
  EXPECT_EQ(CopilotMovedChat::FindLocalChat(Storage(), HistoryOn(project)).found, std::nullopt);
  fs::remove(two / "chatSessions" / "chat-e.jsonl");
  EXPECT_EQ(CopilotMovedChat::FindLocalChat(Storage(), HistoryOn(project)).found, "chat-a");

  CopilotMovedChat::History unmatchable = HistoryOn(project);
  unmatchable.first_prompt_at_ms.reset();
  EXPECT_EQ(CopilotMovedChat::FindLocalChat(Storage(), unmatchable).found, std::nullopt);
}

}  // namespace
}  // namespace drav
