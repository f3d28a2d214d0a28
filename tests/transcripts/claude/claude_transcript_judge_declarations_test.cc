/*
 * Tests how JSONL session transcripts are scanned incrementally for the person's prompts and
 * refused tool calls, and how those findings become declarations for a policy judge. The scan
 * tests write small transcripts into a scratch directory, run one scan at a time against a state
 * object, and check its cursors, turns, refusals and drop counts. The read tests go through the
 * whole path: load the stored state, scan the main transcript and then those of its subagents
 * under one budget, save the state and declare. The declare tests skip files and feed hand-built
 * states to the last step. Later steps in a test usually depend on the state or files that earlier
 * ones left, so their order matters.
 */
#include "transcripts/claude/claude_transcript_judge_declarations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/json/string_scan.h"
#include "core/policy/policy_snapshot_store.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

using testing_support::ScratchDirTest;
using Reader = ClaudeJudgeDeclarationReader;

// Formats n as eight hex digits in front of a fixed GUID tail, so Uuid(10) begins with 0000000a.
// The buffer holds the 36 characters and the terminating NUL.
std::string Uuid(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-000000000000", n);
  return text;
}

// A prompt the person typed.
std::string Prompt(int n, std::string_view text = "please fix the build", std::string_view extra = "") {
  // text and extra are pasted in without JSON escaping, so a caller must pass text that is already
  // escaped. extra goes between two members and has to end with its own comma, as in
  // "isMeta":true, for example.
  return R"({"type":"user","uuid":")" + Uuid(n) + R"(","promptId":"p)" + std::to_string(n) +
         R"(","timestamp":"2026-03-01T10:00:00.000Z",)" + std::string(extra) +
         R"("message":{"role":"user","content":")" + std::string(text) + R"("}})";
}

// input is raw JSON, not a string to be quoted. Each call line shares the uuid 900, so the call id
// alone ties a refusal to its call.
std::string ToolUse(std::string_view call_id, std::string_view name, std::string_view input) {
  return R"({"type":"assistant","uuid":")" + Uuid(900) +
         R"(","message":{"role":"assistant","content":[{"type":"tool_use","id":")" + std::string(call_id) +
         R"(","name":")" + std::string(name) + R"(","input":)" + std::string(input) + "}]}}";
}

// One of the two refusal wordings these tests use; the other is "User rejected tool use".
constexpr std::string_view kNo = "The user doesn't want to proceed with this tool use. The tool use was rejected.";

// The prompt id is fixed at p1, which is what the tests expect to find on a resolved refusal.
// is_error is text so that a case can pass null as well as true or false.
std::string Rejection(std::string_view call_id, std::string_view timestamp = "2026-03-01T10:00:05.000Z",
                      std::string_view text = kNo, std::string_view is_error = "true") {
  return R"({"type":"user","uuid":")" + Uuid(901) + R"(","promptId":"p1","timestamp":")" + std::string(timestamp) +
         R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" + std::string(call_id) +
         R"(","is_error":)" + std::string(is_error) + R"(,"content":")" + std::string(text) + R"("}]}})";
}

// Holds one main transcript, S.jsonl, with the directory S beside it for subagents. A test calls
// Scan once per file and reads changed_ and budget_ straight afterwards, since the next Scan
// overwrites both.
class ClaudeJudgeScanTest : public ScratchDirTest {
 protected:
  std::string Main() const { return (root_ / "S.jsonl").string(); }
  // Creates the subagents directory even when the caller wants just the path, so a test that needs
  // the directory to be absent must not call this first.
  std::string Subagent(std::string_view name) const {
    std::filesystem::create_directories(root_ / "S" / "subagents");
    return (root_ / "S" / "subagents" / name).string();
  }
  std::string StateFile() const { return (root_ / "config" / "policy" / "judge" / "S.json").string(); }

  // Each entry of lines gets a newline and tail gets none, so a tail stands for a line the writer
  // has not finished. Binary mode keeps byte counts equal to string sizes, which the cursor checks
  // rely on.
  static void Append(const std::string& path, const std::vector<std::string>& lines, std::string_view tail = "") {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    for (const std::string& line : lines) out << line << '\n';
    out << tail;
  }
  // Truncates the same path and then appends. The temporary stream closes at the end of its
  // statement, before Append opens the file again. With no lines the result is an existing empty
  // file.
  static void Rewrite(const std::string& path, const std::vector<std::string>& lines) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).flush();
    Append(path, lines);
  }

  // One scan with a fresh budget; `changed` and the budget left are kept.
  bool Scan(ClaudeJudgeScanState& state, const std::string& path, bool turns = true, int64_t budget = 1 << 20,
            std::optional<int64_t> line_limit = std::nullopt) {
    // Reset before each scan, so a true value afterwards was set by this scan and not by an
    // earlier one.
    changed_ = false;
    budget_ = budget;
    // budget_ is passed by reference and comes back holding what was not spent. Without an
    // explicit line_limit the limit equals the budget, which means a line too long for this scan
    // counts as too long for any.
    Result<bool> complete =
        Reader::Scan(state, path, turns, std::string("/repo"), budget_, line_limit.value_or(budget), changed_);
    EXPECT_TRUE(complete) << complete.error().message;
    return complete && *complete;
  }
  // Gives -1 when the state has no cursor for the path. That differs from 0, which is the cursor
  // of a file that was scanned while empty.
  static int64_t CursorOf(const ClaudeJudgeScanState& state, const std::string& path) {
    for (const ClaudeJudgeScanCursor& cursor : *state.cursors) {
      if (cursor.path == path) return cursor.offset;
    }
    return -1;
  }
  static std::vector<std::string> TurnIds(const ClaudeJudgeScanState& state) {
    std::vector<std::string> ids;
    for (const ClaudeJudgeScanTurn& turn : *state.turns) ids.push_back(turn.id);
    return ids;
  }
  static int64_t Size(const std::string& path) { return static_cast<int64_t>(std::filesystem::file_size(path)); }

  bool changed_ = false;
  int64_t budget_ = 0;
};

