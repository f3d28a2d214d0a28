/*
 * Subagent rollouts are recognised by the first line of their file and tied to the parent thread
 * and to the spawn call that started them. The tests write headers byte by byte or whole, then
 * follow the steps in turn: reading a header, listing a parent's subagents by day directory,
 * matching agent paths to call ids and choosing the displayed type. A header is judged only once
 * its line can be trusted to be whole, and the set of decided files keeps later listings from
 * reading settled ones again. The stop grace of the turn tracker is checked at the end.
 */
#include "core/harness/codex/codex_subagent_discovery.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/harness/codex/codex_subagent_turn_tracker.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using HeaderKind = CodexSubagentDiscovery::HeaderKind;

constexpr char kParent[] = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
// The same id as kParent without hyphens. Headers carry the hyphenated form and results the plain
// one, so tests that mix them also check the normalising.
constexpr char kParentDashless[] = "0199a1b2c3d47e5f8a9b0c1d2e3f4a5b";
constexpr char kOther[] = "11111111-2222-3333-4444-555555555555";

// Replaces the whole file in binary mode, so line ends and truncated text reach the disk exactly
// as given.
void WriteBytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Returns the line without a line feed; each caller decides whether it counts as ended. The
// arguments are spliced in unescaped and must need no JSON escaping.
std::string SubagentMeta(const std::string& id, const std::string& parent, const std::string& agent_path = "a/b") {
  return R"({"type":"session_meta","payload":{"id":")" + id + R"(","thread_source":"subagent","parent_thread_id":")" +
         parent + R"(","agent_path":")" + agent_path + R"(","agent_nickname":"Nick"}})";
}

class CodexSubagentDiscoveryTest : public testing_support::ScratchDirTest {
 protected:
  // The time in the name is the same for every file, so a rollout's day comes from its directory
  // alone and its identity from the id.
  fs::path Rollout(const std::string& day_dir, const std::string& guid) const {
    return root_ / "sessions" / day_dir / ("rollout-2026-12-19T10-00-00-" + guid + ".jsonl");
  }
};

TEST_F(CodexSubagentDiscoveryTest, HeaderDecidesOnlyWhatTheWriterHasFinished) {
  const std::string subagent = SubagentMeta(kOther, kParent);
  struct Case {
    std::string name;
    std::string bytes;
    HeaderKind kind;
  };
  // The first non-blank line settles the matter, and a subagent line further down does not count.
  // Cut to 40 bytes, the line is undecided while it may still grow, but with a line feed after it
  // the same text is final and no subagent. A whole line counts even before its line feed arrives.
  // An object in source.subagent is enough despite thread_source "user"; a string there is not. 5
  // MiB without a line feed is over the read bound and is decided instead of waited for.
  const std::vector<Case> cases = {
      {"subagent line", subagent + "\n", HeaderKind::kSubagent},
      {"blank lines first", "\n  \r\n\t\n" + subagent + "\r\n", HeaderKind::kSubagent},
      {"subagent line still without its line feed", subagent, HeaderKind::kSubagent},
      {"half-written line", subagent.substr(0, 40), HeaderKind::kUndecided},
      {"the same line once ended", subagent.substr(0, 40) + "\n", HeaderKind::kNotSubagent},
      {"empty file", "", HeaderKind::kUndecided},
      {"only blank lines", "\n \n", HeaderKind::kUndecided},
      {"another record first", R"({"type":"response_item","payload":{}})" "\n" + subagent + "\n", HeaderKind::kNotSubagent},
      {"no object", "[1,2]\n", HeaderKind::kNotSubagent},
      {"session_meta of a user thread", R"({"type":"session_meta","payload":{"thread_source":"user"}})" "\n",
       HeaderKind::kNotSubagent},
      {"session_meta without payload", R"({"type":"session_meta"})" "\n", HeaderKind::kNotSubagent},
      {"source names a subagent", R"({"type":"session_meta","payload":{"thread_source":"user","source":{"subagent":{}}}})" "\n",
       HeaderKind::kSubagent},
      {"source subagent that is no object", R"({"type":"session_meta","payload":{"source":{"subagent":"x"}}})" "\n",
       HeaderKind::kNotSubagent},
      {"huge line without a line feed", std::string(5 << 20, 'x'), HeaderKind::kNotSubagent},
  };
  for (const Case& c : cases) {
    const fs::path path = root_ / "header.jsonl";
    WriteBytes(path, c.bytes);
    EXPECT_EQ(CodexSubagentDiscovery::ReadHeader(path.string()).kind, c.kind) << c.name;
  }
  // A missing file and a directory both stay undecided, since neither has shown a header that
  // could settle anything.
  EXPECT_EQ(CodexSubagentDiscovery::ReadHeader((root_ / "missing.jsonl").string()).kind, HeaderKind::kUndecided);
  EXPECT_EQ(CodexSubagentDiscovery::ReadHeader(root_.string()).kind, HeaderKind::kUndecided);
}

