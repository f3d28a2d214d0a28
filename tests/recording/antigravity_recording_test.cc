// What the recorder follows in an Antigravity transcript: the tool calls in
// flight (which hold off the idle end of a running recorder), the latest
// step time, the usage lines added from a reader, and the subagent links
// posted by the scan loop.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/recording/watch_state.h"
#include "recording/antigravity/antigravity_live_usage.h"
#include "recording/antigravity/antigravity_subagent_links.h"
#include "tests/recording/recorder_test_fixture.h"
#include "tests/recording/subagent_scan_fixture.h"
#include "tests/support/recorder_doubles.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

using testing_support::LineLog;
using testing_support::RunAwaitable;

TEST(AntigravityLiveUsageTest, PlannerCallsRaiseThePendingCountAndResultsLowerIt) {
  AntigravityRecorderState state;
  const std::vector<std::pair<std::string, int32_t>> steps = {
      {R"({"type":"PLANNER_RESPONSE","tool_calls":[{"name":"run_command"},{"name":"Invoke_SubAgent"},{"name":"view_file"},7,{"x":1}]})",
       2},
      {R"({"type":"RUN_COMMAND"})", 1},
      {R"({"type":"GREP_SEARCH"})", 1},
      {R"({"type":"VIEW_FILE"})", 0},
      {R"({"type":"CODE_ACTION"})", 0},
      {"not json", 0},
      {R"({"type":"PLANNER_RESPONSE","tool_calls":{"name":"run_command"}})", 0},
  };
  for (const auto& [line, count] : steps) {
    AntigravityLiveUsage::UpdateAntigravityPendingToolCalls(state, line);
    EXPECT_EQ(state.pending_tool_calls, count) << line;
  }
  EXPECT_EQ(AntigravityLiveUsage::TryGetAntigravityCreatedAt(R"({"created_at":"2026-12-20T08:00:00Z"})"),
            "2026-12-20T08:00:00Z");
  EXPECT_FALSE(AntigravityLiveUsage::TryGetAntigravityCreatedAt(R"({"created_at":5})"));
  EXPECT_FALSE(AntigravityLiveUsage::TryGetAntigravityCreatedAt(R"(["created_at"])"));
}

class AntigravityRecorderTest : public testing_support::RecorderTest {};

TEST_F(AntigravityRecorderTest, ASessionWithAToolCallInFlightEndsOnIdleOnlyAfterItsLastResult) {
  ASSERT_EQ(::setenv("DRAV_ANTIGRAVITY_IDLE_MINUTES", "1", 1), 0);
  const RecordingSource source = Source("antigravity");
  Append(source.transcript_path,
         {R"({"type":"USER_INPUT","step_index":0,"content":"<USER_REQUEST>look around</USER_REQUEST>"})",
          R"({"type":"PLANNER_RESPONSE","step_index":1,"tool_calls":[{"name":"run_command"},{"name":"view_file"}]})"});
  auto recorder = Make(source);
  Start(recorder);
  const bool sent = AdvanceUntil([&] { return !transport_.batches.empty(); });
  // The window is read once, as the recorder starts.
  ::unsetenv("DRAV_ANTIGRAVITY_IDLE_MINUTES");
  ASSERT_TRUE(sent);

  // Three quiet minutes with two calls, then with one, in flight.
  AdvanceUntil([] { return false; }, 180);
  EXPECT_FALSE(run_done_);
  Append(source.transcript_path, {R"({"type":"RUN_COMMAND","step_index":2,"content":"ok"})"});
  AdvanceUntil([] { return false; }, 180);
  EXPECT_FALSE(run_done_);
  EXPECT_FALSE(Logged("idle for"));
  ASSERT_EQ(transport_.batches.size(), 2u);

  // The last result: a minute later the session ends for idleness.
  Append(source.transcript_path, {R"({"type":"VIEW_FILE","step_index":3,"content":"ok"})"});
  const auto last_result = clock_.SteadyNow();
  ASSERT_TRUE(AdvanceUntil([&] { return run_done_; }, 120));
  EXPECT_TRUE(recorder->Outcome().ended_idle);
  EXPECT_TRUE(Logged("antigravity transcript idle for >1m; ending session (idle_timeout)"));
  EXPECT_GE(clock_.SteadyNow() - last_result, std::chrono::seconds(60));
  EXPECT_LE(clock_.SteadyNow() - last_result, std::chrono::seconds(65));
  ASSERT_EQ(transport_.batches.size(), 3u);
  EXPECT_EQ(Numbers(transport_.batches[2]), std::vector<int32_t>{3});
}

