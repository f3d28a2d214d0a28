// The "kiro" projector over records written as Kiro writes them (and the
// recorder's usage lines): rejections, prompt times and Kiro Crew
// envelopes, assistant events dated a tick apart with the turn's usage on
// the first, tool results, and the ids of each kind.

#include "transcripts/kiro/kiro_transcript_events.h"

#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/tolvane/agent/v2/events.pb.h"
#include "schema/tolvane/agent/v2/usage.pb.h"
#include "schema/tolvane/agent/v2/value_types.pb.h"
#include "tests/transcripts/canonical_event_payload.h"
#include "transcripts/kiro/kiro_crew_prompt_envelope.h"
#include "transcripts/kiro/kiro_record_text.h"
#include "transcripts/transcript_ids.h"

namespace drav {
namespace {

using testing_support::PayloadOf;

// Holds one context for all the lines given to it, so what an earlier record leaves behind, above
// all the last prompt's time, reaches the later ones. A test makes its own object to start
// undated.
class KiroLines {
 public:
  // Each context is for session "s1"; the agent, when given, shows up only in the ids that a test
  // expects.
  explicit KiroLines(std::optional<std::string> agent = std::nullopt)
      : context_(KiroTranscriptEvents::Instance().CreateContext("s1", agent)) {}
  std::shared_ptr<const ProjectionResult> Project(std::string_view line) {
    // The line number 9 and the time {5, 0} are the same for each line, so a difference in dates
    // between events comes from the records and the context.
    return KiroTranscriptEvents::Instance().Project(line, 9, json::DateTimeOffset{5, 0}, *context_);
  }

 private:
  std::unique_ptr<TranscriptContext> context_;
};

// Both arguments are pasted into the JSON unescaped. A caller's raw string therefore writes a
// newline as the JSON escape \n, and a meta argument has to bring its own trailing comma, since
// message_id follows it directly. The default timestamp, 0, dates the prompt at the Unix epoch.
std::string KiroPrompt(std::string_view text, std::string_view meta = R"("meta":{"timestamp":0},)") {
  return R"({"kind":"Prompt","data":{)" + std::string(meta) +
         R"("message_id":"p1","content":[{"kind":"text","data":")" + std::string(text) + R"("}]}})";
}

// What a prompt timestamp of 0 seconds has to become, and the base from which the assistant
// events' ticks are counted.
const json::DateTimeOffset kKiroEpoch{json::DateTimeOffset::kUnixEpochTicks, 0};

TEST(KiroTranscriptEventsTest, RejectsLinesThatAreNoObjectAndPromptsOutOfRange) {
  KiroLines lines;
  // The two timestamps lie one second outside the years 1 to 9999: 253402300800 is the start of
  // year 10000, and -62135596801 is the second before 0001-01-01T00:00:00Z.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" ", "empty line"},
      {"[]", "not a JSON object"},
      {"{", "not JSON: "},
      {KiroPrompt("x", R"("meta":{"timestamp":253402300800},)"), "prompt timestamp out of range"},
      {KiroPrompt("x", R"("meta":{"timestamp":-62135596801},)"), "prompt timestamp out of range"}};
  for (const auto& [line, reason] : cases) {
    auto result = lines.Project(line);
    ASSERT_TRUE(result->rejected()) << line;
    // Compared as a prefix, because the parser's own words follow "not JSON: ".
    EXPECT_TRUE(result->rejected()->starts_with(reason)) << *result->rejected();
  }
  // Objects that hold nothing to project are not rejected: a missing data or kind, a kind that is
  // not known, and a prompt whose only text is empty each give an accepted result with no events.
  for (const std::string line : {R"({"kind":"Prompt"})", R"({"data":{}})", R"({"kind":"Other","data":{}})",
                                 R"({"kind":"Prompt","data":{"content":[{"kind":"text","data":""}]}})"}) {
    auto result = lines.Project(line);
    EXPECT_FALSE(result->rejected()) << line;
    EXPECT_TRUE(result->events().empty()) << line;
  }
}

TEST(KiroTranscriptEventsTest, LaterRecordsAreDatedAtTheLastPromptATickApart) {
  KiroLines lines;
  // Before any dated prompt: the zero time and no record time.
  const auto early =
      lines.Project(R"({"kind":"ToolResults","data":{"content":[{"kind":"toolResult","data":{"toolUseId":"c0"}}]}})");
  ASSERT_EQ(early->events().size(), 1u);
  // The {5, 0} handed to Project does not stand in for the missing prompt time.
  EXPECT_EQ(early->events()[0].timestamp, json::DateTimeOffset{});
  EXPECT_FALSE(early->events()[0].record_timestamp);

  const auto prompt = lines.Project(KiroPrompt("hello"));
  ASSERT_EQ(prompt->events().size(), 1u);
  EXPECT_EQ(prompt->events()[0].timestamp, kKiroEpoch);
  // Seconds become a written time with seven fraction digits, one digit per tick of 100 ns, and an
  // explicit offset.
  EXPECT_EQ(prompt->events()[0].record_timestamp, "1970-01-01T00:00:00.0000000+00:00");
  EXPECT_EQ(prompt->events()[0].event_id, TranscriptIds::KiroRecord("s1", "p1", "user"));
  // A rejected prompt must leave the context alone: the assistant events below are still dated
  // from the prompt at 0.
  EXPECT_TRUE(lines.Project(KiroPrompt("x", R"("meta":{"timestamp":253402300800},)"))->rejected());

  // Four blocks give three events, since the image gives none. The last text is the fourth block
  // yet its id ends in "text:2", so the image takes no number while the tool call does.
  const auto assistant = lines.Project(
      R"({"kind":"AssistantMessage","data":{"message_id":"m1","content":[{"kind":"text","data":"a"},)"
      R"({"kind":"toolUse","data":{"toolUseId":"c1","name":"fs_read","input":{"path":"/a"}}},{"kind":"image"},)"
      R"({"kind":"text","data":"b"}],"_drav_usage":{"credits":1.5,"input_token_count":3,"output_token_count":0,"model":"k"}}})");
  const auto& events = assistant->events();
  ASSERT_EQ(events.size(), 3u);
  const std::vector<std::string> suffixes = {"text:0", "tool:c1", "text:2"};
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].event_id, TranscriptIds::KiroRecord("s1", "m1", suffixes[i])) << i;
    // The ticks run 0, 1, 2 from the prompt's time, which keeps the blocks of one message in order
    // when events are sorted by time. The record time does not move with them.
    EXPECT_EQ(events[i].timestamp.utc_ticks, kKiroEpoch.utc_ticks + static_cast<int64_t>(i)) << i;
    EXPECT_EQ(events[i].record_timestamp, "1970-01-01T00:00:00.0000000+00:00");
    // Usage belongs to the whole turn; on more than one event, a sum over the events would count
    // the same tokens again.
    EXPECT_EQ(events[i].usage != nullptr, i == 0) << i;
  }
  // 3 input tokens plus 0 output tokens.
  EXPECT_EQ(events[0].usage->total_tokens(), 3);
  EXPECT_EQ(events[0].usage->model(), "k");
  const auto& extension = PayloadOf<schema::AssistantTextGenerated>(events[0]).extensions().at("kiro").fields();
  EXPECT_EQ(extension.at("credits").number_value(), 1.5);
  // The usage line has no context percentage. The key is still there and holds an explicit null,
  // so a reader can look it up without testing for it first.
  EXPECT_TRUE(extension.at("context_usage_percentage").has_null_value());
  // The credits, like the token counts, go on the first event alone.
  EXPECT_EQ(PayloadOf<schema::AssistantToolCallsGenerated>(events[1]).extensions().count("kiro"), 0u);
  EXPECT_EQ(PayloadOf<schema::AssistantToolCallsGenerated>(events[1]).tool_calls(0).tool_kind(), "read");
}