// Codex writing its first line, seen at every length: never decided for
// good before the line is whole.
TEST_F(CodexSubagentDiscoveryTest, EveryTruncationOfTheHeaderIsUndecidedUntilWhole) {
  const std::string line = SubagentMeta(kOther, kParent);
  const std::string file = "\n" + line + "\n" + R"({"type":"event_msg","payload":{"type":"task_started"}})" "\n";
  const fs::path path = root_ / "growing.jsonl";
  for (size_t length = 0; length <= file.size(); ++length) {
    WriteBytes(path, file.substr(0, length));
    // The file opens with a line feed, so a prefix of line.size() bytes still lacks the closing
    // brace. One byte more and the object is whole, which decides it before its own line feed is
    // written. Later bytes must not change the answer.
    const HeaderKind expected = length <= line.size() ? HeaderKind::kUndecided : HeaderKind::kSubagent;
    EXPECT_EQ(CodexSubagentDiscovery::ReadHeader(path.string()).kind, expected) << length;
  }
}

TEST_F(CodexSubagentDiscoveryTest, HeaderFieldsAndTheReadBound) {
  const fs::path path = root_ / "header.jsonl";
  // The id is wrapped in braces to show that this notation is reduced to the plain digits as well,
  // while the agent path keeps its outer slashes.
  WriteBytes(path, SubagentMeta("{" + std::string(kOther) + "}", kParent, "/explorers/reviewer/") + "\n");
  EXPECT_EQ(CodexSubagentDiscovery::ReadHeader(path.string()),
            (CodexSubagentDiscovery::HeaderReadResult{.kind = HeaderKind::kSubagent,
                                                      .child_id = "11111111222233334444555555555555",
                                                      .parent_id = kParentDashless,
                                                      .agent_path = "/explorers/reviewer/",
                                                      .agent_nickname = "Nick"}));

  WriteBytes(path, std::string(5 << 20, 'x'));
  Result<std::optional<CodexSubagentDiscovery::FirstLine>> line =
      CodexSubagentDiscovery::ReadFirstNonBlankLine(path.string());
  ASSERT_TRUE(line && *line);
  // Reaching the bound counts as complete although no line feed was seen; otherwise such a file
  // would stay undecided at every poll.
  EXPECT_TRUE((*line)->complete);
  EXPECT_GT((*line)->text.size(), CodexSubagentDiscovery::kMaxHeaderBytes);
  // The text may run past the bound, but by no more than one read block.
  EXPECT_LE((*line)->text.size(), CodexSubagentDiscovery::kMaxHeaderBytes + CodexSubagentDiscovery::kReadBlockBytes);
}

