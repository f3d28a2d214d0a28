/*
 * Checks which transcript lines open and close a tool call for three vendors, and how the set of
 * open calls is rebuilt from a file after a restart. The first test feeds lines straight to the
 * update functions, which insert an id at a start and erase it at an end. The replay tests write a
 * scratch transcript and pass its path, a cursor in lines and a list of consumers to ReplayAsync.
 * The consumers write into sets and trackers the test owns, so those must outlive the replay. A
 * further test covers who is tracked and how long an open Copilot call counts.
 */
#include "recording/tool_call_tracking.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "recording/codex/codex_recorder_state.h"
#include "recording/copilot/copilot_recorder_state.h"
#include "recording/copilot/copilot_tool_calls.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using Update = void (*)(ToolCallSet&, std::string_view);

TEST(ToolCallTrackingTest, LineShapesStartAndEndCalls) {
  struct Case {
    std::string name;
    Update update;
    std::vector<std::string> lines;
    // The ids still open after the last line: started, and not ended by a later line or a later
    // block of the same line.
    ToolCallSet pending;
  };
  const Update claude = ToolCallTracking::UpdateClaudePendingToolCalls;
  const Update codex = ToolCallTracking::UpdateCodexPendingToolCalls;
  const Update copilot = ToolCallTracking::UpdateCopilotPendingToolCalls;
  // Blocks within a line apply in order, so a use and its result in one line leave nothing open.
  // An end for an id that was never started changes nothing. A line that is not JSON, is cut
  // short, has a number as id or keeps its fields at another level leaves the set as it was,
  // without an error.
  const std::vector<Case> cases = {
      {"claude use then result",
       claude,
       {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1"},{"type":"tool_use","id":"t2"}]}})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1"}]}})"},
       {"t2"}},
      {"claude one line starts and ends",
       claude,
       {R"({"message":{"content":[{"type":"tool_use","id":"a"},{"type":"tool_result","tool_use_id":"a"}]}})"},
       {}},
      {"claude ids are case-sensitive",
       claude,
       {R"({"message":{"content":[{"type":"tool_use","id":"A"}]}})",
        R"({"message":{"content":[{"type":"tool_result","tool_use_id":"a"}]}})"},
       {"A"}},
      {"claude other shapes ignored",
       claude,
       {R"({"message":{"content":"text"}})", R"({"message":{"content":[{"type":"tool_use","id":7}]}})",
        R"({"content":[{"type":"tool_use","id":"x"}]})", "not json", "", R"({"message":{"content":[{"type":"tool_use")"},
       {}},
      {"codex function and custom calls",
       codex,
       {R"({"type":"response_item","payload":{"type":"function_call","call_id":"c1"}})",
        R"({"type":"response_item","payload":{"type":"custom_tool_call","call_id":"c2"}})",
        R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c1"}})"},
       {"c2"}},
      {"codex custom output ends",
       codex,
       {R"({"type":"response_item","payload":{"type":"custom_tool_call","call_id":"c2"}})",
        R"({"type":"response_item","payload":{"type":"custom_tool_call_output","call_id":"c2"}})"},
       {}},
      {"codex needs a string call id and a response item",
       codex,
       {R"({"type":"response_item","payload":{"type":"function_call","call_id":5}})",
        R"({"type":"event_msg","payload":{"type":"function_call","call_id":"c"}})",
        R"({"type":"response_item","payload":{"type":"function_call"}})"},
       {}},
      {"copilot start and complete",
       copilot,
       {R"({"type":"tool.execution_start","data":{"toolCallId":"p1"}})",
        R"({"type":"tool.execution_start","data":{"toolCallId":"p2"}})",
        R"({"type":"tool.execution_complete","data":{"toolCallId":"p1"}})",
        R"({"type":"tool.execution_complete","data":{"toolCallId":"unknown"}})"},
       {"p2"}},
      {"copilot without data",
       copilot,
       {R"({"type":"tool.execution_start","toolCallId":"p1"})", R"({"type":"Tool.execution_start","data":{"toolCallId":"p"}})"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new set for each case, so an id left open by one cannot show up in the next.
    ToolCallSet pending;
    for (const std::string& line : c.lines) c.update(pending, line);
    EXPECT_EQ(pending, c.pending);
  }
}