TEST_F(ClaudeJudgeScanTest, ReadsOnlyCompleteLinesAndOnlyWhatWasAppended) {
  ClaudeJudgeScanState state = Reader::Load(std::nullopt, Main());
  Append(Main(), {});
  // An empty file is complete at once: nothing is read, nothing changes and no budget is spent.
  EXPECT_TRUE(Scan(state, Main()));
  EXPECT_FALSE(changed_);
  EXPECT_EQ(budget_, 1 << 20);

  // The tail stops inside the uuid value. The next append supplies the rest, so the second prompt
  // arrives in two writes.
  Append(Main(), {Prompt(1)}, R"({"type":"user","uuid":")");
  // The cursor counts bytes including the newline, hence the extra one. It must stop here, at the
  // start of the unfinished line, or the rest of that line would later be read without its
  // beginning.
  const int64_t first_line = static_cast<int64_t>(Prompt(1).size()) + 1;
  EXPECT_TRUE(Scan(state, Main())) << "an unfinished last line is not unread";
  EXPECT_TRUE(changed_);
  EXPECT_EQ(CursorOf(state, Main()), first_line);
  EXPECT_EQ(budget_, (1 << 20) - first_line);
  EXPECT_EQ(TurnIds(state), std::vector<std::string>{Uuid(1)});

  EXPECT_TRUE(Scan(state, Main()));
  EXPECT_FALSE(changed_) << "nothing complete was appended";

  // The writer finishes its line.
  Append(Main(), {Uuid(2) + R"(","promptId":"p2","message":{"role":"user","content":"and the tests"}})"});
  EXPECT_TRUE(Scan(state, Main()));
  EXPECT_EQ(CursorOf(state, Main()), Size(Main()));
  // The second prompt appears once and whole, which shows that its first half was read again from
  // the cursor and not lost.
  EXPECT_EQ(TurnIds(state), (std::vector<std::string>{Uuid(1), Uuid(2)}));
  EXPECT_EQ(state.turns->back().prompt_id, "p2");
}

TEST_F(ClaudeJudgeScanTest, ALineBeyondTheBudgetWaitsUnlessNoReadCouldHoldIt) {
  // The line is a little over 3000 bytes: too long for a limit of 1000, but within one of 4000.
  // The two halves of the test differ in that limit.
  const std::string big = Prompt(1, std::string(3000, 'x'));
  Rewrite(Main(), {Prompt(2), big, Prompt(3)});
  const int64_t first = static_cast<int64_t>(Prompt(2).size()) + 1;

  // What is left after the first line cannot hold the second, which a whole
  // read could: the read is incomplete and the cursor waits before it.
  ClaudeJudgeScanState state = Reader::Load(std::nullopt, Main());
  // The budget covers the first line and 100 bytes more. The long line fits the limit of 4000, so
  // it must wait and not be skipped, and the 100 unspent bytes stay in budget_.
  EXPECT_FALSE(Scan(state, Main(), true, first + 100, 4000));
  EXPECT_EQ(CursorOf(state, Main()), first);
  EXPECT_EQ(budget_, 100);
  // Trying again with too little budget must change nothing: the same cursor, the same budget, and
  // still incomplete.
  EXPECT_FALSE(Scan(state, Main(), true, 100, 4000));
  EXPECT_EQ(CursorOf(state, Main()), first);
  EXPECT_EQ(budget_, 100);
  // The long line and the one after it come to less than 4000 bytes together, so one full budget
  // finishes the file. Turns follow file order, not the numbers in their ids.
  EXPECT_TRUE(Scan(state, Main(), true, 4000, 4000));
  EXPECT_EQ(TurnIds(state), (std::vector<std::string>{Uuid(2), Uuid(1), Uuid(3)}));
  EXPECT_TRUE(state.dropped_refusals->empty());

  // A line longer than a whole read is skipped for good, and counted, so
  // that what it held is never declared complete.
  ClaudeJudgeScanState skipping = Reader::Load(std::nullopt, Main());
  // Even a line over the limit is not skipped while part of the budget is already used. The next
  // call, which starts with a full budget, is the one that moves past it.
  EXPECT_FALSE(Scan(skipping, Main(), true, first + 100, 1000));
  // A skip ends the scan as incomplete although the cursor moved, so the caller has to come back
  // for the lines behind it.
  EXPECT_FALSE(Scan(skipping, Main(), true, 1000, 1000));
  EXPECT_TRUE(changed_);
  EXPECT_EQ(budget_, 1000) << "a skip spends no budget";
  EXPECT_EQ(CursorOf(skipping, Main()), first + static_cast<int64_t>(big.size()) + 1);
  EXPECT_TRUE(Scan(skipping, Main(), true, 1000, 1000));
  EXPECT_EQ(TurnIds(skipping), (std::vector<std::string>{Uuid(2), Uuid(3)}));
  ASSERT_NE(skipping.dropped_refusals->Find(Main()), nullptr);
  EXPECT_EQ(*skipping.dropped_refusals->Find(Main()), 1);
  // The skipped line might have held a refusal, so one counted drop is enough to turn completeness
  // off, even though the caller passes true.
  EXPECT_FALSE(Reader::Declare(skipping, true).complete);
}

TEST_F(ClaudeJudgeScanTest, ABudgetSpentBeforeTheFileIsNotTouched) {
  Rewrite(Main(), {Prompt(1)});
  ClaudeJudgeScanState state = Reader::Load(std::nullopt, Main());
  // With no budget the file gets no cursor at all, and the false result tells the caller that
  // there is still something to read.
  EXPECT_FALSE(Scan(state, Main(), true, 0));
  EXPECT_FALSE(changed_);
  EXPECT_EQ(CursorOf(state, Main()), -1);
}