TEST_F(CodexSubagentDiscoveryTest, FindsTheParentsSubagentsFromItsDayOnAndRemembersTheRest) {
  const fs::path parent = Rollout("2026/12/19", kParent);
  // The parent's own header names kOther, yet its path must turn up neither among the results nor
  // in the decided set.
  WriteBytes(parent, SubagentMeta(kParent, kOther) + "\n");  // itself a subagent of another thread
  const fs::path same_day = Rollout("2026/12/19", "aaaaaaaa-0000-0000-0000-000000000001");
  WriteBytes(same_day, SubagentMeta("aaaaaaaa-0000-0000-0000-000000000001", kParent, "explorers/one") + "\n");
  const fs::path next_day = Rollout("2026/12/20", "aaaaaaaa-0000-0000-0000-000000000002");
  WriteBytes(next_day, SubagentMeta("not-a-guid", kParent) + "\n");
  // Names the right parent but lies a day too early. The scan starts at the parent's day, so the
  // file is neither listed nor remembered.
  const fs::path day_before = Rollout("2026/12/18", "aaaaaaaa-0000-0000-0000-000000000003");
  WriteBytes(day_before, SubagentMeta("aaaaaaaa-0000-0000-0000-000000000003", kParent) + "\n");
  const fs::path foreign = Rollout("2026/12/19", "aaaaaaaa-0000-0000-0000-000000000004");
  WriteBytes(foreign, SubagentMeta("aaaaaaaa-0000-0000-0000-000000000004", kOther) + "\n");
  const fs::path user = Rollout("2026/12/19", "aaaaaaaa-0000-0000-0000-000000000005");
  WriteBytes(user, R"({"type":"session_meta","payload":{"thread_source":"user"}})" "\n");
  const fs::path writing = Rollout("2026/12/19", "aaaaaaaa-0000-0000-0000-000000000006");
  // Only 30 bytes of the header exist, so this file must stay out of both the result and the
  // decided set to be looked at again.
  WriteBytes(writing, SubagentMeta("aaaaaaaa-0000-0000-0000-000000000006", kParent).substr(0, 30));

  std::set<std::string> decided;
  Result<std::vector<CodexSubagentDiscovery::SubagentRollout>> found =
      CodexSubagentDiscovery::EnumerateSubagentRollouts(parent.string(), kParentDashless, &decided);
  ASSERT_TRUE(found) << found.error().message;
  std::set<std::string> ids;
  // Joins id and file name so that one set comparison checks the pairing, whatever order the files
  // were listed in.
  for (const auto& rollout : *found) ids.insert(rollout.child_dashless_id + " " + fs::path(rollout.file_path).filename().string());
  EXPECT_EQ(ids, (std::set<std::string>{
                     "aaaaaaaa000000000000000000000001 " + same_day.filename().string(),
                     // The header's id is no GUID: the file name's id stands in.
                     "aaaaaaaa000000000000000000000002 " + next_day.filename().string(),
                 }));
  // Only files that turned out not to belong to this parent are remembered. Subagents that were
  // found are left out, because the next call has to list them again.
  EXPECT_EQ(decided, (std::set<std::string>{foreign.string(), user.string()}));

  // The half-written header finishes; the decided files are not read again.
  WriteBytes(writing, SubagentMeta("aaaaaaaa-0000-0000-0000-000000000006", kParent) + "\n");
  // The header now names the parent, but the path is already in the decided set, so the change
  // goes unseen and the count below is 3: the first two and the finished one.
  WriteBytes(user, SubagentMeta("aaaaaaaa-0000-0000-0000-000000000005", kParent) + "\n");
  found = CodexSubagentDiscovery::EnumerateSubagentRollouts(parent.string(), kParentDashless, &decided);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 3u);
  // Without a set nothing is skipped, so the rewritten file is read as well and the count rises to
  // 4. The parent id is hyphenated this time and matches all the same.
  found = CodexSubagentDiscovery::EnumerateSubagentRollouts(parent.string(), kParent, nullptr);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 4u);

  // A parent path without day directories gives no starting day; that is an empty list, not an
  // error.
  found = CodexSubagentDiscovery::EnumerateSubagentRollouts("x.jsonl", kParentDashless, nullptr);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
}

