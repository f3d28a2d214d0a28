/*
 * Projects single lines, given as JSON text, and checks the events that come out. A message gives
 * its text and then its usable tool calls, a reasoning line gives one thought, and an effect gives
 * a call and, once it has ended, a result. Ids follow one scheme: the first event of an effect, or
 * a message's text, takes the entry's own id, further events take sibling ids made from it, and a
 * line without an id is identified by its number and text. A fresh context for each line means
 * that no case depends on another.
 */
#include "transcripts/mistral_vibe/mistral_vibe_transcript_events.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "schema/tolvane/agent/v2/events.pb.h"
#include "schema/tolvane/agent/v2/value_types.pb.h"
#include "tests/support/quiet_line_expectations.h"
#include "tests/transcripts/canonical_event_payload.h"
#include "transcripts/transcript_ids.h"
#include "transcripts/transcript_projection.h"

namespace drav {
namespace {

using testing_support::ArgumentsStruct;
using testing_support::PayloadOf;

// The 77 ticks set this time apart from the epoch and from any whole millisecond, so an event that
// carries it can only have taken the fallback.
const json::DateTimeOffset kVibeFallback{json::DateTimeOffset::kUnixEpochTicks + 77, 0};

// The number matters only for a line without an id, whose event id is made from it.
std::shared_ptr<const ProjectionResult> VibeProject(const std::string& line, int32_t number = 3) {
  const auto& projector = MistralVibeTranscriptEvents::Instance();
  auto context = projector.CreateContext("s", std::nullopt);
  return projector.Project(line, number, kVibeFallback, *context);
}

// Field order in a Struct's map is not fixed, so comparing the printed text only works here
// because the expected values have at most one field.
std::string VibeStructText(const google::protobuf::Struct& value) {
  std::string text;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(value, &text).ok());
  return text;
}

TEST(MistralVibeTranscriptEventsTest, LinesThatGiveNothingAndRejections) {
  struct Case {
    std::string line;
    std::optional<std::string> rejected;
  };
  // A case without a reason is a line that is accepted and gives nothing: types that are not shown
  // even with a user role and text, an empty user message, a system role, a tool message that
  // names no call, an effect without detail, and one with neither a tool name nor a title.
  const std::vector<Case> cases = {
      {"", "empty line"},
      {"\"x\"", "not a JSON object"},
      {"{", "not JSON: "},
      {R"({"type":"notice","role":"user","content":"hi"})", std::nullopt},
      {R"({"type":"checkpoint","role":"user","content":"hi"})", std::nullopt},
      {R"({"role":"user","content":""})", std::nullopt},
      {R"({"role":"system","content":"hi"})", std::nullopt},
      {R"({"role":"tool","content":"out"})", std::nullopt},
      {R"({"type":"effect","title":"bash"})", std::nullopt},
      {R"({"type":"effect","detail":{}})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto result = VibeProject(c.line);
    testing_support::ExpectNoEventsOf(*result, c.line, c.rejected);
  }
  // A name that ends in a dot is kept whole: the effect is a call.
  EXPECT_EQ(VibeProject(R"({"type":"effect","detail":{"toolName":"srv."}})")->events().size(), 1u);
}

TEST(MistralVibeTranscriptEventsTest, LinesAreTimedByCreatedAtThenTimestampThenTheFallback) {
  struct Case {
    std::string members;
    // The time as the record wrote it, or as formatted from milliseconds; none when the record has
    // no usable member.
    std::optional<std::string> raw;
    int64_t unix_ticks;  // ignored when the fallback is expected
    bool fallback;
  };
  // A numeric createdAt counts milliseconds and loses its fraction: 1700000000123.9 becomes
  // 1700000000123, times 10000 is 17000000001230000 ticks. The value one millisecond past year
  // 9999 is passed over for the timestamp. A createdAt text wins over the timestamp, and its
  // +01:00 makes it 36000000000 ticks earlier than the same clock time in UTC.
  const std::vector<Case> cases = {
      {R"("createdAt":1700000000123.9)", "2023-11-14T22:13:20.1230000+00:00", 17'000'000'001'230'000, false},
      {R"("createdAt":-62135596800000)", "0001-01-01T00:00:00.0000000+00:00", -621'355'968'000'000'000, false},
      {R"("createdAt":253402300800000,"timestamp":"2024-01-02T03:04:05Z")", "2024-01-02T03:04:05Z",
       17'041'646'450'000'000, false},
      {R"("createdAt":"2024-01-02T03:04:05+01:00","timestamp":"2020-01-01T00:00:00Z")", "2024-01-02T03:04:05+01:00",
       17'041'610'450'000'000, false},
      {R"("timestamp":"yesterday")", "yesterday", 0, true},
      {R"("createdAt":true)", std::nullopt, 0, true},
  };
  for (const Case& c : cases) {
    auto result = VibeProject(R"({"role":"user","content":"hi",)" + c.members + "}");
    ASSERT_EQ(result->events().size(), 1u) << c.members;
    const CanonicalEvent& event = result->events()[0];
    // Checked apart from the time used: "yesterday" cannot be read as a time and the event takes
    // the fallback, yet the text is still reported as written.
    EXPECT_EQ(event.record_timestamp, c.raw) << c.members;
    if (c.fallback) {
      EXPECT_EQ(event.timestamp, kVibeFallback) << c.members;
    } else {
      // utc_ticks does not start at the Unix epoch, so the epoch's ticks are taken off first.
      EXPECT_EQ(event.timestamp.utc_ticks - json::DateTimeOffset::kUnixEpochTicks, c.unix_ticks) << c.members;
    }
  }
}

TEST(MistralVibeTranscriptEventsTest, MessagesGiveTextThenOneEventPerUsableCall) {
  // No id: the numbered-line id.
  const std::string legacy = R"({"role":"user","content":"fix it"})";
  // The number given here must be the one used for the expected id below, as it is part of it.
  auto events = VibeProject(legacy, 9)->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_id, TranscriptIds::NumberedLine(9, legacy));
  EXPECT_EQ(PayloadOf<schema::UserMessageReceived>(events[0]).content(), "fix it");

  events = VibeProject(R"({"id":"e1","type":"message","role":"assistant","content":"","tool_calls":[)"
                       R"({"id":"c1","function":{"name":"srv.tools.read_file","arguments":"{\"path\":\"a\"}"}},)"
                       R"({"function":{"name":"bash","arguments":"{}"}},)"
                       R"({"id":"c3","name":"grep","arguments":"not json"},)"
                       R"({"id":"c4","name":"Bash","arguments":"[1]"},)"
                       R"({"id":"c5","name":"edit","function":{"arguments":{"x":1}}},)"
                       R"({"id":"c6","function":{"name":""}}]})")
               ->events();
  // Six calls give four events: the second has no id and the last has an empty name. The empty
  // content gives no text event.
  ASSERT_EQ(events.size(), 4u);
  const json::Guid entry = TranscriptIds::VibeEntry("e1");
  struct Expected {
    std::string id, name, kind, arguments;
  };
  // Arguments that parse to an object are used as they are; other text, "not json" or the array
  // "[1]", is kept whole under an "arguments" key. The kind goes by the last part of a dotted name
  // and by exact case, so "Bash" is "other". The fifth call has its name outside the function
  // member, and that name is found too.
  const std::vector<Expected> expected = {{"c1", "read_file", "read", R"({"path":"a"})"},
                                          {"c3", "grep", "search", R"({"arguments":"not json"})"},
                                          {"c4", "Bash", "other", R"({"arguments":"[1]"})"},
                                          {"c5", "edit", "edit", "{}"}};
  for (size_t i = 0; i < expected.size(); ++i) {
    // The sibling id is made from the call's own id and not its position, so the dropped calls do
    // not shift it.
    EXPECT_EQ(events[i].event_id, TranscriptIds::Sibling(entry, "tool:" + expected[i].id));
    const auto& call = PayloadOf<schema::AssistantToolCallsGenerated>(events[i]).tool_calls(0);
    EXPECT_EQ(call.call_id(), expected[i].id);
    EXPECT_EQ(call.tool_name(), expected[i].name);
    EXPECT_EQ(call.tool_kind(), expected[i].kind);
    EXPECT_EQ(VibeStructText(ArgumentsStruct(call)), expected[i].arguments);
  }

  // The text first, from blocks; a tool message's result may be empty.
  events =
      VibeProject(
          R"({"id":"e2","role":"assistant","content":[{"type":"output_text","text":"a"},{"type":"output_text","text":"b"}],"tool_calls":[{"id":"k","name":"ls"}]})")
          ->events();
  // Text blocks are joined by a newline into one event, which comes before the call and takes the
  // entry's own id.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(PayloadOf<schema::AssistantTextGenerated>(events[0]).content(), "a\nb");
  EXPECT_EQ(events[0].event_id, TranscriptIds::VibeEntry("e2"));
  events = VibeProject(R"({"id":"e3","role":"tool","call_id":"k","text":""})")->events();
  // An empty tool result is kept, unlike an empty user message: it still tells that the call has
  // ended.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(PayloadOf<schema::ToolResultReceived>(events[0]).call_id(), "k");
  EXPECT_EQ(PayloadOf<schema::ToolResultReceived>(events[0]).result(), "");
}

TEST(MistralVibeTranscriptEventsTest, ReasoningIsAlwaysOneThoughtWithItsEncryptionFlag) {
  // The flag says that there is a thought but no readable text. An encrypted_content member counts
  // even when empty, "encrypted" counts only as a true boolean and not as the text "yes", and
  // readable content turns the flag off whatever the other members say.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"("content":"","encrypted_content":"")", true},
      {R"("content":"","encrypted":true)", true},
      {R"("content":"","encrypted":"yes")", false},
      {R"("content":"plain","encrypted_content":"x","encrypted":true)", false},
      {R"("text":"")", false},
  };
  for (const auto& [members, encrypted] : cases) {
    auto events = VibeProject(R"({"type":"reasoning",)" + members + "}")->events();
    // A thought with no text at all is still an event.
    ASSERT_EQ(events.size(), 1u) << members;
    const auto& thought = PayloadOf<schema::AssistantThinkingGenerated>(events[0]);
    // The field is set even when false, so a reader can tell false from not stated.
    ASSERT_TRUE(thought.has_encrypted());
    EXPECT_EQ(thought.encrypted(), encrypted) << members;
  }
}

TEST(MistralVibeTranscriptEventsTest, AnEffectIsACallAndItsResult) {
  auto events =
      VibeProject(
          R"({"id":"fx","type":"effect","detail":{"toolName":"bash","kind":"shell","input":{"command":"ls"},"childSessionId":"child-AB12"},"state":{"status":"completed","outputText":"a.txt"}})")
          ->events();
  ASSERT_EQ(events.size(), 2u);
  const auto& calls = PayloadOf<schema::AssistantToolCallsGenerated>(events[0]);
  EXPECT_EQ(events[0].event_id, TranscriptIds::VibeEntry("fx"));
  // The entry's id does double duty as the call id, since an effect has no other.
  EXPECT_EQ(calls.tool_calls(0).call_id(), "fx");
  EXPECT_EQ(calls.tool_calls(0).tool_kind(), "execute");
  EXPECT_EQ(VibeStructText(ArgumentsStruct(calls.tool_calls(0))), R"({"command":"ls"})");
  // "child-AB12" loses its prefix and is put in lower case.
  EXPECT_EQ(calls.extensions().at("mistral_vibe").fields().at("agent_id").string_value(), "ab12");
  EXPECT_EQ(events[1].event_id, TranscriptIds::Sibling(TranscriptIds::VibeEntry("fx"), "result"));
  EXPECT_EQ(PayloadOf<schema::ToolResultReceived>(events[1]).result(), "a.txt");
  EXPECT_EQ(PayloadOf<schema::ToolResultReceived>(events[1]).call_id(), "fx");

  // Without an id, both events carry the numbered-line id as the call id.
  const std::string bare = R"({"type":"effect","title":"mcp.web_search","detail":{},"state":{"status":"skipped"}})";
  events = VibeProject(bare, 4)->events();
  ASSERT_EQ(events.size(), 2u);
  const std::string hyphenated = TranscriptIds::NumberedLine(4, bare).ToString();
  EXPECT_EQ(PayloadOf<schema::AssistantToolCallsGenerated>(events[0]).tool_calls(0).call_id(), hyphenated);
  EXPECT_EQ(PayloadOf<schema::AssistantToolCallsGenerated>(events[0]).tool_calls(0).tool_kind(), "fetch");
  // The result must carry the same made-up id as the call, or the two could not be matched.
  EXPECT_EQ(PayloadOf<schema::ToolResultReceived>(events[1]).call_id(), hyphenated);

  struct Case {
    std::string state;
    std::optional<std::string> result;  // none: no result event
  };
  // A running effect, or one without a status, gives the call alone. A failure puts its message
  // before any output; a cancelled one gives its reason, even when empty, and not its output. For
  // a completed one, text in "content" comes before structured content, where stdout and a stderr
  // that is not empty are joined by a newline. Output of no known shape is kept as its JSON text,
  // with its spacing, and a missing or null output is an empty result.
  const std::vector<Case> cases = {
      {R"({"status":"running","outputText":"x"})", std::nullopt},
      {R"({"outputText":"x"})", std::nullopt},
      {R"({"status":"failed","error":{"message":"boom"},"outputText":"partial"})", "boom\npartial"},
      {R"({"status":"failed","outputText":""})", ""},
      {R"({"status":"cancelled","reason":"","outputText":"x"})", ""},
      {R"({"status":"skipped","outputText":"x"})", "x"},
      {R"({"status":"completed"})", ""},
      {R"({"status":"completed","output":null})", ""},
      {R"({"status":"completed","output":[1, 2]})", "[1, 2]"},
      {R"({"status":"completed","output":{"structured_content":{"stdout":"out","stderr":""}}})", "out"},
      {R"({"status":"completed","output":{"structured_content":{"stdout":"out","stderr":"err"}}})", "out\nerr"},
      {R"({"status":"completed","output":{"structured_content":{"content":"c"}}})", "c"},
      {R"({"status":"completed","output":{"structured_content":{ "n": 1 }}})", R"({ "n": 1 })"},
      {R"({"status":"completed","output":{"content":[{"type":"text","text":"t"}],"structured_content":{"stdout":"o"}}})",
       "t"},
      {R"({"status":"completed","output":{ "other": true }})", R"({ "other": true })"},
  };
  for (const Case& c : cases) {
    events =
        VibeProject(R"({"id":"f","type":"effect","detail":{"toolName":"bash"},"state":)" + c.state + "}")->events();
    // An empty expected text still asks for a second event; only a missing one means no result.
    ASSERT_EQ(events.size(), c.result ? 2u : 1u) << c.state;
    if (c.result) EXPECT_EQ(PayloadOf<schema::ToolResultReceived>(events[1]).result(), *c.result) << c.state;
  }
}

TEST(MistralVibeTranscriptEventsTest, ToolKindsAndChildAgentIds) {
  // The effect's own kind is tried first and by exact case. "Shell" is not known, so the name "rm"
  // decides and gives "delete"; without a kind the name decides alone.
  const std::vector<std::pair<std::pair<std::optional<std::string_view>, std::string_view>, std::string_view>> kinds = {
      {{"shell", "x"}, "execute"},
      {{"file_read", "x"}, "read"},
      {{"file_write", "x"}, "edit"},
      {{"file_search", "x"}, "search"},
      {{"web_search", "x"}, "fetch"},
      {{"Shell", "rm"}, "delete"},
      {{std::nullopt, "mv"}, "move"},
      {{std::nullopt, "search_replace"}, "edit"},
      {{std::nullopt, "web_search"}, "fetch"},
      {{std::nullopt, "Bash"}, "other"}};
  for (const auto& [input, kind] : kinds) {
    EXPECT_EQ(MistralVibeToolKinds::Of(input.first, input.second), kind) << input.second;
  }
  // The prefix has to be "child-" in lower case with something after it. An underscore, a slash or
  // a dot in the rest refuses the whole id, where cutting it short would name another agent.
  const std::vector<std::pair<std::optional<std::string_view>, std::optional<std::string>>> ids = {
      {"child-AB12cd", "ab12cd"}, {"child-", std::nullopt},      {"child-a_b", std::nullopt},
      {"Child-ab", std::nullopt}, {"child-ab/..", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& [child, agent] : ids) EXPECT_EQ(MistralVibeExtension::AgentIdOf(child), agent);
}

TEST(MistralVibeTranscriptEventsTest, RegistersForTheMistralVibeKey) {
  MistralVibeTranscripts::Register();
  // The key is found whatever its case: the lookup uses capitals, the line below does not.
  EXPECT_EQ(TranscriptProjection::For("Mistral-Vibe"), &MistralVibeTranscriptEvents::Instance());
  // Puts null in the key's place, so that the registration does not reach tests that run later in
  // the same process.
  TranscriptProjection::Register("mistral-vibe", nullptr);
}

}  // namespace
}  // namespace drav