TEST(ToolCallTrackingTest, WhoTracksAndCopilotInFlight) {
  // Both conditions must hold: the vendor is claude and the flag is false.
  EXPECT_TRUE(ToolCallTracking::TracksClaudeToolCalls("claude", false));
  EXPECT_FALSE(ToolCallTracking::TracksClaudeToolCalls("claude", true));
  EXPECT_FALSE(ToolCallTracking::TracksClaudeToolCalls("codex", false));

  CopilotRecorderState state;
  // A fixed moment instead of the current time, so the limits below are exact.
  const auto last_activity = std::chrono::system_clock::time_point(std::chrono::hours(1000));
  // With no open call nothing is in flight, even at the very moment of the last activity.
  EXPECT_FALSE(CopilotToolCalls::InFlight(state.pending_tool_calls, last_activity, last_activity));
  state.pending_tool_calls.insert("p");
  // An open call counts for less than four hours after the last activity: 3 h 59 min is still in
  // flight, 4 h exactly is not, although the id remains in the set.
  EXPECT_TRUE(CopilotToolCalls::InFlight(state.pending_tool_calls, last_activity, last_activity + 3h + 59min));
  EXPECT_FALSE(CopilotToolCalls::InFlight(state.pending_tool_calls, last_activity, last_activity + 4h));
}

class ToolCallReplayTest : public testing_support::ScratchDirTest {
 protected:
  // A replay of a readable file has nothing to report, so any line written to the log fails the
  // test.
  struct NoLog : RecorderLog {
    void Write(std::string_view line) override { ADD_FAILURE() << line; }
  } log_;
};

TEST_F(ToolCallReplayTest, RestartRebuildsOnlyTheWindowBeforeTheCursor) {
  const std::string path = (root_ / "t.jsonl").string();
  {
    // The inner block closes the stream, which puts all 1000 lines on disk before the replay opens
    // the file.
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 1000; ++i) {
      if (i == 400 || i == 600) {
        out << R"({"message":{"content":[{"type":"tool_use","id":"use)" << i << R"("}]}})" << "\n";
      } else {
        out << R"({"type":"progress"})" << "\n";
      }
    }
  }
  ToolCallSet pending;
  // The consumer fills this very set, so the set is declared before it and read only after the
  // replay has ended.
  const std::vector<TranscriptReplayConsumer> consumers{ToolCallTracking::ClaudePendingToolCallsReplay(pending)};
  testing_support::RunAwaitable(TranscriptReplay::ReplayAsync(path, 1000, consumers, {}, log_));
  EXPECT_EQ(pending, ToolCallSet{"use600"});
}

TEST_F(ToolCallReplayTest, CodexWatcherStateFeedsCallsAndTheTurnTracker) {
  const std::string path = (root_ / "t.jsonl").string();
  // The temporary stream closes at the end of the statement, so both lines are in the file when
  // the replays read it.
  std::ofstream(path, std::ios::binary)
      << R"({"type":"response_item","payload":{"type":"function_call","call_id":"c1"}})" << "\n"
      << R"({"type":"event_msg","payload":{"type":"task_complete"}})" << "\n";
  // Two states read the same file and differ only in the last argument. Both collect the call;
  // only with true does the task_complete line reach the turn tracker.
  CodexRecorderState fed, unfed;
  testing_support::RunAwaitable(TranscriptReplay::ReplayAsync(
      path, 2, {ToolCallTracking::CodexWatcherStateReplay(fed.pending_tool_calls, fed.subagent_turn, true)}, {}, log_));
  testing_support::RunAwaitable(TranscriptReplay::ReplayAsync(
      path, 2, {ToolCallTracking::CodexWatcherStateReplay(unfed.pending_tool_calls, unfed.subagent_turn, false)}, {}, log_));
  // The end of the turn does not close the call: c1 stays open because no output line for it was
  // read.
  EXPECT_EQ(fed.pending_tool_calls, ToolCallSet{"c1"});
  EXPECT_TRUE(fed.subagent_turn.TurnComplete());
  EXPECT_EQ(unfed.pending_tool_calls, ToolCallSet{"c1"});
  EXPECT_FALSE(unfed.subagent_turn.TurnComplete());
}

}  // namespace
}  // namespace drav