// Covers the reset after truncation. What one file contributed must go while everything other
// files contributed stays, because all of them share one state.
TEST_F(ClaudeJudgeScanTest, AFileShorterThanItsCursorDropsWhatItGaveAndIsReadAgain) {
  const std::string sub = Subagent("agent-a.jsonl");
  Rewrite(Main(), {Prompt(1), ToolUse("call_m", "Bash", R"({"command":"rm -rf x"})"), Rejection("call_m")});
  Rewrite(sub, {ToolUse("call_s", "Bash", R"({"command":"ls"})"), Rejection("call_s")});
  ClaudeJudgeScanState state = Reader::Load(std::nullopt, Main());
  EXPECT_TRUE(Scan(state, Main()));
  EXPECT_TRUE(Scan(state, sub, false));
  ASSERT_EQ(state.refusals->size(), 2u);
  // The drop counts are set by hand to show that a reset clears the count of the shortened file
  // and leaves the other alone.
  state.dropped_refusals->Set(Main(), 3);
  state.dropped_refusals->Set(sub, 2);

  Rewrite(Main(), {Prompt(7)});
  // The new content is one prompt, shorter than the three lines the cursor had passed, and that is
  // how the scan notices the replacement. The old turn, refusal and count of the main file all
  // disappear.
  EXPECT_TRUE(Scan(state, Main()));
  EXPECT_TRUE(changed_);
  EXPECT_EQ(TurnIds(state), std::vector<std::string>{Uuid(7)});
  ASSERT_EQ(state.refusals->size(), 1u);
  EXPECT_EQ(state.refusals->front().call_id, "call_s");
  EXPECT_EQ(state.dropped_refusals->Find(Main()), nullptr);
  EXPECT_EQ(*state.dropped_refusals->Find(sub), 2);
  EXPECT_EQ(CursorOf(state, Main()), Size(Main()));

  // A subagent's file keeps the main transcript's turns.
  Rewrite(sub, {});
  // Turns belong to the main transcript, so resetting a subagent's file must not clear them. The
  // cursor goes back to 0 and is kept.
  EXPECT_TRUE(Scan(state, sub, false));
  EXPECT_TRUE(state.refusals->empty());
  EXPECT_EQ(TurnIds(state), std::vector<std::string>{Uuid(7)});
  EXPECT_EQ(state.dropped_refusals->Find(sub), nullptr);
  EXPECT_EQ(CursorOf(state, sub), 0);

  // Emptied, then written anew beyond its old length before the next scan:
  // read from its start.
  Rewrite(sub, {ToolUse("call_t", "Bash", R"({"command":")" + std::string(400, 't') + R"("})"), Rejection("call_t")});
  // This works because the scan in between saw the file empty and set its cursor to 0. The 400
  // characters make the new file longer than the old one, so its size alone would not give the
  // replacement away.
  EXPECT_TRUE(Scan(state, sub, false));
  ASSERT_EQ(state.refusals->size(), 1u);
  EXPECT_EQ(state.refusals->front().tool_name, "Bash");
}

TEST_F(ClaudeJudgeScanTest, TellsHumanTurnsFromEverythingElse) {
  // One character over the 128 that an id may have.
  const std::string long_prompt_id(129, 'p');
  struct Case {
    std::string line;
    bool turn;
  };
  // A turn needs a user line with a well-formed uuid and text typed by the person. Meta and
  // sidechain lines are excluded when their flag is true, while an explicit false does no harm.
  // Interruption notices, shell output, tool results and assistant lines do not count, and the
  // last line is cut off inside its JSON.
  const std::vector<Case> cases = {
      {Prompt(1), true},
      {Prompt(2, "fix it", R"("isMeta":true,)"), false},
      {Prompt(3, "fix it", R"("isSidechain":true,)"), false},
      {Prompt(4, "fix it", R"("isMeta":false,"isSidechain":false,)"), true},
      {Prompt(5, "[Request interrupted by user]"), false},
      {Prompt(6, "<bash-stdout>out</bash-stdout><bash-stderr></bash-stderr>"), false},
      {R"({"type":"user","uuid":"not-a-guid","message":{"role":"user","content":"fix it"}})", false},
      {R"({"type":"user","message":{"role":"user","content":"fix it"}})", false},
      {Rejection("call_1"), false},
      {ToolUse("call_2", "Bash", R"({"command":"echo user"})"), false},
      {R"({"type":"user","uuid":")" + Uuid(8) + R"(","message":{"role":"user",)", false},
  };
  for (const Case& c : cases) {
    Rewrite(Main(), {c.line});
    ClaudeJudgeScanState state = Reader::Load(std::nullopt, Main());
    // Even the broken JSON line ends in a newline, so it is passed over and the scan still
    // completes instead of failing.
    EXPECT_TRUE(Scan(state, Main()));
    EXPECT_EQ(state.turns->size(), c.turn ? 1u : 0u) << c.line;
  }

  Rewrite(Main(), {R"({"type":"user","uuid":")" + Uuid(9) + R"(","promptId":")" + long_prompt_id +
                   R"(","message":{"role":"user","content":"fix it"}})"});
  ClaudeJudgeScanState state = Reader::Load(std::nullopt, Main());
  EXPECT_TRUE(Scan(state, Main()));
  ASSERT_EQ(state.turns->size(), 1u);
  // An over-long prompt id costs the turn its prompt id, not its place in the list.
  EXPECT_EQ(state.turns->front(), (ClaudeJudgeScanTurn{.id = Uuid(9), .prompt_id = std::nullopt}));

  // A subagent's transcript gives no turns.
  const std::string sub = Subagent("agent-a.jsonl");
  Rewrite(sub, {Prompt(10)});
  EXPECT_TRUE(Scan(state, sub, false));
  EXPECT_EQ(state.turns->size(), 1u);
}

TEST_F(ClaudeJudgeScanTest, TellsRefusalsFromOtherToolResults) {
  // toolUseResult sits on the message, not on a result. With two results in the message it cannot
  // be tied to either, so neither counts as refused; with one result it decides the case.
  const std::string two_results =
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","is_error":true,"content":"boom"},{"type":"tool_result","tool_use_id":"b","is_error":true,"content":"bang"}]},"toolUseResult":"User rejected tool use"})";
  const std::string one_result =
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","is_error":true,"content":"boom"}]},"toolUseResult":"User rejected tool use"})";
  // Content may also be an array of text blocks, and leading spaces are ignored there too.
  const std::string blocks =
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","is_error":true,"content":[{"type":"text","text":"  User rejected tool use"}]}]}})";
  struct Case {
    std::string line;
    std::vector<std::string> refused;
  };
  // The wording must start the text, after optional whitespace and at most one "Error: ", and its
  // case matters. is_error has to be exactly true, the call id must not be empty, and the result
  // must be on a user line. The doubled backslash in one case puts the JSON escape \t into the
  // line, which decodes to a tab.
  const std::vector<Case> cases = {
      {Rejection("a"), {"a"}},
      {Rejection("a", "t", std::string("Error: ") + std::string(kNo)), {"a"}},
      {Rejection("a", "t", "User rejected tool use"), {"a"}},
      {Rejection("a", "t", " \\tError: User rejected tool use"), {"a"}},
      {Rejection("a", "t", kNo, "false"), {}},
      {Rejection("a", "t", kNo, "null"), {}},
      {Rejection("a", "t", "Error: Error: User rejected tool use"), {}},
      {Rejection("a", "t", "user rejected tool use"), {}},
      {Rejection("", "t", kNo), {}},
      {one_result, {"a"}},
      {two_results, {}},
      {blocks, {"a"}},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_result","tool_use_id":"a","is_error":true,"content":"User rejected tool use"}]}})",
       {}},
      {R"({"type":"user","message":{"content":"tool_result User rejected tool use"}})", {}},
  };
  for (const Case& c : cases) {
    Rewrite(Main(), {c.line});
    ClaudeJudgeScanState state = Reader::Load(std::nullopt, Main());
    EXPECT_TRUE(Scan(state, Main()));
    std::vector<std::string> refused;
    for (const ClaudeJudgeScanRefusal& refusal : *state.refusals) refused.push_back(refusal.call_id);
    EXPECT_EQ(refused, c.refused) << c.line;
  }
}

