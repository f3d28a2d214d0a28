/*
 * Feeds hand-built session log lines to the Grok projection and checks the events, ids, times and
 * token counts that come out. Each log object keeps one context across its lines, so the content
 * lines of a turn leave behind a prompt id, an anchor event and a token peak that a later
 * turn_completed line is resolved against. Content therefore has to be projected before the usage
 * line that refers to it. Small builders assemble the JSON by plain concatenation, and lines that
 * yield nothing are split into rejected ones and silently skipped ones.
 */
#include "transcripts/grok/grok_transcript_events.h"

#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "schema/tolvane/agent/v2/events.pb.h"
#include "schema/tolvane/agent/v2/value_types.pb.h"
#include "tests/support/quiet_line_expectations.h"
#include "tests/transcripts/canonical_event_payload.h"
#include "transcripts/side_events.h"
#include "transcripts/transcript_ids.h"
#include "transcripts/transcript_projection.h"

namespace drav {
namespace {

using testing_support::ArgumentsStruct;
using testing_support::PayloadOf;

// One Grok log projected line by line, lines numbered from 1.
class GrokLog {
 public:
  // Passing an agent id makes this the log of a subagent, for which usage lines give no events.
  explicit GrokLog(std::optional<std::string> agent_id = std::nullopt)
      : context_(GrokTranscriptEvents::Instance().CreateContext("s", std::move(agent_id))) {}
  // The counter goes up before the call, so the first line is number 1. The number matters beyond
  // messages: it is part of the event id of a line that brings no eventId of its own.
  std::shared_ptr<const ProjectionResult> Project(const std::string& line) {
    return GrokTranscriptEvents::Instance().Project(line, ++number_, now_, *context_);
  }
  // Returned by value, so the events stay usable after the projection result is released.
  std::vector<CanonicalEvent> Events(const std::string& line) { return Project(line)->events(); }
  // The downcast holds because the context was created by the Grok projection itself.
  GrokContext& context() { return static_cast<GrokContext&>(*context_); }
  // The time handed in for lines that carry none. It lies 42 ticks after the Unix epoch, so it
  // cannot be mistaken for a time read from the test lines.
  json::DateTimeOffset now_{json::DateTimeOffset::kUnixEpochTicks + 42, 0};

 private:
  std::unique_ptr<TranscriptContext> context_;
  int32_t number_ = 0;
};

// A line of `method` carrying `update`, with `meta` as params._meta when
// given and `top` as further root members.
std::string GrokUpdateLine(const std::string& update, const std::string& meta = "",
                           const std::string& method = "session/update", const std::string& top = "") {
  // The extra root members go in right after the method, so `top` must start with its own comma,
  // as in ,"timestamp":1700000000.
  std::string line = R"({"method":")" + method + "\"" + top + R"(,"params":{"sessionId":"s","update":)" + update;
  // Without meta the member is left out altogether instead of being written empty, which is how
  // the tests get lines with no event id or prompt id.
  if (!meta.empty()) line += R"(,"_meta":)" + meta;
  return line + "}}";
}

// The prompt id ties a line to its turn, and the total feeds that turn's peak.
std::string TurnMeta(const std::string& event_id, const std::string& prompt, int64_t total = 0) {
  return R"({"eventId":")" + event_id + R"(","promptId":")" + prompt + R"(","totalTokens":)" + std::to_string(total) +
         R"(,"agentTimestampMs":1700000000000})";
}

// The text is inserted without escaping, so it must not contain quotes or backslashes.
std::string TextChunk(const std::string& text) {
  return R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" + text + "\"}}";
}

// Carries a title beside a vendor name, so a test can tell which one becomes the tool name.
std::string ToolCallUpdate(const std::string& id) {
  return R"({"sessionUpdate":"tool_call","toolCallId":")" + id +
         R"(","title":"Read","kind":"read","rawInput":{"path":"a.txt"},"_meta":{"x.ai/tool":{"name":"read_file","kind":"list"}}})";
}

// The turn is named by prompt_id inside the update, not by promptId in the meta. The meta supplies
// only the event id, "done-p1" for turn "p1", from which the ids of the usage events are derived.
std::string TurnCompleted(const std::string& prompt, const std::string& models) {
  return GrokUpdateLine(
      R"({"sessionUpdate":"turn_completed","prompt_id":")" + prompt + R"(","usage":{"modelUsage":)" + models + "}}",
      R"({"eventId":"done-)" + prompt + R"("})", "_x.ai/session/update");
}