TEST(KiroTranscriptEventsTest, ToolResultsShareTheirTimeAndCarryTheirStatus) {
  KiroLines lines;
  // Gives the context its time; the results carry none of their own.
  lines.Project(KiroPrompt("go"));
  const auto results = lines.Project(
      R"({"kind":"ToolResults","data":{"content":[{"kind":"toolResult","data":{"toolUseId":"c1","status":"error",)"
      R"("content":[{"kind":"text","data":"no"},{"kind":"text","data":"file"}]}},)"
      R"({"kind":"toolResult","data":{"toolUseId":"c2","status":"ok"}},{"kind":"toolResult","data":{"toolUseId":""}}]}})");
  const auto& events = results->events();
  // The third result has an empty toolUseId and gives no event, as nothing could link it to a
  // call.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event_id, TranscriptIds::KiroRecord("s1", "c1", "result"));
  // Unlike the blocks of an assistant message, results are not set a tick apart.
  EXPECT_EQ(events[0].timestamp, events[1].timestamp);
  const auto& failed = PayloadOf<schema::ToolResultReceived>(events[0]);
  // The text blocks of one result are joined by a newline.
  EXPECT_EQ(failed.result(), "no\nfile");
  EXPECT_FALSE(failed.extensions().at("kiro").fields().at("success").bool_value());
  // The record names the call only by its id, so the tool's name is an explicit null.
  EXPECT_TRUE(failed.extensions().at("kiro").fields().at("tool_name").has_null_value());
  // A status of "ok" gives null and not true: a reader must not take a null for a failure.
  EXPECT_TRUE(
      PayloadOf<schema::ToolResultReceived>(events[1]).extensions().at("kiro").fields().at("success").has_null_value());
  // A result without content leaves the field unset, which is not the same as an empty text.
  EXPECT_FALSE(PayloadOf<schema::ToolResultReceived>(events[1]).has_result());
}