TEST_F(ClaudeJudgeScanTest, RefusalsAreResolvedToTheirCallsWhereverTheCallLies) {
  // 5 + 1495 makes 1500 characters, well over the 1024 that a stored target may keep.
  const std::string long_command = "echo " + std::string(1495, 'y');
  // Enough lines before the refusals that the backward read crosses blocks,
  // with one call straddling a block boundary.
  const std::string filler = Prompt(50, std::string(4000, 'f'));
  std::vector<std::string> early;
  int64_t size = 0;
  // The early call starts 20 bytes before the 1 MiB offset, so that its line runs across it.
  constexpr int64_t kCallStart = (1 << 20) - 20;
  // Stopping 200 bytes short leaves room for one more prompt line. Without its text such a line
  // takes 156 bytes plus a newline, so pad comes out at 44 or more and never turns negative.
  while (size + static_cast<int64_t>(filler.size()) + 1 < kCallStart - 200) {
    early.push_back(filler);
    size += static_cast<int64_t>(filler.size()) + 1;
  }
  // Sized so that the padding prompt and its newline end exactly at kCallStart, which puts the
  // next line pushed on that offset.
  const int64_t pad = kCallStart - size - 1 - static_cast<int64_t>(Prompt(51, "").size());
  early.push_back(Prompt(51, std::string(static_cast<size_t>(pad), 'g')));
  early.push_back(ToolUse("call_early", "Read", R"({"file_path":"src/../secret.txt"})"));
  early.push_back(ToolUse("call_long", "Bash", R"({"command":")" + long_command + R"("})"));
  early.push_back(Prompt(52));
  Rewrite(Main(), early);
  ClaudeJudgeScanState state = Reader::Load(std::nullopt, Main());
  // This scan sees the early calls before anything has refused them and moves the cursor past
  // them. The refusals appended next can reach them by reading backwards alone.
  ASSERT_TRUE(Scan(state, Main(), true, 4 << 20));

  Append(Main(), {ToolUse("call_now", "mcp__github__create_issue", R"({"title":"t"})"), Rejection("call_early"),
                  Rejection("call_now"), Rejection("call_long"), Rejection("call_nowhere")});
  ASSERT_TRUE(Scan(state, Main(), true, 4 << 20));
  ASSERT_EQ(state.refusals->size(), 4u);
  const std::vector<ClaudeJudgeScanRefusal>& r = *state.refusals;
  EXPECT_EQ(r[0].tool_name, "Read");
  EXPECT_EQ(r[0].target, "/repo/secret.txt");
  EXPECT_EQ(r[1].tool_name, "mcp__github__create_issue");
  // An MCP tool's target is its server and tool name taken from the tool name; the input plays no
  // part.
  EXPECT_EQ(r[1].target, "github/create_issue");
  EXPECT_EQ(r[2].tool_name, "Bash");
  EXPECT_EQ(r[2].target, long_command.substr(0, 1024));
  // The flag records that the target was shortened, which later keeps the refusals from being
  // declared complete.
  EXPECT_TRUE(r[2].clipped);
  // The refusal is kept without a tool or target, not discarded, so the person's decision still
  // shows.
  EXPECT_EQ(r[3].tool_name, std::nullopt) << "no line holds its call";
  EXPECT_EQ(r[3].target, std::nullopt);
  EXPECT_FALSE(r[0].clipped);
  EXPECT_EQ(r[0].file, Main());
  EXPECT_EQ(r[0].prompt_id, "p1");
  EXPECT_EQ(r[0].timestamp, "2026-03-01T10:00:05.000Z");
}

TEST_F(ClaudeJudgeScanTest, OneLongReadResolvesCallsAcrossItsBlocks) {
  // A call at the start refused 3 MiB later, a call and a prompt each
  // across a 1 MiB boundary of the read, all in one scan from byte 0.
  const std::string filler = ToolUse("call_filler", "Read", R"({"file_path":")" + std::string(4000, 'f') + R"("})");
  std::vector<std::string> lines = {ToolUse("call_first", "Bash", R"({"command":"make clean"})")};
  int64_t size = static_cast<int64_t>(lines[0].size()) + 1;
  const auto fill_to = [&](int64_t end) {
    while (size + static_cast<int64_t>(filler.size()) + 1 < end) {
      lines.push_back(filler);
      size += static_cast<int64_t>(filler.size()) + 1;
    }
  };
  // The size is taken before the line is moved, since a moved-from string no longer has a
  // dependable length.
  const auto add = [&](std::string line) {
    size += static_cast<int64_t>(line.size()) + 1;
    lines.push_back(std::move(line));
  };
  fill_to((1 << 20) - 100);
  add(ToolUse("call_across", "Write", R"({"file_path":"out.txt","content":")" + std::string(300, 'c') + R"("})"));
  add(Rejection("call_across"));
  fill_to((2 << 20) - 50);
  add(Prompt(5, std::string(200, 'p')));
  fill_to(3 << 20);
  add(Rejection("call_first"));
  Rewrite(Main(), lines);

  ClaudeJudgeScanState state = Reader::Load(std::nullopt, Main());
  // 8 MiB covers the file in a single scan, so the cursor starts at 0 and both refusals have to
  // find their calls within that same read.
  ASSERT_TRUE(Scan(state, Main(), true, 8 << 20));
  EXPECT_EQ(TurnIds(state), std::vector<std::string>{Uuid(5)});
  ASSERT_EQ(state.refusals->size(), 2u);
  // Refusals are listed in the order of the refusing lines. The first call was made earliest but
  // refused last, so it comes second.
  EXPECT_EQ(state.refusals->at(0).call_id, "call_across");
  EXPECT_EQ(state.refusals->at(0).target, "/repo/out.txt");
  EXPECT_EQ(state.refusals->at(1).call_id, "call_first");
  EXPECT_EQ(state.refusals->at(1).target, "make clean");
}