// Throws if the event holds another payload, which fails the test. The reference is valid only as
// long as the event.
const CodexUsageBackfilledEvent& Backfill(const CanonicalEvent& event) {
  return std::get<CodexUsageBackfilledEvent>(event.payload);
}

TEST(GrokTranscriptEventsTest, RejectsOnlyEmptyNonJsonNonObjectAndOutOfRangeLines) {
  struct Case {
    std::string line;
    std::optional<std::string> rejected;  // a prefix; none: not rejected, no events
  };
  // The first timestamp is in seconds and is the first second of year 10000. The second is the
  // largest int64, which would overflow if scaled to a finer unit before the range check. The
  // third is in milliseconds, one before year 1. Cases with no rejection text are well-formed
  // lines that have nothing to project.
  const std::vector<Case> cases = {
      {"  ", "empty line"},
      {"[1]", "not a JSON object"},
      {R"({"method":)", "not JSON: "},
      {GrokUpdateLine(TextChunk("hi"), "", "session/update", R"(,"timestamp":253402300800)"), "timestamp out of range"},
      {GrokUpdateLine(TextChunk("hi"), "", "session/update", R"(,"timestamp":9223372036854775807)"),
       "timestamp out of range"},
      {GrokUpdateLine(TextChunk("hi"), R"({"agentTimestampMs":-62135596800001})"), "timestamp out of range"},
      {R"({"method":"session/update"})", std::nullopt},
      {R"({"method":"session/update","params":{"update":"x"}})", std::nullopt},
      {GrokUpdateLine(TextChunk("hi"), "", "session/prompt"), std::nullopt},
      {GrokUpdateLine(R"({"sessionUpdate":"plan"})"), std::nullopt},
      {GrokUpdateLine(TextChunk("")), std::nullopt},
      {GrokUpdateLine(R"({"sessionUpdate":"tool_call","title":"x"})"), std::nullopt},
      {GrokUpdateLine(R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"in_progress"})"), std::nullopt},
      // Content lines under the vendor method, usage under the ACP one.
      {GrokUpdateLine(TextChunk("hi"), "", "_x.ai/session/update"), std::nullopt},
      {GrokUpdateLine(R"({"sessionUpdate":"turn_completed","usage":{"modelUsage":{"m":{"inputTokens":5}}}})"),
       std::nullopt},
  };
  for (const Case& c : cases) {
    // A new log for each case, so no line sees the number or turn state left by another.
    GrokLog log;
    auto result = log.Project(c.line);
    testing_support::ExpectNoEventsOf(*result, c.line, c.rejected);
  }
}

TEST(GrokTranscriptEventsTest, MessageChunksBecomeMessagesWithTheLinesTime) {
  GrokLog log;
  // The root timestamp counts seconds: 1700000000 becomes 1.7e18 nanoseconds below, and the record
  // timestamp is the same instant as text.
  const std::string user =
      GrokUpdateLine(R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"fix it"}})", "",
                     "session/update", R"(,"timestamp":1700000000)");
  auto events = log.Events(user);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, "UserMessageReceived");
  EXPECT_EQ(PayloadOf<schema::UserMessageReceived>(events[0]).content(), "fix it");
  EXPECT_EQ(events[0].record_timestamp, "2023-11-14T22:13:20.0000000+00:00");
  EXPECT_EQ(events[0].timestamp.ToUnixNanos(), 1'700'000'000'000'000'000);
  // Without a line event id, the id is the line's number and text: the same
  // again at the same number, another at another.
  EXPECT_EQ(events[0].event_id, TranscriptIds::Grok(TranscriptIds::GrokLineEventId(1, user)));

  const std::string thought = GrokUpdateLine(
      R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm"}})", R"({"eventId":"e-7"})");
  events = log.Events(thought);
  ASSERT_EQ(events.size(), 1u);
  const auto& thinking = PayloadOf<schema::AssistantThinkingGenerated>(events[0]);
  EXPECT_EQ(thinking.content(), "hmm");
  // Presence is checked as well as the value, since an unset field would also read as false.
  ASSERT_TRUE(thinking.has_encrypted());
  EXPECT_FALSE(thinking.encrypted());
  EXPECT_EQ(events[0].event_id, TranscriptIds::Grok("e-7"));
  // No time on the line: the caller's, and no record timestamp.
  EXPECT_EQ(events[0].timestamp, log.now_);
  EXPECT_FALSE(events[0].record_timestamp);
}