// The usage rows of the conversation's database ride along with the step
// lines; their generation moves only once a batch that carried them was
// taken, so a refused batch's rows go again and a taken one's never.
TEST_F(AntigravityRecorderTest, UsageRowsRideAlongUntilABatchCarryingThemIsTaken) {
  // The database is named only for a transcript in a conversation's folders.
  const std::filesystem::path logs = root_ / "projects" / "r" / "brain" / "c1" / ".system_generated" / "logs";
  std::filesystem::create_directories(logs);
  RecordingSource source = Source("antigravity");
  source.transcript_path = (logs / "transcript_full.jsonl").string();
  vendor_->antigravity_usage.rows = {{1, R"({"usage":1})"}, {2, R"({"usage":2})"}};
  transport_.refuse_sends = true;
  Append(source.transcript_path, {R"({"type":"USER_INPUT","step_index":0,"content":"look around"})"});
  auto recorder = Make(source);
  Start(recorder);
  ASSERT_TRUE(AdvanceUntil([&] { return Logged("SendTranscriptBatch failed"); }));
  // Every read so far, the refused passes' included, started from the first
  // generation.
  EXPECT_EQ(vendor_->antigravity_usage.reads_after,
            std::vector<int64_t>(vendor_->antigravity_usage.reads_after.size(), -1));

  transport_.refuse_sends = false;
  ASSERT_TRUE(AdvanceUntil([&] { return !transport_.batches.empty(); }));
  EXPECT_EQ(Numbers(transport_.batches[0]), (std::vector<int32_t>{0, 1'000'000'001, 1'000'000'002}));

  Append(source.transcript_path, {R"({"type":"RUN_COMMAND","step_index":1,"content":"ok"})"});
  ASSERT_TRUE(AdvanceUntil([&] { return transport_.batches.size() >= 2; }));
  EXPECT_EQ(Numbers(transport_.batches[1]), std::vector<int32_t>{1});
  EXPECT_EQ(vendor_->antigravity_usage.reads_after.back(), 2);
}

class AntigravityUsageLinesTest : public testing_support::ScratchDirTest {};

