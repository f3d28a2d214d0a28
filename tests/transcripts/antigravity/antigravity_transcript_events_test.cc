// The "antigravity" projector over step lines written as Antigravity writes
// them: rejections, user requests, planner steps (thinking, text, tool
// calls, interrupts) with their ids and times, results paired by step order
// (also results that come before their call) and projected again exactly,
// the result text's cleaning and failure rules, and synthetic usage lines.

#include "transcripts/antigravity/antigravity_transcript_events.h"

#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "schema/tolvane/agent/v2/events.pb.h"
#include "schema/tolvane/agent/v2/value_types.pb.h"
#include "tests/support/quiet_line_expectations.h"
#include "tests/transcripts/canonical_event_payload.h"
#include "transcripts/cursor/cursor_transcript_events.h"
#include "transcripts/transcript_ids.h"

namespace drav {
namespace {

using testing_support::ArgumentsStruct;
using testing_support::PayloadOf;

const json::DateTimeOffset kAntigravityNow = json::DateTimeOffset::Parse("2026-12-20T09:00:00+00:00").value();

// One transcript's lines through one context, numbered from 1.
class AntigravityLines {
 public:
  AntigravityLines() : context_(AntigravityTranscriptEvents::Instance().CreateContext("s1", std::nullopt)) {}
  std::vector<CanonicalEvent> Project(std::string_view line, int32_t number = 0) {
    if (number == 0) number = ++count_;
    auto result = AntigravityTranscriptEvents::Instance().Project(line, number, kAntigravityNow, *context_);
    EXPECT_FALSE(result->rejected()) << line << ": " << result->rejected().value_or("");
    return result->events();
  }

 private:
  std::unique_ptr<TranscriptContext> context_;
  int32_t count_ = 0;
};

std::string AntigravityPlanner(int step, std::string_view calls, std::string_view extra = "") {
  return R"({"type":"PLANNER_RESPONSE","step_index":)" + std::to_string(step) + R"(,"tool_calls":[)" +
         std::string(calls) + "]" + std::string(extra) + "}";
}
std::string AntigravityResult(std::string_view type, int step, std::string_view content) {
  return R"({"type":")" + std::string(type) + R"(","step_index":)" + std::to_string(step) + R"(,"content":")" +
         std::string(content) + R"(","created_at":"2026-12-20T08:00:0)" + std::to_string(step % 10) + R"(Z"})";
}
constexpr std::string_view kAntigravityCall = R"({"name":"run_command","args":{"CommandLine":"make"}})";

std::string CallIdOf(const CanonicalEvent& event) {
  return PayloadOf<schema::AssistantToolCallsGenerated>(event).tool_calls(0).call_id();
}
std::string ResultCallOf(const CanonicalEvent& event) { return PayloadOf<schema::ToolResultReceived>(event).call_id(); }

TEST(AntigravityTranscriptEventsTest, RejectsOnlyLinesThatAreNoObjectAndSkipsUntypedOnes) {
  struct Case {
    std::string line;
    std::optional<std::string> rejected;  // a prefix; none: no events, no rejection
  };
  const std::vector<Case> cases = {{"   ", "empty line"},
                                   {"[1]", "not a JSON object"},
                                   {R"({"type":)", "not JSON: "},
                                   {R"({"type":3,"created_at":"2026-12-20T08:00:00Z"})", std::nullopt},
                                   {"{}", std::nullopt},
                                   {R"({"type":"CHECKPOINT","content":"x"})", std::nullopt},
                                   {R"({"type":"USER_INPUT","content":" \n "})", std::nullopt}};
  for (const Case& c : cases) {
    auto context = AntigravityTranscriptEvents::Instance().CreateContext("s1", std::nullopt);
    auto result = AntigravityTranscriptEvents::Instance().Project(c.line, 1, kAntigravityNow, *context);
    testing_support::ExpectNoEventsOf(*result, c.line, c.rejected);
  }
}

TEST(AntigravityTranscriptEventsTest, AnotherProjectorsContextIsRefused) {
  auto cursor = CursorTranscriptEvents::Instance().CreateContext("s1", std::nullopt);
  EXPECT_THROW(AntigravityTranscriptEvents::Instance().Project(R"({"type":"USER_INPUT","content":"hi"})", 1,
                                                               kAntigravityNow, *cursor),
               std::bad_cast);
}