TEST(GrokTranscriptEventsTest, ToolCallsAndResults) {
  GrokLog log;
  auto events = log.Events(GrokUpdateLine(ToolCallUpdate("c1")));
  ASSERT_EQ(events.size(), 1u);
  const schema::ToolCallInfo& call = PayloadOf<schema::AssistantToolCallsGenerated>(events[0]).tool_calls(0);
  EXPECT_EQ(call.call_id(), "c1");
  // The vendor's name wins over the title "Read".
  EXPECT_EQ(call.tool_name(), "read_file");
  EXPECT_EQ(call.tool_kind(), "read");  // the vendor's "list", not the ACP kind
  EXPECT_EQ(ArgumentsStruct(call).fields().at("path").string_value(), "a.txt");

  struct NameCase {
    std::string update;
    std::string name;
    std::optional<std::string> kind;
  };
  // The name falls back from the vendor's name to the title and then to empty text. The kind comes
  // from the vendor's member alone: "write" maps to "edit", the unknown "teleport" to "other", and
  // the last case stays without a kind although the update itself says "read".
  const std::vector<NameCase> names = {
      {R"({"sessionUpdate":"tool_call","toolCallId":"c","title":"Edit","_meta":{"x.ai/tool":{"kind":"write"}}})",
       "Edit", "edit"},
      {R"({"sessionUpdate":"tool_call","toolCallId":"c","_meta":{"x.ai/tool":{"name":"x","kind":"teleport"}}})", "x",
       "other"},
      {R"({"sessionUpdate":"tool_call","toolCallId":"c","kind":"read"})", "", std::nullopt},
  };
  for (const NameCase& c : names) {
    auto made = log.Events(GrokUpdateLine(c.update));
    ASSERT_EQ(made.size(), 1u) << c.update;
    const schema::ToolCallInfo& info = PayloadOf<schema::AssistantToolCallsGenerated>(made[0]).tool_calls(0);
    EXPECT_EQ(info.tool_name(), c.name) << c.update;
    EXPECT_EQ(info.has_tool_kind() ? std::optional(info.tool_kind()) : std::nullopt, c.kind) << c.update;
    // None of these updates has a rawInput, and that leaves the arguments unset instead of an
    // empty struct.
    EXPECT_FALSE(info.has_arguments());
  }

  struct ResultCase {
    std::string update;
    std::optional<std::string> result;
    bool is_error;
  };
  // An object left open after a comma; each case adds its remaining members and the closing brace.
  const std::string head = R"({"sessionUpdate":"tool_call_update","toolCallId":"c1",)";
  // Text blocks in content come first, joined by a newline, with blocks that have no text skipped.
  // If none has text, rawOutput is used: output.Error before output.OkayOutput, then content, then
  // text, and otherwise its JSON as written, so "boom" keeps its quotes and [1, 2] its space. An
  // explicit null gives "null", while no output at all leaves the result unset.
  const std::vector<ResultCase> results = {
      {head + R"("status":"failed","rawOutput":"boom"})", "\"boom\"", true},
      {head + R"("status":"completed","content":[{"type":"content","content":{"type":"text","text":"a"}},{"x":1},)"
              R"({"content":{"type":"text","text":"b"}}],"rawOutput":"ignored"})",
       "a\nb", false},
      {head +
           R"("status":"completed","content":[{"x":1}],"rawOutput":{"output":{"Error":{"code":2},"OkayOutput":"k"}}})",
       R"({"code":2})", false},
      {head + R"("status":"completed","rawOutput":{"output":{"OkayOutput":"fine"}}})", "fine", false},
      {head + R"("status":"completed","rawOutput":{"content":"c","text":"t"}})", "c", false},
      {head + R"("status":"completed","rawOutput":{"text":"t"}})", "t", false},
      {head + R"("status":"completed","rawOutput":null})", "null", false},
      {head + R"("status":"completed","rawOutput":[1, 2]})", "[1, 2]", false},
      {head + R"("status":"completed"})", std::nullopt, false},
  };
  for (const ResultCase& c : results) {
    auto made = log.Events(GrokUpdateLine(c.update));
    ASSERT_EQ(made.size(), 1u) << c.update;
    const auto& result = PayloadOf<schema::ToolResultReceived>(made[0]);
    EXPECT_EQ(result.call_id(), "c1");
    // The update names no tool, and the name known from the earlier call "c1" is not filled in.
    EXPECT_FALSE(result.has_tool_name());
    EXPECT_EQ(result.has_result() ? std::optional(result.result()) : std::nullopt, c.result) << c.update;
    // The error mark follows the status, not the output: the completed case whose output holds an
    // Error object has no mark.
    EXPECT_EQ(result.extensions().contains("acp"), c.is_error) << c.update;
    if (c.is_error) EXPECT_TRUE(result.extensions().at("acp").fields().at("is_error").bool_value());
  }
}