TEST(CodexSubagentDiscoveryPathsTest, DayDirectoriesAndTheSessionsRoot) {
  struct Case {
    std::string path;
    std::optional<std::string> root;
    std::optional<std::chrono::year_month_day> date;
  };
  using std::chrono::day;
  using std::chrono::month;
  using std::chrono::year;
  // The root is found by going up past the three directories without checking them, so it exists
  // even for 2025/13/01. The date must be a real one: 29 February passes in 2024 and fails in
  // 2025, and year 0 is refused. A relative path that starts at the year has a date but no root
  // above it.
  const std::vector<Case> cases = {
      {"/h/.codex/sessions/2026/12/19/r.jsonl", "/h/.codex/sessions", year(2026) / month(12) / day(19)},
      {"/s/2024/02/29/r.jsonl", "/s", year(2024) / month(2) / day(29)},
      {"/s/2025/02/29/r.jsonl", "/s", std::nullopt},
      {"/s/2025/13/01/r.jsonl", "/s", std::nullopt},
      {"/s/0/01/01/r.jsonl", "/s", std::nullopt},
      {"/s/2025/x1/01/r.jsonl", "/s", std::nullopt},
      {"2025/01/01/r.jsonl", std::nullopt, year(2025) / month(1) / day(1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodexSubagentDiscovery::SessionsRootFor(c.path), c.root) << c.path;
    EXPECT_EQ(CodexSubagentDiscovery::DayDirDate(c.path), c.date) << c.path;
  }
}

TEST_F(CodexSubagentDiscoveryTest, SpawnCallsTieTaskNamesToTheirCalls) {
  const fs::path parent = root_ / "parent.jsonl";
  // A task name counts only when its output shares a call_id with an earlier spawn_agent call,
  // which leaves out shell-task of c3. The output may be an object or JSON text inside a string.
  // c2 reports "explorers" after c1 has, and the first call keeps the name. Lines or outputs that
  // do not parse are passed over even when they contain the words searched for.
  WriteBytes(parent,
             R"({"payload":{"type":"function_call","name":"spawn_agent","call_id":"c1"}})" "\n"
             R"({"payload":{"type":"function_call","name":"spawn_agent","call_id":"c2"}})" "\n"
             R"({"payload":{"type":"function_call","name":"shell","call_id":"c3"}})" "\n"
             "{not json spawn_agent\n"
             R"({"payload":{"type":"function_call_output","call_id":"c1","output":"{\"task_name\":\"explorers\"}"}})" "\n"
             R"({"payload":{"type":"function_call_output","call_id":"c2","output":{"task_name":"explorers"}}})" "\n"
             R"({"payload":{"type":"function_call_output","call_id":"c2","output":{"task_name":"explorers/deep"}}})" "\n"
             R"({"payload":{"type":"function_call_output","call_id":"c3","output":{"task_name":"shell-task"}}})" "\n"
             R"({"payload":{"type":"function_call_output","call_id":"c1","output":"not json task_name"}})" "\n");
  const CodexSubagentDiscovery::SpawnCallMap calls = CodexSubagentDiscovery::ReadSpawnCalls(parent.string());
  EXPECT_EQ(calls, (CodexSubagentDiscovery::SpawnCallMap{{"explorers", "c1"}, {"explorers/deep", "c2"}}));
  EXPECT_TRUE(CodexSubagentDiscovery::ReadSpawnCalls((root_ / "missing").string()).empty());

  struct Case {
    std::string agent_path;
    std::optional<std::string> call;
  };
  // The longest task name that is the path itself or one of its ancestors wins:
  // "explorers/deep/one" goes to c2 although "explorers" fits too, and "explorers/other" falls
  // back to c1. The match respects letter case and does not strip a leading slash.
  for (const Case& c : std::vector<Case>{{"explorers/deep/one", "c2"},
                                         {"explorers/other", "c1"},
                                         {"explorers", "c1"},
                                         {"Explorers", std::nullopt},
                                         {"", std::nullopt},
                                         {"/explorers", std::nullopt}}) {
    EXPECT_EQ(CodexSubagentDiscovery::SpawnCallFor(calls, c.agent_path), c.call) << c.agent_path;
  }
}

TEST(CodexSubagentAgentTypeTest, LastSegmentThenNicknameThenDefault) {
  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> nickname;
    std::string type;
  };
  // Trailing slashes are ignored, so "/explorers/reviewer/" gives "reviewer". A blank last
  // segment, as in "explorers/ ", goes straight to the nickname and not back to "explorers". A
  // blank nickname counts as missing and leaves the fixed "subagent".
  for (const Case& c : std::vector<Case>{{"/explorers/reviewer/", "Nick", "reviewer"},
                                         {"explorers", std::nullopt, "explorers"},
                                         {"explorers/ ", "Nick", "Nick"},
                                         {"  ", "Nick", "Nick"},
                                         {std::nullopt, " ", "subagent"},
                                         {"///", std::nullopt, "subagent"}}) {
    EXPECT_EQ(CodexSubagentDiscovery::AgentTypeFrom(c.path, c.nickname), c.type) << c.path.value_or("(none)");
  }
}

TEST(CodexSubagentStopGraceTest, MinutesFromTheVariable) {
  struct Case {
    std::optional<std::string_view> text;
    int minutes;
  };
  // Whole numbers from 0 up are taken, with surrounding blanks and a plus sign allowed, so " +7 "
  // is 7 and "0" means no grace at all. Negative, fractional, non-numeric, empty, too large or
  // unset values all give 5 minutes.
  for (const Case& c : std::vector<Case>{{"15", 15}, {" +7 ", 7}, {"0", 0}, {"-3", 5}, {"abc", 5},
                                         {"1.5", 5}, {"", 5}, {"99999999999", 5}, {std::nullopt, 5}}) {
    EXPECT_EQ(CodexSubagentTurnTracker::ResolveStopGrace(c.text), std::chrono::minutes(c.minutes))
        << c.text.value_or("(unset)");
  }
}

}  // namespace
}  // namespace drav