// The scan's search runs in the widest loop the processor has and leaves
// the last bytes of a block to narrower ones: each width finds every
// prompt and refusal, wherever its bytes fall in a 64-byte window, the last
// one a few bytes before the end.
TEST_F(ClaudeJudgeScanTest, EveryScanWidthFindsTheSameTurnsAndRefusals) {
  std::vector<std::string> lines;
  std::vector<std::string> turns;
  for (int k = 1; k <= 64; ++k) {
    // The path grows by one byte per round, which shifts the lines that follow to new offsets
    // within the search window.
    lines.push_back(ToolUse("call_" + std::to_string(k), "Read", R"({"file_path":")" + std::string(k, 'f') + R"("})"));
    lines.push_back(Rejection("call_" + std::to_string(k)));
    if (k % 5 == 0) {
      // When k is a multiple of 15 the text is empty, and the prompt is still expected as a turn.
      // With the last line there are 13 turns, below the 16 that are kept, so no turn is pushed
      // out.
      lines.push_back(Prompt(k, std::string(k % 3, 'x')));
      turns.push_back(Uuid(k));
    }
  }
  // Its first needle 30 bytes before the end: past every wide loop.
  lines.push_back(R"({"uuid":")" + Uuid(99) + R"(","message":{"content":"last","role":"user"},"type":"user"})");
  turns.push_back(Uuid(99));
  Rewrite(Main(), lines);
  // The width is changed through the reference this call returns, so the starting value is saved
  // here and put back at the end for the tests that follow.
  const json::internal::ScanWidth width_before = json::internal::ScanWidthInUse();
  for (const json::internal::ScanWidth width :
       {json::internal::ScanWidth::kBaseline, json::internal::ScanWidth::kWide, json::internal::ScanWidth::kWidest}) {
#if defined(__x86_64__)
    // On x86-64 a width the processor lacks is left out, as its instructions could not run there.
    if (!json::internal::HasScanWidth(width)) continue;
#endif
    SCOPED_TRACE(static_cast<int>(width));
    json::internal::ScanWidthInUse() = width;
    ClaudeJudgeScanState state = Reader::Load(std::nullopt, Main());
    ASSERT_TRUE(Scan(state, Main()));
    EXPECT_EQ(TurnIds(state), turns);
    ASSERT_EQ(state.refusals->size(), 64u);
    for (size_t i = 0; i < state.refusals->size(); ++i) {
      EXPECT_EQ(state.refusals->at(i).call_id, "call_" + std::to_string(i + 1));
      EXPECT_EQ(state.refusals->at(i).tool_name, "Read");
    }
  }
  json::internal::ScanWidthInUse() = width_before;
}

TEST_F(ClaudeJudgeScanTest, KeepsTheNewestTurnsAndRefusalsAndCountsWhatItPushedOut) {
  const std::string sub = Subagent("agent-a.jsonl");
  std::vector<std::string> prompts;
  // One prompt more than the 16 turns a state keeps, so the oldest is pushed out.
  for (int i = 1; i <= 17; ++i) prompts.push_back(Prompt(i));
  Rewrite(Main(), prompts);
  std::vector<std::string> sub_refusals;
  for (int i = 0; i < 200; ++i) sub_refusals.push_back(Rejection("s" + std::to_string(i)));
  Rewrite(sub, sub_refusals);
  std::vector<std::string> main_refusals;
  // 200 + 57 is 257, one over the cap of 256 refusals.
  for (int i = 0; i < 57; ++i) main_refusals.push_back(Rejection("m" + std::to_string(i)));
  Append(Main(), main_refusals);

  ClaudeJudgeScanState state = Reader::Load(std::nullopt, Main());
  // The subagent's file is scanned first, so its s0 is the oldest refusal held and the one to go
  // when the main file's last one arrives.
  EXPECT_TRUE(Scan(state, sub, false));
  EXPECT_TRUE(Scan(state, Main()));
  ASSERT_EQ(state.turns->size(), 16u);
  EXPECT_EQ(state.turns->front().id, Uuid(2));
  EXPECT_EQ(state.turns->back().id, Uuid(17));
  ASSERT_EQ(state.refusals->size(), 256u);
  EXPECT_EQ(state.refusals->front().call_id, "s1");
  EXPECT_EQ(state.refusals->back().call_id, "m56");
  // The drop is charged to the file the lost refusal came from, not to the file whose refusal
  // displaced it.
  EXPECT_EQ(*state.dropped_refusals->Find(sub), 1);
  EXPECT_EQ(state.dropped_refusals->Find(Main()), nullptr);
}