TEST(GrokTranscriptEventsTest, ATurnsUsageTargetsItsAnchorPerModel) {
  struct Case {
    const char* name;
    std::vector<std::string> content;   // updates of turn "p1"
    std::optional<std::string> anchor;  // the event id text of the target
  };
  // A text outranks calls whether it comes before or after them; with calls alone the last one is
  // taken. A thought cannot be an anchor.
  const std::vector<Case> cases = {
      {"text then two calls: the text", {TextChunk("done"), ToolCallUpdate("c1"), ToolCallUpdate("c2")}, "e1"},
      {"two calls, no text: the second call", {ToolCallUpdate("c1"), ToolCallUpdate("c2")}, "e2"},
      {"a call, then text: the text", {ToolCallUpdate("c1"), TextChunk("done")}, "e2"},
      {"a thought alone: none", {R"({"sessionUpdate":"agent_thought_chunk","content":{"text":"t"}})"}, std::nullopt},
  };
  for (const Case& c : cases) {
    GrokLog log;
    for (size_t i = 0; i < c.content.size(); ++i) {
      // The i-th update gets event id e1, e2 and so on with totals of 100, 200 and so on, so an
      // anchor can be named by position and the last total is also the peak.
      log.Events(GrokUpdateLine(c.content[i], TurnMeta("e" + std::to_string(i + 1), "p1", 100 * (i + 1))));
    }
    auto events = log.Events(TurnCompleted("p1", R"({"grok-4":{"inputTokens":50,"outputTokens":5}})"));
    ASSERT_EQ(events.size(), 1u) << c.name;
    const CodexUsageBackfilledEvent& usage = Backfill(events[0]);
    EXPECT_EQ(events[0].event_type, "CodexUsageBackfilled");
    // The model is part of the id, so several models reported on one line get different ids.
    EXPECT_EQ(events[0].event_id, TranscriptIds::GrokUsage("done-p1", "grok-4"));
    if (c.anchor) {
      ASSERT_EQ(usage.targets.size(), 1u) << c.name;
      EXPECT_EQ(usage.targets[0].event_id, TranscriptIds::Grok(*c.anchor).ToString()) << c.name;
    } else {
      EXPECT_TRUE(usage.targets.empty()) << c.name;
    }
    // Three updates give 300. The lone thought still gives 100: a turn without an anchor keeps its
    // peak.
    EXPECT_EQ(usage.occupancy_tokens, 100 * static_cast<int64_t>(c.content.size())) << c.name;
  }
}