TEST(AntigravityTranscriptEventsTest, AUserInputGivesTheRequestBetweenItsTags) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(ctx <USER_REQUEST>  fix it \n</USER_REQUEST> more)", "fix it"},
      {R"(</USER_REQUEST> b <USER_REQUEST>)", "</USER_REQUEST> b <USER_REQUEST>"},
      {R"(  plain words  )", "plain words"}};
  for (const auto& [content, text] : cases) {
    AntigravityLines lines;
    const std::string line =
        R"({"type":"USER_INPUT","content":")" + content + R"(","created_at":"2026-12-20T08:00:00Z"})";
    const auto events = lines.Project(line);
    ASSERT_EQ(events.size(), 1u) << content;
    EXPECT_EQ(PayloadOf<schema::UserMessageReceived>(events[0]).content(), text);
    EXPECT_EQ(events[0].event_id, TranscriptIds::AntigravityStep(line));
    EXPECT_EQ(events[0].record_timestamp, "2026-12-20T08:00:00Z");
  }
}

TEST(AntigravityTranscriptEventsTest, APlannerStepsEventsAreOrderedByTicksWithIdsFromTheLine) {
  AntigravityLines lines;
  const std::string line =
      R"({"type":"PLANNER_RESPONSE","step_index":2,"created_at":"2026-12-20T08:00:00Z","thinking":"hmm","content":"ok",)"
      R"("tool_calls":[{"name":"view_file","args":{"AbsolutePath":"file:///a"}},7,{"name":"browser_open","args":{"u":1}}]})";
  const auto events = lines.Project(line);
  ASSERT_EQ(events.size(), 4u);
  const json::Guid id = TranscriptIds::AntigravityStep(line);
  const json::DateTimeOffset at = json::DateTimeOffset::Parse("2026-12-20T08:00:00Z").value();
  const std::vector<std::string> types = {"AssistantThinkingGenerated", "AssistantTextGenerated",
                                          "AssistantToolCallsGenerated", "AssistantToolCallsGenerated"};
  const std::vector<json::Guid> ids = {TranscriptIds::Sibling(id, "thinking"), TranscriptIds::Sibling(id, "text"),
                                       TranscriptIds::Sibling(id, "toolcall:0"),
                                       TranscriptIds::Sibling(id, "toolcall:2")};
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].event_type, types[i]);
    EXPECT_EQ(events[i].event_id, ids[i]) << i;
    EXPECT_EQ(events[i].timestamp.utc_ticks, at.utc_ticks + static_cast<int64_t>(i)) << i;
  }
  std::string call_id = TranscriptIds::Sibling(id, "call:2").ToString();
  std::erase(call_id, '-');
  const auto& read = PayloadOf<schema::AssistantToolCallsGenerated>(events[2]).tool_calls(0);
  EXPECT_EQ(read.tool_name(), "Read");
  EXPECT_EQ(read.tool_kind(), "read");
  EXPECT_EQ(ArgumentsStruct(read).fields().at("file_path").string_value(), "/a");
  EXPECT_EQ(PayloadOf<schema::AssistantToolCallsGenerated>(events[2])
                .extensions()
                .at("antigravity")
                .fields()
                .at("native_name")
                .string_value(),
            "view_file");
  const auto& other = PayloadOf<schema::AssistantToolCallsGenerated>(events[3]);
  EXPECT_EQ(other.tool_calls(0).call_id(), call_id);
  EXPECT_EQ(other.tool_calls(0).tool_name(), "browser_open");
  EXPECT_EQ(other.tool_calls(0).tool_kind(), "other");
  EXPECT_EQ(other.extensions().count("antigravity"), 0u);
}