TEST_F(ClaudeJudgeScanTest, StateFilesAreKeptPerTranscriptAndWrittenPrivately) {
  const ConfigRoot config((root_ / "config").string());
  EXPECT_EQ(Reader::StatePath(config, "S"), StateFile());
  // A session id with a slash is sanitized before it becomes a file name, so it cannot add a
  // directory level.
  EXPECT_EQ(Reader::StatePath(config, "a/b"), config.Path({"policy", "judge", PolicySnapshotStore::Sanitize("a/b") + ".json"}));

  ClaudeJudgeScanState state = Reader::Load(StateFile(), Main());
  EXPECT_EQ(state, Reader::Load(std::nullopt, Main())) << "no file: a new state";
  // Filled by hand with present and absent optional fields, a clipped target and a drop count, so
  // the round trip through the file covers each of them.
  state.cursors->push_back({.path = Main(), .offset = 12});
  state.turns->push_back({.id = "t", .prompt_id = std::nullopt});
  state.refusals->push_back({.file = Main(), .call_id = "c", .tool_name = "Bash", .target = "ls", .clipped = true});
  state.dropped_refusals->Set(Main(), 2);
  Reader::Save(StateFile(), state);
  EXPECT_EQ(Reader::Load(StateFile(), Main()), state);
  // The stored state names its transcript. Asking with another path gives a new state, so cursors
  // are never applied to a different file.
  EXPECT_EQ(Reader::Load(StateFile(), Main() + ".other"), Reader::Load(std::nullopt, Main() + ".other"));

  struct stat info{};
  ASSERT_EQ(::stat(StateFile().c_str(), &info), 0);
  // Just the owner may read or write the file, and just the owner may enter its directory.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root_ / "config" / "policy" / "judge").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(root_ / "config" / "policy" / "judge")) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "no temporary is left behind";

  // Null lists and an offset that is not a number make the whole stored state unusable. Starting
  // over costs a rescan, whereas a half-loaded state could lose refusals.
  const std::string unreadable[] = {
      "", "{", "null", R"({"transcript":")" + Main() + R"(","cursors":null})",
      R"({"transcript":")" + Main() + R"(","turns":null})", R"({"transcript":")" + Main() + R"(","refusals":null})",
      R"({"transcript":")" + Main() + R"(","cursors":[{"path":"p","offset":"x"}]})"};
  for (const std::string& text : unreadable) {
    std::ofstream(StateFile(), std::ios::trunc) << text;
    EXPECT_EQ(Reader::Load(StateFile(), Main()), Reader::Load(std::nullopt, Main())) << text;
  }
  // A null drop count map is the exception: it loads as an empty map, not as null, so code that
  // dereferences it keeps working.
  std::ofstream(StateFile(), std::ios::trunc) << R"({"transcript":")" + Main() + R"(","dropped_refusals":null})";
  const ClaudeJudgeScanState without_dropped = Reader::Load(StateFile(), Main());
  ASSERT_TRUE(without_dropped.dropped_refusals);
  EXPECT_TRUE(without_dropped.dropped_refusals->empty());

  // A save where the directory cannot be made is simply not kept.
  std::ofstream((root_ / "blocker").string()) << "x";
  // The parent of the target path is a regular file, so no directory can be made there. The call
  // has to return quietly.
  Reader::Save((root_ / "blocker" / "S.json").string(), state);
}

TEST_F(ClaudeJudgeScanTest, SubagentTranscriptsAreTheJsonlFilesOfTheSessionsSubagentsDirectory) {
  // Must run before the first Subagent call, which would create the directory. A missing directory
  // gives an empty list and no error.
  EXPECT_TRUE(Reader::SubagentTranscripts(Main()).empty());
  const std::string b = Subagent("agent-b.jsonl");
  const std::string a = Subagent("a.jsonl");
  // The files are created in the reverse of the expected order, so the result has to be sorted by
  // path. The name need not start with "agent-"; the .jsonl extension decides.
  std::ofstream(b) << "";
  std::ofstream(a) << "";
  std::ofstream(Subagent("notes.txt")) << "";
  EXPECT_EQ(Reader::SubagentTranscripts(Main()), (std::vector<std::string>{a, b}));
}


// Goes through Reader::Read, which loads and saves StateFile() itself. Successive reads in one
// test therefore continue from each other without a state object being passed along.
class ClaudeJudgeReadTest : public ClaudeJudgeScanTest {
 protected:
  ClaudeJudgeDeclarations Read(std::optional<std::string> tool_use_id = "toolu_now", int64_t budget = 1 << 20) {
    return Reader::Read(Main(), tool_use_id, std::string("/repo"), StateFile(), budget, more_);
  }
  // Starts as true, so that finding false after a first read shows that the read set it.
  bool more_ = true;
};

TEST_F(ClaudeJudgeReadTest, AnUnreadableTranscriptIsUnavailableWithNothingMore) {
  for (const std::optional<std::string>& transcript : {std::optional<std::string>(), std::optional<std::string>("")}) {
    // Set again for each round, or the second would pass on the value left by the first.
    more_ = true;
    EXPECT_EQ(Reader::Read(transcript, "t", std::string("/repo"), StateFile(), 1 << 20, more_),
              ClaudeJudgeDeclarations::Unavailable());
    EXPECT_FALSE(more_);
  }
  EXPECT_EQ(Read(), ClaudeJudgeDeclarations::Unavailable()) << "no transcript yet";
  EXPECT_FALSE(more_);
  EXPECT_FALSE(std::filesystem::exists(root_ / "config")) << "no state was written";
}

