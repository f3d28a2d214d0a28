/*
 * Runs single OpenCode lines through the OpenCodeTranscriptEvents projector and compares the
 * canonical events that come out: type, id, time, payload, usage and the opencode extension. Two
 * line layouts are covered, one built from info and parts and one with a type member at the top
 * level, and both pass through the ProjectOpenCode helper. That helper makes a new context for
 * each line, so no case depends on an earlier one. Tool kinds, the extension builder and the
 * registration are tested directly at the end.
 */
#include "transcripts/opencode/opencode_transcript_events.h"

#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/tolvane/agent/v2/events.pb.h"
#include "schema/tolvane/agent/v2/usage.pb.h"
#include "schema/tolvane/agent/v2/value_types.pb.h"
#include "tests/support/quiet_line_expectations.h"
#include "tests/transcripts/canonical_event_payload.h"
#include "transcripts/opencode/opencode_extension.h"
#include "transcripts/opencode/opencode_tool_kinds.h"
#include "transcripts/transcript_ids.h"
#include "transcripts/transcript_projection.h"

namespace drav {
namespace {

using namespace testing_support;

// 2025-01-02T03:04:05.678Z.
constexpr int64_t kOpenCodeCreatedMs = 1735787045678;
// Equals 1.7 billion seconds after the epoch, a different instant from kOpenCodeCreatedMs, so an
// expected time tells whether the line's own time or this fallback was used.
const json::DateTimeOffset kOpenCodeFallback{json::DateTimeOffset::kUnixEpochTicks + 17'000'000'000'000'000, 120};

// The line always goes in as a main session's line, with ses_1 as the session and no second id.
// The result is shared and outlives the context, which ends with this call.
std::shared_ptr<const ProjectionResult> ProjectOpenCode(const std::string& line) {
  const OpenCodeTranscriptEvents& projector = OpenCodeTranscriptEvents::Instance();
  auto context = projector.CreateContext(std::string("ses_1"), std::nullopt);
  return projector.Project(line, 7, kOpenCodeFallback, *context);
}

// Builds the info and parts layout with a valid creation time. info_extra lands inside info and
// must start with a comma; parts is the bare inside of the array, so several parts need commas
// between them.
std::string OpenCodeAssistantLine(const std::string& parts, const std::string& info_extra = "") {
  return R"({"info":{"id":"msg_a","role":"assistant","time":{"created":)" + std::to_string(kOpenCodeCreatedMs) + "}" +
         info_extra + R"(},"parts":[)" + parts + "]}";
}

// The call id is derived from the part id, "b1" giving "call_b1", so tests can tell which of the
// two an event used. The extra text lands inside state, after title, and must start with a comma.
std::string BashPart(const std::string& id, const std::string& status, const std::string& extra = "") {
  return R"({"type":"tool","id":")" + id + R"(","callID":"call_)" + id + R"(","tool":"bash","state":{"status":")" +
         status + R"(","input":{"command":"ls","n":2},"output":"a\nb","title":"List")" + extra + "}}";
}

// Looks the name up with at, which does not tolerate a missing key: a member that should be null
// must still be present in the Struct.
const google::protobuf::Value& Field(const google::protobuf::Struct& value, const std::string& name) {
  return value.fields().at(name);
}