TEST(AntigravityTranscriptEventsTest, AResultBeforeItsCallIsReleasedByThePlannerLineAndRepeatedExactly) {
  AntigravityLines lines;
  const std::string result = AntigravityResult("RUN_COMMAND", 7, "built");
  EXPECT_TRUE(lines.Project(result, 5).empty());
  const std::string planner = AntigravityPlanner(6, kAntigravityCall);
  const auto events = lines.Project(planner, 4);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].event_type, "ToolResultReceived");
  EXPECT_EQ(ResultCallOf(events[1]), CallIdOf(events[0]));
  EXPECT_EQ(events[1].event_id, TranscriptIds::AntigravityStep(result));
  EXPECT_EQ(events[1].line_number, 5);
  EXPECT_EQ(events[1].timestamp, json::DateTimeOffset::Parse("2026-12-20T08:00:07Z").value());
  EXPECT_EQ(PayloadOf<schema::ToolResultReceived>(events[1]).result(), "built");
  EXPECT_FALSE(events[0].line_number);

  // Projected again: the held line still gives nothing, the planner line
  // its call and the result it released.
  EXPECT_TRUE(lines.Project(result, 5).empty());
  EXPECT_EQ(lines.Project(planner, 4), events);
}

TEST(AntigravityTranscriptEventsTest, ResultsPairByStepOrderAndNotAcrossATurn) {
  {
    AntigravityLines lines;
    const auto calls =
        lines.Project(AntigravityPlanner(1, std::string(kAntigravityCall) + "," + std::string(kAntigravityCall)));
    ASSERT_EQ(calls.size(), 2u);
    const auto first = lines.Project(AntigravityResult("RUN_COMMAND", 2, "a"));
    const auto second = lines.Project(AntigravityResult("VIEW_FILE", 3, "b"));
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(ResultCallOf(first[0]), CallIdOf(calls[0]));
    EXPECT_EQ(ResultCallOf(second[0]), CallIdOf(calls[1]));
    // The paired line projected again keeps its call.
    EXPECT_EQ(lines.Project(AntigravityResult("RUN_COMMAND", 2, "a")), first);
  }
  {
    AntigravityLines lines;
    lines.Project(AntigravityPlanner(1, kAntigravityCall));
    lines.Project(R"({"type":"USER_INPUT","step_index":2,"content":"stop"})");
    EXPECT_TRUE(lines.Project(AntigravityResult("RUN_COMMAND", 3, "late")).empty()) << "held, not paired";
  }
  {
    AntigravityLines lines;
    lines.Project(AntigravityPlanner(1, kAntigravityCall));
    // A planner line without an index drops the calls of the others.
    lines.Project(R"({"type":"PLANNER_RESPONSE","content":"thinking aloud"})");
    EXPECT_TRUE(lines.Project(AntigravityResult("RUN_COMMAND", 3, "x")).empty());
  }
  {
    AntigravityLines lines;
    // An error step without a call is dropped, not held: a later call does
    // not take it.
    EXPECT_TRUE(lines.Project(AntigravityResult("ERROR_MESSAGE", 5, "boom")).empty());
    EXPECT_EQ(lines.Project(AntigravityPlanner(4, kAntigravityCall)).size(), 1u);
  }
}

TEST(AntigravityTranscriptEventsTest, AResultsTextLosesItsTimingLinesAndFailuresAreMarked) {
  struct Case {
    std::string type;
    std::string extra;  // members of the result line
    std::optional<std::string> text;
    bool failed;
  };
  const std::vector<Case> cases = {
      {"RUN_COMMAND", R"("content":"Created At: 1\nCompleted At: 2\n\r\nout")", "out", false},
      {"RUN_COMMAND", R"("content":"Command exited with code 0.")", "Command exited with code 0.", false},
      {"RUN_COMMAND", R"("content":"Command exited with code -1.")", "Command exited with code -1.", true},
      {"VIEW_FILE", R"("content":"Command failed to run: x")", "Command failed to run: x", true},
      {"RUN_COMMAND", R"("content":"log\nCOMMAND FAILED WITH EXIT CODE: 2")", "log\nCOMMAND FAILED WITH EXIT CODE: 2",
       true},
      {"VIEW_FILE", R"("content":"log\nCOMMAND FAILED WITH EXIT CODE: 2")", "log\nCOMMAND FAILED WITH EXIT CODE: 2",
       false},
      {"VIEW_FILE", R"("content":"Created At: 1","error":"denied")", "denied", true},
      {"LIST_DIRECTORY", R"("status":"ERROR")", std::nullopt, true},
  };
  for (const Case& c : cases) {
    AntigravityLines lines;
    lines.Project(AntigravityPlanner(1, kAntigravityCall));
    const auto events = lines.Project(R"({"type":")" + c.type + R"(","step_index":2,)" + c.extra + "}");
    ASSERT_EQ(events.size(), 1u) << c.extra;
    const auto& result = PayloadOf<schema::ToolResultReceived>(events[0]);
    EXPECT_EQ(result.has_result() ? std::optional<std::string>(result.result()) : std::nullopt, c.text) << c.extra;
    EXPECT_EQ(result.extensions().count("antigravity") == 1, c.failed) << c.extra;
  }
}