TEST_F(ClaudeJudgeReadTest, DeclaresTurnsAndRefusalsOfTheMainAndSubagentTranscripts) {
  Rewrite(Main(), {ToolUse("call_m", "Bash", R"({"command":"rm -rf build"})"),
                   Rejection("call_m", "2026-03-01T10:00:01.000Z")});
  EXPECT_EQ(Read(), (ClaudeJudgeDeclarations{
                        .turns = std::nullopt,
                        .refusals = {.complete = true,
                                     .source = "transcript",
                                     .entries = {{.tool_use_id = "call_m", .tool = "Bash", .target = "rm -rf build",
                                                  .prompt_id = "p1"}}}}))
      << "a session without a human turn has no turn set";
  EXPECT_FALSE(more_);

  Append(Main(), {Prompt(1)});
  // The subagent's own prompt must not appear among the turns, while its refusal must appear among
  // the refusals.
  Rewrite(Subagent("agent-x.jsonl"),
          {ToolUse("call_s", "WebFetch", R"({"url":"https://Example.com/x"})"), Prompt(2),
           Rejection("call_s", "2026-03-01T10:00:02.000Z", "User rejected tool use")});
  // Continues from the state the first read saved, and the id is one character over the limit.
  const ClaudeJudgeDeclarations declared = Read(std::string(129, 'i'));
  ASSERT_TRUE(declared.turns);
  EXPECT_EQ(declared.turns->user_messages,
            (std::vector<PolicyJudgeDeclaredTurnV1>{{.id = Uuid(1), .prompt_id = "p1"}}));
  EXPECT_EQ(declared.turns->tool_use_id, std::nullopt) << "an id over 128 characters is left out";
  EXPECT_TRUE(declared.refusals.complete);
  ASSERT_EQ(declared.refusals.entries.size(), 2u);
  // The subagent refused one second after the main transcript did, so time decides the order
  // across files, not the order in which the files are read.
  EXPECT_EQ(declared.refusals.entries[0].tool_use_id, "call_s") << "newest first";
  EXPECT_EQ(declared.refusals.entries[0].target, "https://Example.com/x");
  EXPECT_EQ(Read("toolu_1").turns->tool_use_id, "toolu_1");

  // The state was kept: another read starts where this one ended.
  const ClaudeJudgeScanState stored = Reader::Load(StateFile(), Main());
  EXPECT_EQ(CursorOf(stored, Main()), Size(Main()));
  EXPECT_EQ(CursorOf(stored, Subagent("agent-x.jsonl")), Size(Subagent("agent-x.jsonl")));
}

// The policy seam's reader keys the scan state by the session id without
// its hyphens, the key the recording's read-ahead uses, so a judgement
// continues where the read-ahead stopped.
TEST_F(ClaudeJudgeReadTest, TheSeamsReaderContinuesTheStateTheReadAheadLeft) {
  Rewrite(Main(), {Prompt(1), ToolUse("call_m", "Bash", R"({"command":"rm -rf build"})"),
                   Rejection("call_m", "2026-03-01T10:00:01.000Z")});
  const ConfigRoot config((root_ / "config").string());
  const std::string state = Reader::StatePath(config, "0f8fad5bd9cb469fa16570867728950e");
  ASSERT_EQ(Reader::Warm(Main(), std::string("/repo"), state, ClaudeJudgeScanLimits::kReadBudget, {}), 1);
  // Blanked before the read-ahead's cursor: only a read that continues from
  // it still knows the first turn and the refusal.
  const int64_t read_ahead = Size(Main());
  // The blank line takes read_ahead - 1 spaces and a newline, exactly read_ahead bytes, so the
  // stored cursor lands on the first byte of Prompt(2). The file is also longer than the cursor
  // and is not mistaken for a truncated one.
  Rewrite(Main(), {std::string(static_cast<size_t>(read_ahead - 1), ' '), Prompt(2)});
  ClaudeTranscriptJudgeDeclarations seam(config);
  const ClaudeJudgeDeclarations declared =
      seam.Read(Main(), std::string("toolu_now"), "0f8fad5b-d9cb-469f-a165-70867728950e", "/repo");
  ASSERT_TRUE(declared.turns);
  EXPECT_EQ(declared.turns->user_messages,
            (std::vector<PolicyJudgeDeclaredTurnV1>{{.id = Uuid(1), .prompt_id = "p1"}, {.id = Uuid(2), .prompt_id = "p2"}}));
  EXPECT_EQ(declared.turns->tool_use_id, "toolu_now");
  EXPECT_TRUE(declared.refusals.complete);
  ASSERT_EQ(declared.refusals.entries.size(), 1u);
  EXPECT_EQ(declared.refusals.entries[0].tool_use_id, "call_m");
  // The seam saved its progress under the same key, since the state at the hyphenless path now
  // reaches the end of the file.
  EXPECT_EQ(CursorOf(Reader::Load(state, Main()), Main()), Size(Main()));

  EXPECT_EQ(seam.Read(std::nullopt, std::string("toolu_now"), "0f8fad5b-d9cb-469f-a165-70867728950e", "/repo"),
            ClaudeJudgeDeclarations::Unavailable())
      << "a call that names no transcript";
}

TEST_F(ClaudeJudgeReadTest, ABacklogBeyondTheBudgetIsUnavailableUntilReadThrough) {
  // 20 MiB of new lines against the 16 MiB budget.
  const std::string line = Prompt(3, std::string(8000, 'w'));
  {
    std::ofstream out(Main(), std::ios::binary);
    for (int64_t size = 0; size < (int64_t{20} << 20); size += static_cast<int64_t>(line.size()) + 1) out << line << '\n';
    out << Prompt(4) << '\n';
  }
  // A line takes 8156 bytes with its newline, so about 2057 fit into 16 MiB and some 4 MiB stay
  // unread. Nothing is declared from the part already read, as the newest turns and refusals are
  // in the rest.
  EXPECT_EQ(Read("t", ClaudeJudgeScanLimits::kReadBudget), ClaudeJudgeDeclarations::Unavailable());
  EXPECT_TRUE(more_);
  // Takes up the saved cursor and finishes the remainder. Reading from the start again would run
  // out of budget at the same place each time.
  const ClaudeJudgeDeclarations second = Read("t", ClaudeJudgeScanLimits::kReadBudget);
  EXPECT_FALSE(more_);
  ASSERT_TRUE(second.turns);
  EXPECT_EQ(second.turns->user_messages.back().id, Uuid(4));
  EXPECT_TRUE(second.refusals.complete);
}

TEST_F(ClaudeJudgeReadTest, ASubagentLineTheMainTranscriptLeftNoRoomForWaitsForTheNextRead) {
  const std::string sub = Subagent("agent-x.jsonl");
  // The main line takes 956 bytes with its newline, leaving 44 of the 1000 for the subagent's
  // file, whose first line needs 481.
  Rewrite(Main(), {Prompt(1, std::string(800, 'm'))});
  Rewrite(sub, {ToolUse("call_s", "Bash", R"({"command":")" + std::string(300, 's') + R"("})"), Rejection("call_s")});
  EXPECT_EQ(Read("t", 1000), ClaudeJudgeDeclarations::Unavailable());
  EXPECT_TRUE(more_);
  // The main transcript has nothing new, so the whole budget goes to the subagent's two lines: 481
  // + 309 = 790 bytes.
  const ClaudeJudgeDeclarations second = Read("t", 1000);
  EXPECT_FALSE(more_);
  ASSERT_EQ(second.refusals.entries.size(), 1u);
  EXPECT_EQ(second.refusals.entries[0].tool, "Bash");
  EXPECT_TRUE(second.refusals.complete);

  // A line no read could take is skipped; the refusals are then incomplete.
  Append(sub, {Rejection("call_big", "2026-03-01T10:00:09.000Z", std::string(kNo) + std::string(2000, '!'))});
  // The line is over 2000 bytes against a budget of 1000. This read skips it and reports more to
  // come; the next finds nothing left and can declare.
  EXPECT_EQ(Read("t", 1000), ClaudeJudgeDeclarations::Unavailable());
  EXPECT_TRUE(more_);
  const ClaudeJudgeDeclarations third = Read("t", 1000);
  EXPECT_FALSE(more_);
  // The skipped line is remembered in the saved state, so the refusals stay incomplete on later
  // reads, while the refusal already held is still declared.
  EXPECT_FALSE(third.refusals.complete);
  EXPECT_EQ(third.refusals.entries.size(), 1u);
}

TEST_F(ClaudeJudgeReadTest, AnUnreadableSubagentTranscriptLeavesTheRefusalsIncomplete) {
  Rewrite(Main(), {Prompt(1)});
  std::filesystem::create_directories(Subagent("agent-a.jsonl"));  // a directory, not a file
  Rewrite(Subagent("agent-b.jsonl"), {ToolUse("call_b", "Bash", R"({"command":"ls"})"), Rejection("call_b")});
  // The main transcript is read first, so its turns survive a failure in a subagent's file. No
  // further read is asked for, and the incomplete flag reports the gap instead.
  const ClaudeJudgeDeclarations declared = Read();
  EXPECT_FALSE(more_);
  ASSERT_TRUE(declared.turns);
  EXPECT_FALSE(declared.refusals.complete);
  EXPECT_TRUE(declared.refusals.entries.empty()) << "the files after the unreadable one are skipped";
}

// Without a tool the target is left out too, which is the shape of a refusal whose call was not
// found. The file "/f" matches the key that the drop counts in the cases use.
ClaudeJudgeScanRefusal Held(std::string call_id, std::optional<std::string> timestamp,
                            std::optional<std::string> tool = "Bash") {
  return ClaudeJudgeScanRefusal{.file = "/f",
                                .call_id = std::move(call_id),
                                .prompt_id = "p",
                                .timestamp = std::move(timestamp),
                                .tool_name = tool,
                                .target = tool ? std::optional<std::string>("ls") : std::nullopt};
}

TEST(ClaudeJudgeDeclareTest, OrdersCutsAndTellsWhetherTheSetIsWhole) {
  struct Case {
    std::string name;
    std::vector<ClaudeJudgeScanRefusal> refusals;
    json::Map<int32_t> dropped;
    bool complete_in;
    std::vector<std::string> ids;
    bool complete;
  };
  std::vector<ClaudeJudgeScanRefusal> many;
  // The seconds run from 10 to 42, always two digits, so comparing the timestamps as text gives
  // the same order as comparing them as times.
  for (int i = 0; i < 33; ++i) many.push_back(Held("c" + std::to_string(i), "2026-03-01T10:00:" + std::to_string(10 + i)));
  std::vector<std::string> newest;
  // Entry 0 is the oldest of the 33 and is the one cut, leaving 32 down to 1.
  for (int i = 32; i >= 1; --i) newest.push_back("c" + std::to_string(i));
  ClaudeJudgeScanRefusal clipped = Held("clip", "t");
  clipped.clipped = true;
  // An incomplete flag from the caller is never raised to true. A drop count above zero, an
  // unresolved or clipped refusal, a cut at 32 entries or an omitted over-long id each lower it.
  // Among equal times the refusal found later comes first, and one without a time goes last.
  const std::vector<Case> cases = {
      {"whole", {Held("a", "2"), Held("b", "1")}, {}, true, {"a", "b"}, true},
      {"the caller's incompleteness stays", {Held("a", "2")}, {}, false, {"a"}, false},
      {"newest first, later found first among equals, no time last",
       {Held("none", std::nullopt), Held("old", "1"), Held("x", "5"), Held("y", "5")}, {}, true,
       {"y", "x", "old", "none"}, true},
      {"over 32 held", many, {}, true, newest, false},
      {"dropped by the cap", {Held("a", "1")}, {{"/f", 1}}, true, {"a"}, false},
      {"a zero dropped count", {Held("a", "1")}, {{"/f", 0}}, true, {"a"}, true},
      {"unresolved", {Held("u", "1", std::nullopt)}, {}, true, {"u"}, false},
      {"clipped", {clipped}, {}, true, {"clip"}, false},
      {"an over-long call id is left out", {Held(std::string(129, 'c'), "2"), Held("a", "1")}, {}, true, {"a"}, false},
      {"a call id of 128 is kept", {Held(std::string(128, 'c'), "2")}, {}, true, {std::string(128, 'c')}, true},
  };
  for (const Case& c : cases) {
    ClaudeJudgeScanState state;
    state.refusals = c.refusals;
    state.dropped_refusals = c.dropped;
    const PolicyJudgeRefusalsV1 declared = Reader::Declare(state, c.complete_in);
    std::vector<std::string> ids;
    for (const PolicyJudgeDeclaredRefusalV1& entry : declared.entries) ids.push_back(entry.tool_use_id);
    EXPECT_EQ(ids, c.ids) << c.name;
    EXPECT_EQ(declared.complete, c.complete) << c.name;
    EXPECT_EQ(declared.source, "transcript");
  }
}

// Tool names are cut to 256 characters, a missing target becomes an empty string, an unresolved
// tool is called "unknown", and a prompt id over 128 characters is omitted while its entry stays.
TEST(ClaudeJudgeDeclareTest, ShapesEachEntry) {
  ClaudeJudgeScanState state;
  ClaudeJudgeScanRefusal long_tool = Held("long", "3", std::string(300, 'T'));
  ClaudeJudgeScanRefusal no_target = Held("bare", "2");
  no_target.target.reset();
  ClaudeJudgeScanRefusal unresolved = Held("u", "1", std::nullopt);
  unresolved.prompt_id = std::string(129, 'p');
  state.refusals = {long_tool, no_target, unresolved};
  const PolicyJudgeRefusalsV1 declared = Reader::Declare(state, true);
  EXPECT_FALSE(declared.complete);
  EXPECT_EQ(declared.entries,
            (std::vector<PolicyJudgeDeclaredRefusalV1>{
                {.tool_use_id = "long", .tool = std::string(256, 'T'), .target = "ls", .prompt_id = "p"},
                {.tool_use_id = "bare", .tool = "Bash", .target = "", .prompt_id = "p"},
                {.tool_use_id = "u", .tool = "unknown", .target = "", .prompt_id = std::nullopt}}));
}

TEST(ClaudeJudgeLaneTest, OnlyTheTwoPersonToolsAreInteractions) {
  // The match is exact and depends on case, so other spellings of the two names, like the empty
  // name, are not interactions with the person.
  const std::pair<std::string_view, bool> cases[] = {
      {"AskUserQuestion", true}, {"ExitPlanMode", true}, {"askuserquestion", false},
      {"EXITPLANMODE", false},   {"Bash", false},        {"", false},
  };
  for (const auto& [tool, human] : cases) EXPECT_EQ(ClaudeJudgeLane::IsHumanInteraction(tool), human) << tool;
}

}  // namespace
}  // namespace drav