TEST(GrokTranscriptEventsTest, UsagePerModelTheTopModelAndOtherTurns) {
  GrokLog log;
  log.Events(GrokUpdateLine(TextChunk("a"), TurnMeta("e1", "p1", 900)));
  // A plan line yields no event, yet it belongs to the turn. Its lower total of 400 must not
  // replace the 900 before it.
  log.Events(GrokUpdateLine(R"({"sessionUpdate":"plan"})", TurnMeta("e2", "p1", 400)));
  auto events = log.Events(TurnCompleted(
      "p1", R"({"small":{"inputTokens":100,"outputTokens":1},"big":{"inputTokens":300,"cachedReadTokens":80,)"
            R"("outputTokens":7,"reasoningTokens":3},"odd":{"inputTokens":50,"cachedReadTokens":80},)"
            R"("zero":{"inputTokens":0},"":{"inputTokens":9},"bad":7})"));
  // Of six entries three remain, in the order written. The one with only a zero count, the one
  // with an empty name and the one that is no object are dropped.
  ASSERT_EQ(events.size(), 3u);
  const auto& small = Backfill(events[0]);
  const auto& big = Backfill(events[1]);
  const auto& odd = Backfill(events[2]);
  EXPECT_EQ(small.model, "small");
  // Occupancy belongs to the turn, not to a model, so it goes only to the model with the most
  // input, here "big" with 300; the others report 0.
  EXPECT_EQ(small.occupancy_tokens, 0);
  EXPECT_FALSE(small.reasoning_tokens);
  EXPECT_EQ(big.model, "big");
  EXPECT_EQ(big.occupancy_tokens, 900);  // the turn's peak, not its last total
  // Cached tokens are part of the reported input and are taken out: 300 - 80 = 220.
  EXPECT_EQ(big.input_tokens, 220);
  EXPECT_EQ(big.cache_read_tokens, 80);
  EXPECT_EQ(big.output_tokens, 7);
  EXPECT_EQ(big.reasoning_tokens, 3);
  // 50 - 80 would be negative, so the input stops at 0 while the cached count stays as reported.
  EXPECT_EQ(odd.input_tokens, 0);
  EXPECT_EQ(odd.cache_read_tokens, 80);

  // Equal input: the first model wins. A turn that is not the stored one:
  // no targets and no occupancy.
  events = log.Events(TurnCompleted("p1", R"({"a":{"inputTokens":10},"b":{"inputTokens":10}})"));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Backfill(events[0]).occupancy_tokens, 900);
  EXPECT_EQ(Backfill(events[1]).occupancy_tokens, 0);
  events = log.Events(TurnCompleted("p0", R"({"a":{"inputTokens":10}})"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Backfill(events[0]).occupancy_tokens, 0);
  EXPECT_TRUE(Backfill(events[0]).targets.empty());

  // A new prompt id resets the anchor and the peak, whatever the line's
  // method.
  log.Events(GrokUpdateLine(R"({"sessionUpdate":"other"})", TurnMeta("e9", "p2", 5), "session/unknown"));
  EXPECT_EQ(log.context().prompt_id, "p2");
  EXPECT_FALSE(log.context().anchor);
  // The peak restarts from the total on this very line, so it is 5 and not the 900 of the turn
  // before.
  EXPECT_EQ(log.context().peak_total_tokens, 5);

  // A count of the wrong kind counts as absent.
  events = log.Events(TurnCompleted("p2", R"({"m":{"inputTokens":"9","outputTokens":2,"reasoningTokens":"x"}})"));
  // The text "9" is not read as a number, but the output count of 2 still earns the model an
  // event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Backfill(events[0]).input_tokens, 0);
  EXPECT_EQ(Backfill(events[0]).output_tokens, 2);
  EXPECT_FALSE(Backfill(events[0]).reasoning_tokens);

  // A subagent's log records no usage.
  GrokLog child("child-agent");
  child.Events(GrokUpdateLine(TextChunk("a"), TurnMeta("e1", "p1", 10)));
  EXPECT_TRUE(child.Events(TurnCompleted("p1", R"({"m":{"inputTokens":10}})")).empty());
}

TEST(GrokTranscriptEventsTest, ToolKindsAndTheAnchorsText) {
  EXPECT_EQ(GrokToolKinds::Of(std::string_view("list")), "read");
  EXPECT_EQ(GrokToolKinds::Of(std::string_view("write")), "edit");
  EXPECT_EQ(GrokToolKinds::Of(std::string_view("execute")), "execute");
  EXPECT_EQ(GrokToolKinds::Of(std::string_view("bogus")), "other");
  // Blank text counts as no kind given, unlike an unknown word, which becomes "other".
  EXPECT_EQ(GrokToolKinds::Of(std::string_view(" ")), std::nullopt);
  EXPECT_EQ(GrokToolKinds::Of(std::nullopt), std::nullopt);
  const GrokTurnAnchor anchor{TranscriptIds::Grok("x"), "AssistantTextGenerated"};
  EXPECT_EQ(anchor.ToString(),
            "GrokTurnAnchor { EventId = " + anchor.event_id.ToString() + ", EventType = AssistantTextGenerated }");
}

TEST(GrokTranscriptEventsTest, RegistersForTheGrokKey) {
  GrokTranscripts::Register();
  // Compares addresses: the registry must hand out the shared instance, not a copy.
  EXPECT_EQ(TranscriptProjection::For("grok"), &GrokTranscriptEvents::Instance());
  // The registration outlives this test within the process, so the key is set back to null for the
  // tests that run after it.
  TranscriptProjection::Register("grok", nullptr);
}

}  // namespace
}  // namespace drav