TEST(KiroTranscriptEventsTest, UsageBackfillsAndRecordsWithoutAMessageIdTakeTheirOwnIds) {
  // With an agent, the id's session part is "s1:a1" and not "s1".
  KiroLines lines("a1");
  const std::string backfill =
      R"({"kind":"KiroUsageBackfilled","data":{"message_id":"m1","credits":0.8,"context_usage_percentage":12.5}})";
  const auto usage = lines.Project(backfill);
  ASSERT_EQ(usage->events().size(), 1u);
  EXPECT_EQ(usage->events()[0].event_id, TranscriptIds::KiroUsage("s1:a1", "m1"));
  // The backfill has a payload type of its own; std::get throws if the event holds another one.
  EXPECT_EQ(std::get<KiroUsageBackfill>(usage->events()[0].payload),
            (KiroUsageBackfill{.credits = 0.8, .context_usage_percentage = 12.5}));
  const std::string anonymous = R"({"kind":"AssistantMessage","data":{"content":[{"kind":"text","data":"x"}]}})";
  const auto assistant = lines.Project(anonymous);
  ASSERT_EQ(assistant->events().size(), 1u);
  // Without a message id the event id is made from the line's whole text and the block's suffix,
  // so reading the same line again gives the same id.
  EXPECT_EQ(assistant->events()[0].event_id, TranscriptIds::KiroFallback(anonymous, "text:0"));
  EXPECT_EQ(KiroToolKinds::Of("web_search"), "fetch");
  // Tool names are matched with their case: "fs_read" is "read" in the test above, "Fs_read" is
  // not known.
  EXPECT_EQ(KiroToolKinds::Of("Fs_read"), "other");
}

TEST(KiroTranscriptEventsTest, AKiroCrewEnvelopeGivesTheRequestAlone) {
  const std::string marker = "[CURRENT USER REQUEST -- respond to this]\n";
  // The request marker alone does not make an envelope. The text has to open with the runtime
  // line, or with an agent system prompt that a runtime line follows; the third and fifth cases
  // lack that and come back whole. The fourth is an envelope whose request is blank, and Unwrap
  // returns it whole too, so a caller has to tell that case apart itself.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[RUNTIME] KiroCrew 1.2\n" + marker + "fix the build", "fix the build"},
      {"[AGENT SYSTEM PROMPT]\nbe brief\n[RUNTIME] KiroCrew 1.2\n" + marker + "add tests", "add tests"},
      {"[AGENT SYSTEM PROMPT]\nbe brief\n" + marker + "add tests",
       "[AGENT SYSTEM PROMPT]\nbe brief\n" + marker + "add tests"},
      {"[RUNTIME] KiroCrew 1.2\n" + marker + " \n\n", "[RUNTIME] KiroCrew 1.2\n" + marker + " \n\n"},
      {"hello " + marker + "x", "hello " + marker + "x"}};
  for (const auto& [text, request] : cases) EXPECT_EQ(KiroCrewPromptEnvelope::Unwrap(text), request) << text;
  KiroLines lines;
  // The \n here are JSON escapes: the envelope is only recognised once the line has been parsed.
  const auto prompt =
      lines.Project(KiroPrompt(R"([RUNTIME] KiroCrew 1.2\n[CURRENT USER REQUEST -- respond to this]\nship it)"));
  ASSERT_EQ(prompt->events().size(), 1u);
  EXPECT_EQ(PayloadOf<schema::UserMessageReceived>(prompt->events()[0]).content(), "ship it");
}

// An envelope that asks nothing is no text of the person's: neither the
// projection's first user message nor the recorder's title takes it whole.
TEST(KiroTranscriptEventsTest, AKiroCrewEnvelopeWithAnEmptyRequestIsNoUserText) {
  const std::string marker = R"([CURRENT USER REQUEST -- respond to this]\n)";
  // No request at all, one of nothing but blanks, and one behind a system prompt. Unwrap alone
  // would hand such a text back whole, so these checks hold the projector and KiroRecordText to
  // dropping it.
  for (const std::string& envelope :
       {R"([RUNTIME] KiroCrew 1.2\n)" + marker, R"([RUNTIME] KiroCrew 1.2\n)" + marker + R"( \n\t\n)",
        R"([AGENT SYSTEM PROMPT]\nbe brief\n[RUNTIME] KiroCrew 1.2\n)" + marker}) {
    KiroLines lines;
    const std::string line = KiroPrompt(envelope);
    EXPECT_TRUE(lines.Project(line)->events().empty()) << line;
    auto document = JsonDocument::Parse(line);
    ASSERT_TRUE(document) << line;
    // The answer is no value, not an empty string.
    EXPECT_EQ(KiroRecordText::User(document->Root()), std::nullopt) << line;
  }
  // A request after the envelope is still the person's alone.
  auto asked = JsonDocument::Parse(KiroPrompt(R"([RUNTIME] KiroCrew 1.2\n)" + marker + "ship it"));
  ASSERT_TRUE(asked);
  EXPECT_EQ(KiroRecordText::User(asked->Root()), "ship it");
}

}  // namespace
}  // namespace drav