// A rejected line and a line that merely shows nothing both give no events; the second member of
// each case keeps them apart. The time limits are exact: 253402300799999 is the last millisecond
// of year 9999 and passes, one more is rejected. The same bad time passes when info has no role,
// so the range is not checked for such a line.
TEST(OpenCodeTranscriptEventsTest, RejectsBadLinesAndTimesOutsideTheYearsADateCanHold) {
  struct Case {
    std::string line;
    std::optional<std::string> rejected;  // a prefix for "not JSON: "
  };
  const std::vector<Case> cases = {
      {" \t ", "empty line"},
      {"[1,2]", "not a JSON object"},
      {R"({"info":{"role":)", "not JSON: "},
      {R"({"info":{"role":"user","time":{"created":253402300800000}},"parts":[]})", "time.created is out of range"},
      {R"({"info":{"role":"system","time":{"created":-62135596800001}}})", "time.created is out of range"},
      {R"({"type":"user","id":"m","text":"x","time":{"created":253402300800000}})", "time.created is out of range"},
      {R"({"info":{"role":"user","time":{"created":253402300799999}},"parts":[]})", std::nullopt},
      {R"({"info":{"time":{"created":253402300800000}}})", std::nullopt},
      {R"({"info":{"role":"system"},"parts":[{"type":"text","id":"p","text":"x"}]})", std::nullopt},
      {R"({"type":"session_title","title":"Fix the build","time":1})", std::nullopt},
      {R"({"type":"user","id":"","text":"x"})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto result = ProjectOpenCode(c.line);
    testing_support::ExpectNoEventsOf(*result, c.line, c.rejected);
  }
}

TEST(OpenCodeTranscriptEventsTest, AUserMessageIsItsVisibleTextParts) {
  // Only A and C are visible. B is synthetic, the third text is empty, "hid" is ignored and F is
  // not a text part. C stays because its synthetic member is the string "yes", not the boolean
  // true.
  const std::string parts =
      R"([{"type":"text","id":"1","text":"A"},{"type":"text","id":"2","text":"B","synthetic":true},)"
      R"({"type":"text","id":"3","text":""},{"type":"text","id":"4","text":"hid","ignored":true},)"
      R"({"type":"file","id":"5","text":"F"},{"type":"text","id":"6","text":"C","synthetic":"yes"}])";
  struct Case {
    std::string info;
    json::Guid id;
    json::DateTimeOffset time;
    std::optional<std::string> record_timestamp;
  };
  // Without a message id the event id is derived from the joined text, "A\nC". A fractional
  // created is treated as no time at all: the fallback is used and no record timestamp is set, but
  // the line is not rejected.
  const std::vector<Case> cases = {
      {R"({"id":"M","role":"user"})", TranscriptIds::OpenCode("M"), kOpenCodeFallback, std::nullopt},
      {R"({"role":"user","time":{"created":1.5}})", TranscriptIds::OpenCode("A\nC"), kOpenCodeFallback, std::nullopt},
      {R"({"id":"M","role":"user","time":{"created":1735787045678}})", TranscriptIds::OpenCode("M"),
       json::DateTimeOffset{json::DateTimeOffset::kUnixEpochTicks + kOpenCodeCreatedMs * 10'000, 0},
       "2025-01-02T03:04:05.6780000+00:00"},
  };
  for (const Case& c : cases) {
    auto result = ProjectOpenCode(R"({"info":)" + c.info + R"(,"parts":)" + parts + "}");
    // Stops the test here, since the next line indexes the first event.
    ASSERT_EQ(result->events().size(), 1u) << c.info;
    const CanonicalEvent& event = result->events()[0];
    EXPECT_EQ(event.event_type, "UserMessageReceived");
    EXPECT_EQ(PayloadOf<schema::UserMessageReceived>(event).content(), "A\nC");
    EXPECT_EQ(event.event_id, c.id) << c.info;
    EXPECT_EQ(event.timestamp, c.time) << c.info;
    EXPECT_EQ(event.record_timestamp, c.record_timestamp) << c.info;
    EXPECT_EQ(event.usage, nullptr);
  }
  // Empty text leaves nothing to show, so the message gives no event even though it has an id.
  EXPECT_TRUE(ProjectOpenCode(R"({"info":{"id":"M","role":"user"},"parts":[{"type":"text","id":"1","text":""}]})")
                  ->events()
                  .empty());
}

TEST(OpenCodeTranscriptEventsTest, AnAssistantMessageKeepsItsPartOrderInTicksWithUsageOnTheFirstEvent) {
  // Seven parts give five events: the tool part gives a call and a result, while the step-finish
  // part and the text without an id give none.
  const std::string line = OpenCodeAssistantLine(
      R"({"type":"reasoning","id":"r1","text":"think"},{"type":"text","id":"t1","text":"say"},)" +
          BashPart("b1", "completed") + R"(,{"type":"step-finish","id":"s"},{"type":"text","text":"no id"},)" +
          R"({"type":"text","id":"t2","text":"done"})",
      R"(,"modelID":"gpt-5","tokens":{"input":10,"output":2,"reasoning":7,"cache":{"read":3,"write":4}})");
  auto result = ProjectOpenCode(line);
  ASSERT_FALSE(result->rejected());
  const std::vector<CanonicalEvent>& events = result->events();
  struct Expected {
    std::string type;
    json::Guid id;
  };
  // The call and the result of one tool part share the part id "b1" but must get different event
  // ids, hence the two id functions.
  const std::vector<Expected> expected = {
      {"AssistantThinkingGenerated", TranscriptIds::OpenCode("r1")},
      {"AssistantTextGenerated", TranscriptIds::OpenCode("t1")},
      {"AssistantToolCallsGenerated", TranscriptIds::OpenCodeToolCall("b1")},
      {"ToolResultReceived", TranscriptIds::OpenCodeToolResult("b1")},
      {"AssistantTextGenerated", TranscriptIds::OpenCode("t2")},
  };
  ASSERT_EQ(events.size(), expected.size());
  const int64_t base = json::DateTimeOffset::kUnixEpochTicks + kOpenCodeCreatedMs * 10'000;
  for (size_t k = 0; k < events.size(); ++k) {
    EXPECT_EQ(events[k].event_type, expected[k].type) << k;
    EXPECT_EQ(events[k].event_id, expected[k].id) << k;
    // All events of a message share one creation time, so each is moved on by one tick per event
    // already given. The fifth event is thus 400 ns after the first, which keeps the part order
    // when sorting by time.
    EXPECT_EQ(events[k].timestamp.utc_ticks, base + static_cast<int64_t>(k)) << k;
    // The record timestamp is the message's own time and does not take the added ticks.
    EXPECT_EQ(events[k].record_timestamp, "2025-01-02T03:04:05.6780000+00:00");
    // Usage belongs to the whole message; repeating it on later events would count the tokens more
    // than once in a sum.
    EXPECT_EQ(events[k].usage != nullptr, k == 0) << k;
  }
  // 678 ms is 678000000 ns and the first event adds no tick, so nothing remains below a
  // microsecond.
  EXPECT_EQ(PayloadOf<schema::AssistantThinkingGenerated>(events[0]).timestamp().nanos() % 1000, 0);
  const schema::TokenUsage& usage = *events[0].usage;
  // 10 input + 2 output + 3 cache read + 4 cache write = 19. The 7 reasoning tokens are reported
  // below but not added to the total.
  EXPECT_EQ(usage.total_tokens(), 19);
  EXPECT_EQ(usage.input_tokens(), 10);
  EXPECT_EQ(usage.output_tokens(), 2);
  EXPECT_EQ(usage.cached_input_tokens(), 3);
  EXPECT_EQ(usage.reasoning_tokens(), 7);
  EXPECT_EQ(usage.model(), "gpt-5");
  // Cache writes are held on the event itself, beside the usage message.
  EXPECT_EQ(events[0].cache_creation_tokens, 4);

  const schema::ToolCallInfo& call = PayloadOf<schema::AssistantToolCallsGenerated>(events[2]).tool_calls(0);
  EXPECT_EQ(call.call_id(), "call_b1");
  EXPECT_EQ(call.tool_name(), "bash");
  EXPECT_EQ(call.tool_kind(), "execute");
  EXPECT_EQ(Field(ArgumentsStruct(call), "command").string_value(), "ls");
  EXPECT_EQ(Field(ArgumentsStruct(call), "n").number_value(), 2.0);
  // A bash call has no child session to name, so no empty opencode entry may appear.
  EXPECT_TRUE(PayloadOf<schema::AssistantToolCallsGenerated>(events[2]).extensions().empty());
  const schema::ToolResultReceived& tool_result = PayloadOf<schema::ToolResultReceived>(events[3]);
  EXPECT_EQ(tool_result.call_id(), "call_b1");
  EXPECT_EQ(tool_result.result(), "a\nb");
  // The result points to its call by call_id alone and does not repeat the tool name.
  EXPECT_FALSE(tool_result.has_tool_name());
  const google::protobuf::Struct& outcome = tool_result.extensions().at("opencode");
  EXPECT_TRUE(Field(outcome, "success").bool_value());
  EXPECT_EQ(Field(outcome, "status").string_value(), "completed");
  EXPECT_EQ(Field(outcome, "title").string_value(), "List");

  // Projecting again gives the same events.
  auto again = ProjectOpenCode(line);
  ASSERT_EQ(again->events().size(), events.size());
  for (size_t k = 0; k < events.size(); ++k) EXPECT_EQ(again->events()[k], events[k]) << k;
}

// A call is held back until its tool has ended, so call and result appear together or not at all.
TEST(OpenCodeTranscriptEventsTest, OnlyASettledToolGivesItsCallAndResult) {
  struct Case {
    std::string part;
    size_t events;
    std::string result;
    bool success;
  };
  // Status is matched by exact case, so "Completed" does not count as settled, and a tool part
  // without a callID gives nothing either. A failed tool takes its result from error: BashPart
  // always writes the output "a\nb", yet the error case without an error text has no result. An
  // empty output also leaves the result unset while success stays true.
  const std::vector<Case> cases = {
      {BashPart("b", "running"), 0, "", false},
      {BashPart("b", "pending"), 0, "", false},
      {BashPart("b", "Completed"), 0, "", false},
      {R"({"type":"tool","id":"b","tool":"bash","state":{"status":"completed"}})", 0, "", false},
      {BashPart("b", "error", R"(,"error":"boom")"), 2, "boom", false},
      {BashPart("b", "error"), 2, "", false},
      {R"({"type":"tool","id":"b","callID":"c","tool":"bash","state":{"status":"completed","output":""}})", 2, "",
       true},
  };
  for (const Case& c : cases) {
    auto result = ProjectOpenCode(OpenCodeAssistantLine(c.part));
    ASSERT_EQ(result->events().size(), c.events) << c.part;
    // With no events there is no result to look at, and indexing it would be invalid.
    if (c.events == 0) continue;
    const schema::ToolResultReceived& tool_result = PayloadOf<schema::ToolResultReceived>(result->events()[1]);
    // has_result separates an unset result from an empty one, which result() alone would both show
    // as "".
    EXPECT_EQ(tool_result.has_result(), !c.result.empty()) << c.part;
    EXPECT_EQ(tool_result.result(), c.result) << c.part;
    const google::protobuf::Struct& outcome = tool_result.extensions().at("opencode");
    EXPECT_EQ(Field(outcome, "success").bool_value(), c.success) << c.part;
  }
}

TEST(OpenCodeTranscriptEventsTest, ATaskToolNamesItsChildSessionOnTheCall) {
  struct Case {
    std::string metadata;
    std::optional<std::string> agent_id;
  };
  // In this layout the member is spelled sessionId, and sessionID is not read. A GUID is rewritten
  // as 32 lower-case digits, while another id such as "ses_child" is kept as it is.
  const std::vector<Case> cases = {
      {R"({"sessionId":"ses_child"})", "ses_child"},
      {R"({"sessionId":"3F2504E0-4F89-11D3-9A0C-0305E82C3301"})", "3f2504e04f8911d39a0c0305e82c3301"},
      {R"({"sessionId":""})", std::nullopt},
      {R"({"sessionID":"ses_child"})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto result = ProjectOpenCode(OpenCodeAssistantLine(
        R"({"type":"tool","id":"t","callID":"c","tool":"task","state":{"status":"completed","metadata":)" + c.metadata +
        "}}"));
    ASSERT_EQ(result->events().size(), 2u);
    const auto& call = PayloadOf<schema::AssistantToolCallsGenerated>(result->events()[0]);
    EXPECT_EQ(call.tool_calls(0).tool_kind(), "other");
    // The part has no input, so arguments stay unset rather than becoming an empty Struct.
    EXPECT_FALSE(call.tool_calls(0).has_arguments());
    // Without a usable child id the extension is left out altogether, not written with a null
    // agent_id.
    if (!c.agent_id) {
      EXPECT_TRUE(call.extensions().empty()) << c.metadata;
      continue;
    }
    EXPECT_EQ(Field(call.extensions().at("opencode"), "agent_id").string_value(), *c.agent_id) << c.metadata;
  }
}

TEST(OpenCodeTranscriptEventsTest, UsageNeedsCountsOrAModel) {
  struct Case {
    std::string info_extra;
    bool has_usage;
    int64_t total;
    std::optional<int64_t> cache_creation;
  };
  // An input or output count is enough for usage without a model; a cache read is not, and needs
  // modelID beside it. A model alone is not enough either. The fractional input 1.5 is ignored,
  // leaving a total of 2, and the last case adds input 1 to cache write 4 for 5.
  const std::vector<Case> cases = {
      {R"(,"tokens":{"cache":{"read":5}})", false, 0, std::nullopt},
      {R"(,"modelID":"m","tokens":{"cache":{"read":5}})", true, 5, std::nullopt},
      {R"(,"modelID":"m")", false, 0, std::nullopt},
      {R"(,"modelID":"m","tokens":{"reasoning":3})", true, 0, std::nullopt},
      {R"(,"tokens":{"input":1.5,"output":2})", true, 2, std::nullopt},
      {R"(,"tokens":{"input":1,"cache":{"write":4}})", true, 5, 4},
  };
  for (const Case& c : cases) {
    auto result = ProjectOpenCode(OpenCodeAssistantLine(R"({"type":"text","id":"t","text":"x"})", c.info_extra));
    ASSERT_EQ(result->events().size(), 1u);
    const CanonicalEvent& event = result->events()[0];
    // Must stop on a mismatch, because the lines below dereference usage.
    ASSERT_EQ(event.usage != nullptr, c.has_usage) << c.info_extra;
    if (!c.has_usage) continue;
    EXPECT_EQ(event.usage->total_tokens(), c.total) << c.info_extra;
    EXPECT_EQ(event.cache_creation_tokens, c.cache_creation) << c.info_extra;
  }
  const auto cached = ProjectOpenCode(OpenCodeAssistantLine(R"({"type":"text","id":"t","text":"x"})",
                                                            R"(,"modelID":"m","tokens":{"cache":{"read":5}})"));
  EXPECT_EQ(cached->events()[0].usage->cached_input_tokens(), 5);
  // Counts that the line does not give stay unset, so a reader can tell unknown from zero.
  EXPECT_FALSE(cached->events()[0].usage->has_input_tokens());
  EXPECT_FALSE(cached->events()[0].usage->has_reasoning_tokens());
  EXPECT_EQ(cached->events()[0].usage->model(), "m");
  // A message whose only part is hidden shows nothing, usage included.
  EXPECT_TRUE(ProjectOpenCode(OpenCodeAssistantLine(R"({"type":"text","id":"t","text":"x","synthetic":true})",
                                                    R"(,"modelID":"m","tokens":{"input":1})"))
                  ->events()
                  .empty());
}

// The conversion of tool input fails the line as a whole: the good text part in front of the tool
// must not come out alone. The second line checks the same for the top-level layout, where the
// part sits in content.
TEST(OpenCodeTranscriptEventsTest, ToolInputAStructCannotHoldRejectsTheLine) {
  // A number beyond a double's range: valid JSON that no Struct holds.
  const std::string input = R"({"n":1e400})";
  auto result = ProjectOpenCode(
      OpenCodeAssistantLine(R"({"type":"text","id":"t","text":"x"},{"type":"tool","id":"b","callID":"c","tool":"bash",)"
                            R"("state":{"status":"completed","input":)" +
                            input + "}}"));
  ASSERT_TRUE(result->rejected());
  // The reason must have some text, but its wording is left open.
  EXPECT_FALSE(result->rejected()->empty());
  EXPECT_TRUE(result->events().empty());
  auto v2 = ProjectOpenCode(R"({"type":"assistant","id":"m","content":[{"type":"tool","id":"c","name":"bash",)"
                            R"("state":{"status":"completed","input":)" +
                            input + "}}]}");
  EXPECT_TRUE(v2->rejected());
}

TEST(OpenCodeTranscriptEventsTest, V2LinesGetIdsByMessageAndPosition) {
  // The running tool at position 0 and the image at position 2 give no event but still take up a
  // position. The three settled tools give two events each, which with the text and the reasoning
  // makes eight.
  const std::string line =
      R"({"type":"assistant","id":"m2","time":{"created":1735787045678},"model":{"id":"gpt"},"tokens":{"input":4},)"
      R"("content":[{"type":"tool","id":"c0","name":"read","state":{"status":"running"}},)"
      R"({"type":"text","text":"hello"},{"type":"image"},{"type":"reasoning","text":"hm"},)"
      R"({"type":"tool","id":"c4","name":"subagent","state":{"status":"completed","metadata":{"sessionID":"ses_k"},)"
      R"("content":[{"type":"text","text":"one"},{"type":"image"},{"type":"text","text":"two"}]}},)"
      R"({"type":"tool","id":"c5","name":"task","state":{"status":"error","error":"flat","metadata":{"sessionID":"s"},)"
      R"("content":[{"type":"text","text":"from content"}]}},)"
      R"({"type":"tool","id":"c6","name":"grep","state":{"status":"error","error":{"message":"bad"}}}]})";
  auto result = ProjectOpenCode(line);
  ASSERT_FALSE(result->rejected());
  const std::vector<CanonicalEvent>& events = result->events();
  // Text and reasoning are identified by their position in content, 1 and 3 here, because they
  // have no id of their own. Tools use the message id with their call id, so their events do not
  // depend on position.
  const std::vector<json::Guid> ids = {
      TranscriptIds::OpenCodeContent("m2", 1), TranscriptIds::OpenCodeContent("m2", 3),
      TranscriptIds::OpenCodeCall("m2", "c4"), TranscriptIds::OpenCodeCallResult("m2", "c4"),
      TranscriptIds::OpenCodeCall("m2", "c5"), TranscriptIds::OpenCodeCallResult("m2", "c5"),
      TranscriptIds::OpenCodeCall("m2", "c6"), TranscriptIds::OpenCodeCallResult("m2", "c6"),
  };
  ASSERT_EQ(events.size(), ids.size());
  const int64_t base = json::DateTimeOffset::kUnixEpochTicks + kOpenCodeCreatedMs * 10'000;
  for (size_t k = 0; k < ids.size(); ++k) {
    EXPECT_EQ(events[k].event_id, ids[k]) << k;
    // Ticks count the events given, not content positions: the text at position 1 is the first
    // event and gets the base time unchanged.
    EXPECT_EQ(events[k].timestamp.utc_ticks, base + static_cast<int64_t>(k)) << k;
  }
  EXPECT_EQ(events[0].event_type, "AssistantTextGenerated");
  // The model name comes from the id inside the model object, unlike modelID in the other layout.
  EXPECT_EQ(events[0].usage->model(), "gpt");
  EXPECT_EQ(events[1].event_type, "AssistantThinkingGenerated");
  const auto& subagent = PayloadOf<schema::AssistantToolCallsGenerated>(events[2]);
  // Here the child session is read from sessionID, with the upper-case D that the parts layout
  // does not accept.
  EXPECT_EQ(Field(subagent.extensions().at("opencode"), "agent_id").string_value(), "ses_k");
  // Text pieces of the result are joined with a newline, and the image between them leaves no gap.
  EXPECT_EQ(PayloadOf<schema::ToolResultReceived>(events[3]).result(), "one\ntwo");
  // The failed task call has a sessionID too, yet carries no extension.
  EXPECT_TRUE(PayloadOf<schema::AssistantToolCallsGenerated>(events[4]).extensions().empty());
  // An error that is a plain string is passed over in favour of the content text; only an error
  // object's message becomes the result, as "bad" does below.
  EXPECT_EQ(PayloadOf<schema::ToolResultReceived>(events[5]).result(), "from content");
  const auto& grep_result = PayloadOf<schema::ToolResultReceived>(events[7]);
  EXPECT_EQ(grep_result.result(), "bad");
  EXPECT_EQ(PayloadOf<schema::AssistantToolCallsGenerated>(events[6]).tool_calls(0).tool_kind(), "search");
  const google::protobuf::Struct& outcome = grep_result.extensions().at("opencode");
  EXPECT_FALSE(Field(outcome, "success").bool_value());
  // The state has no title, and the member is still written, as null.
  EXPECT_EQ(Field(outcome, "title").kind_case(), google::protobuf::Value::kNullValue);

  // A user line in this layout keeps its text at the top level and takes its event id from the
  // message id alone, without a position.
  auto user = ProjectOpenCode(R"({"type":"user","id":"u","text":"hi","time":{"created":1735787045678}})");
  ASSERT_EQ(user->events().size(), 1u);
  EXPECT_EQ(user->events()[0].event_id, TranscriptIds::OpenCode("u"));
  EXPECT_EQ(user->events()[0].timestamp.utc_ticks, base);
  EXPECT_TRUE(ProjectOpenCode(R"({"type":"user","id":"u","text":""})")->events().empty());
}

TEST(OpenCodeTranscriptEventsTest, AShellRunIsAShellCallWithItsOutcome) {
  struct Case {
    std::string members;
    size_t events;
    std::string status;
  };
  // Success needs both the status "exited" and an exit code of 0. A missing code counts as an
  // error, and "timeout" fails even with exit 0. A run that is still going or has no status gives
  // no events.
  const std::vector<Case> cases = {
      {R"("status":"exited","exit":0,"output":{"output":"ok"})", 2, "completed"},
      {R"("status":"exited","exit":2)", 2, "error"},
      {R"("status":"exited")", 2, "error"},
      {R"("status":"timeout","exit":0)", 2, "error"},
      {R"("status":"killed")", 2, "error"},
      {R"("status":"running")", 0, ""},
      {R"("exit":0)", 0, ""},
  };
  for (const Case& c : cases) {
    auto result =
        ProjectOpenCode(R"({"type":"shell","id":"m3","shellID":"sh1","command":"make test",)" + c.members + "}");
    ASSERT_EQ(result->events().size(), c.events) << c.members;
    if (c.events == 0) continue;
    const CanonicalEvent& call_event = result->events()[0];
    EXPECT_EQ(call_event.event_id, TranscriptIds::OpenCodeCall("m3", "sh1"));
    EXPECT_EQ(result->events()[1].event_id, TranscriptIds::OpenCodeCallResult("m3", "sh1"));
    // These lines have no time, so the call gets the fallback unchanged and no record timestamp.
    EXPECT_EQ(call_event.timestamp, kOpenCodeFallback);
    EXPECT_FALSE(call_event.record_timestamp);
    const schema::ToolCallInfo& call = PayloadOf<schema::AssistantToolCallsGenerated>(call_event).tool_calls(0);
    EXPECT_EQ(call.tool_name(), "shell");
    EXPECT_EQ(call.tool_kind(), "execute");
    // The arguments are built from the command alone; other members of the line must not slip in.
    ASSERT_EQ(ArgumentsStruct(call).fields().size(), 1u);
    EXPECT_EQ(Field(ArgumentsStruct(call), "command").string_value(), "make test");
    const auto& tool_result = PayloadOf<schema::ToolResultReceived>(result->events()[1]);
    const google::protobuf::Struct& outcome = tool_result.extensions().at("opencode");
    EXPECT_EQ(Field(outcome, "status").string_value(), c.status) << c.members;
    EXPECT_EQ(Field(outcome, "success").bool_value(), c.status == "completed") << c.members;
  }
  // The status is a settled one, so it is the empty shellID that suppresses both events.
  EXPECT_TRUE(
      ProjectOpenCode(R"({"type":"shell","id":"m3","shellID":"","command":"x","status":"exited"})")->events().empty());
}

TEST(OpenCodeToolKindsTest, NamesMatchExactly) {
  // Case counts, so "Read" is "other", and a known word inside a longer name does not match:
  // "mcp_github_search" is not "search". An absent name is treated like an empty one.
  const std::vector<std::pair<std::optional<std::string_view>, std::string_view>> cases = {
      {"read", "read"},    {"write", "edit"},       {"apply_patch", "edit"}, {"glob", "search"},
      {"bash", "execute"}, {"shell", "execute"},    {"codesearch", "fetch"}, {"Read", "other"},
      {"", "other"},       {std::nullopt, "other"}, {"task", "other"},       {"mcp_github_search", "other"},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(OpenCodeToolKinds::Of(name), kind) << name.value_or("(none)");
}

TEST(OpenCodeExtensionTest, AGuidChildSessionIsWrittenAsItsDigits) {
  // Hyphens, braces, outer blanks and upper case are all accepted in a GUID and dropped from the
  // result. The last id is one digit short, so it is no GUID and stays unchanged, hyphens
  // included.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ses_4f2a9c", "ses_4f2a9c"},
      {"3F2504E0-4F89-11D3-9A0C-0305E82C3301", "3f2504e04f8911d39a0c0305e82c3301"},
      {" {3f2504e0-4f89-11d3-9a0c-0305e82c3301} ", "3f2504e04f8911d39a0c0305e82c3301"},
      {"3F2504E04F8911D39A0C0305E82C3301", "3f2504e04f8911d39a0c0305e82c3301"},
      {"3f2504e0-4f89-11d3-9a0c-0305e82c330", "3f2504e0-4f89-11d3-9a0c-0305e82c330"},
  };
  for (const auto& [id, expected] : cases) {
    EXPECT_EQ(Field(OpenCodeExtension::ToolCall(id), "agent_id").string_value(), expected) << id;
  }
  const google::protobuf::Struct error = OpenCodeExtension::ToolResult("error", std::nullopt);
  // Counts the key first, to show that an absent title is stored as null and not left out.
  ASSERT_EQ(error.fields().count("title"), 1u);
  EXPECT_EQ(Field(error, "title").kind_case(), google::protobuf::Value::kNullValue);
  EXPECT_FALSE(Field(error, "success").bool_value());
  EXPECT_EQ(Field(error, "status").string_value(), "error");
}

TEST(OpenCodeTranscriptEventsTest, IsRegisteredForItsKey) {
  // Must come before the lookups, which find only what has been registered.
  OpenCodeTranscripts::Register();
  // Compares addresses: the registry has to hand out the shared instance, not a copy. The signals
  // lookup below uses the lower-case spelling of the key.
  EXPECT_EQ(TranscriptProjection::For("OpenCode"), &OpenCodeTranscriptEvents::Instance());
  EXPECT_NE(TranscriptSignals::For(std::string_view("opencode")), nullptr);
}

}  // namespace
}  // namespace drav