TEST_F(AntigravityUsageLinesTest, UsageRowsAreAppendedWithTheirLineNumbersUntilTheReaderFails) {
  // The database is named only for a conversation whose folders exist.
  std::filesystem::create_directories(root_ / "r" / "brain" / "c1" / ".system_generated" / "logs");
  const std::string live_transcript =
      (root_ / "r" / "brain" / "c1" / ".system_generated" / "logs" / "transcript_full.jsonl").string();
  const std::string database = (root_ / "r" / "conversations" / "c1.db").string();
  struct Case {
    std::string transcript;
    std::vector<int64_t> rows;
    bool fails;
    std::vector<int32_t> numbers;
    int64_t highest;
    size_t log_lines;
  };
  constexpr int64_t kTooFar = std::numeric_limits<int32_t>::max() - 999'999'999;
  const std::vector<Case> cases = {
      {live_transcript, {4, 2}, false, {7, 1'000'000'004, 1'000'000'002}, 4, 0},
      {live_transcript, {5}, true, {7, 1'000'000'005}, 5, 1},
      {live_transcript, {}, false, {7}, -1, 0},
      {live_transcript, {kTooFar, 1}, false, {7, 1'000'000'001}, 1, 1},
      {(root_ / "r" / "transcript.jsonl").string(), {4}, false, {7}, -1, 0},
  };
  for (const Case& c : cases) {
    AntigravityRecorderState state;
    state.last_gen_idx = 3;
    std::vector<std::string> lines = {"step"};
    std::vector<int32_t> numbers = {7};
    int calls = 0;
    const AntigravityUsageReader reader = [&](const std::string& path, int64_t after,
                                              const std::optional<std::string>& created_at,
                                              const std::function<void(std::string, int64_t)>& row) -> Result<void> {
      ++calls;
      EXPECT_EQ(path, database);
      EXPECT_EQ(after, 3);
      EXPECT_EQ(created_at, "t");
      for (int64_t index : c.rows) row("usage " + std::to_string(index), index);
      if (c.fails) return Error::Make(ErrorReason::kIo, "locked");
      return Result<void>();
    };
    LineLog log;
    EXPECT_EQ(AntigravityLiveUsage::AppendAntigravityUsageLines(state, lines, numbers, c.transcript, "t", reader, log),
              c.highest);
    EXPECT_EQ(numbers, c.numbers);
    EXPECT_EQ(lines.size(), numbers.size());
    EXPECT_EQ(log.Lines().size(), c.log_lines);
    EXPECT_EQ(calls, c.transcript == live_transcript ? 1 : 0);
    if (c.fails) EXPECT_EQ(log.Lines(), std::vector<std::string>{"Antigravity usage poll failed: locked"});
  }
}

class AntigravitySubagentLinksTest : public testing_support::SubagentScanTest {};

TEST_F(AntigravitySubagentLinksTest, EachChildIsLinkedOnceAndARefusedOneAgainByLaterScans) {
  const std::string child_a = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string child_b = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  const auto invoke = [](const std::string& content) {
    return R"({"type":"INVOKE_SUBAGENT","content":")" + content + R"("})";
  };
  const auto link = [](const std::string& id) {
    return R"({"hook_event_name":"subagent-link","session_id":"P","agent_id":")" + id + R"("})";
  };
  const std::string target = "/hooks/antigravity/subagent-link";
  SubagentScanLoop loop{"P", MakeShared<AntigravitySubagentLister>(context_, "P"), context_};
  const std::filesystem::path transcript = root_ / "P.pb";
  Answer([&](const testing::ReceivedRequest& request) {
    return testing::TestResponse{.status = request.body.find(child_a) != std::string::npos ? 409 : 200};
  });
  const std::vector<std::string> lines = {
      invoke(R"({\"conversationId\":\")" + child_a + R"(\"} {\"conversationId\":\")" + child_a + R"(\"})"),
      invoke(R"({\"conversationId\":\")" + child_b + R"(\"})"), invoke(R"({\"conversationId\":\"nope\"})"),
      R"({"type":"RUN_COMMAND"})"};
  Scan(loop, transcript, lines);
  EXPECT_EQ(TakePosts(target), (std::vector<std::string>{link(child_a), link(child_b)}));
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{
                "Antigravity INVOKE_SUBAGENT step had no parseable child conversationId (format drift?)"});
  EXPECT_TRUE(host_.children.empty()) << "nothing records an Antigravity child from here";

  // A later scan meets no line of the refused child, yet posts it again.
  AnswerStatus(200);
  Scan(loop, transcript, {});
  EXPECT_EQ(TakePosts(target), std::vector<std::string>{link(child_a)});
  Scan(loop, transcript, lines);
  EXPECT_TRUE(TakePosts(target).empty());

  // The same children in other spellings, in one line and across lines,
  // are not linked again; a new child spelled two ways is linked once.
  const std::string child_c = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  const std::string child_c_upper = "{1B4E28BA-2FA1-11D2-883F-0016D3CCA427}";
  const std::vector<std::string> respelled = {
      invoke(R"({\"conversationId\":\"0F8FAD5BD9CB469FA16570867728950E\"})"),
      invoke(R"({\"conversationId\":\")" + child_c + R"(\"} {\"conversationId\":\")" + child_c_upper + R"(\"})"),
      invoke(R"({\"conversationId\":\")" + child_c_upper + R"(\"})")};
  Scan(loop, transcript, respelled);
  EXPECT_EQ(TakePosts(target), std::vector<std::string>{link(child_c)});
}

}  // namespace
}  // namespace drav