TEST(AntigravityTranscriptEventsTest, AskingToolsBecomeInterruptsInClaudeCodesShape) {
  AntigravityLines lines;
  const auto asked = lines.Project(AntigravityPlanner(
      1,
      R"({"name":"ask_question","args":{"questions":[{"question":"Which?","is_multi_select":true,"options":["a","",3]},{"question":"no"}]}},)"
      R"({"name":"ask_permission","args":{"Target":"rm","Action":"delete"}},{"name":"ask_permission","args":{"Target":1,"Action":"delete"}},)"
      R"({"name":"ask_permission"})"));
  ASSERT_EQ(asked.size(), 4u);
  const auto& question = PayloadOf<schema::InterruptIssued>(asked[0]);
  EXPECT_EQ(question.kind(), "input");
  EXPECT_EQ(question.tool_name(), "AskUserQuestion");
  EXPECT_EQ(question.prompt(), "Which?");
  const auto& elicitation = question.extensions().at("claude_code").fields().at("elicitation").struct_value().fields();
  EXPECT_TRUE(elicitation.at("is_multi_select").bool_value());
  ASSERT_EQ(elicitation.at("options").list_value().values_size(), 1);
  EXPECT_EQ(elicitation.at("options").list_value().values(0).struct_value().fields().at("label").string_value(), "a");
  EXPECT_EQ(question.extensions().at("antigravity").fields().at("native_name").string_value(), "ask_question");
  const std::vector<std::string> names = {"rm", "delete", "ask_permission"};
  for (size_t i = 0; i < names.size(); ++i) {
    const auto& permission = PayloadOf<schema::InterruptIssued>(asked[i + 1]);
    EXPECT_EQ(permission.kind(), "permission");
    EXPECT_EQ(permission.tool_name(), names[i]);
    EXPECT_EQ(permission.extensions()
                  .at("claude_code")
                  .fields()
                  .at("permission")
                  .struct_value()
                  .fields()
                  .at("tool_name")
                  .string_value(),
              names[i]);
  }
  // Without a time of its own, the first call is timed by the caller's now;
  // and interrupts wait for no result.
  EXPECT_EQ(asked[0].timestamp, kAntigravityNow);
  EXPECT_TRUE(lines.Project(AntigravityResult("RUN_COMMAND", 2, "x")).empty());
}

TEST(AntigravityTranscriptEventsTest, UsageLinesBackfillWithARememberedRecordTime) {
  AntigravityLines lines;
  lines.Project(R"({"type":"CHECKPOINT","created_at":"2026-12-20T08:00:01Z"})");
  const std::string usage =
      R"({"type":"USAGE","gen_row":3,"model":"m","input_tokens":10,"output_tokens":5,"reasoning_tokens":2})";
  const auto first = lines.Project(usage);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].event_type, "AntigravityUsageBackfilled");
  EXPECT_EQ(first[0].event_id, TranscriptIds::AntigravityUsage("s1", 3));
  EXPECT_EQ(std::get<AntigravityUsageBackfill>(first[0].payload),
            (AntigravityUsageBackfill{.model = "m", .input_tokens = 10, .output_tokens = 7}));
  EXPECT_EQ(first[0].record_timestamp, "2026-12-20T08:00:01Z");
  lines.Project(R"({"type":"CHECKPOINT","created_at":"2026-12-20T08:05:00Z"})");
  EXPECT_EQ(lines.Project(usage), first) << "the first record time stays";
  const auto bare = lines.Project(R"({"type":"USAGE","gen_row":4})");
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(std::get<AntigravityUsageBackfill>(bare[0].payload), AntigravityUsageBackfill{});
  EXPECT_TRUE(lines.Project(R"({"type":"USAGE","gen_row":1.5})").empty());
  EXPECT_TRUE(lines.Project(R"({"type":"USAGE","gen_row":"3"})").empty());
}

}  // namespace
}  // namespace drav
