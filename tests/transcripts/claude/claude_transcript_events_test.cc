/*
 * Feeds Claude transcript lines to ClaudeTranscriptEvents and checks the canonical events that
 * come out: ids, payloads, usage, attachments, extension facts and reasons for rejection.
 * Projection has memory, since the context held by Transcript carries the pending prompt, the last
 * usage object and the parent links from line to line; order therefore matters within one
 * Transcript, and a new one starts afresh. User and Assistant build the lines, while FactsOf and
 * SameJson compare JSON by value. The closing tests run a fixture session against a golden dump,
 * the xxhsum program and each of its own prefixes.
 */
#include "transcripts/claude/claude_transcript_events.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "schema/tolvane/agent/v2/events.pb.h"
#include "schema/tolvane/agent/v2/usage.pb.h"
#include "schema/tolvane/agent/v2/value_types.pb.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_run.h"
#include "tests/support/golden_file.h"
#include "tests/transcripts/canonical_event_payload.h"
#include "transcripts/canonical_event_json.h"
#include "transcripts/claude/claude_line_signals.h"
#include "transcripts/transcript_ids.h"
#include "transcripts/transcript_projection.h"

namespace drav {
namespace {

constexpr std::string_view kEventsSession = "5b0d4c1e-7a2f-4e35-9c61-0f8d2a4b6e17";
// Handed to the projection for lines whose timestamp is missing or unreadable. It differs from the
// dates in the built lines, so an assertion shows which of the two was used.
const json::DateTimeOffset kFallback = json::DateTimeOffset::Parse("2026-01-02T03:04:05Z").value();

// For well-formed GUIDs only; it unwraps the parse result without a check.
json::Guid G(std::string_view text) { return json::Guid::Parse(text).value(); }

// One transcript's projection in a fresh context.
class Transcript {
 public:
  Transcript() : context_(ClaudeTranscriptEvents::Instance().CreateContext(std::string(kEventsSession), std::nullopt)) {}
  std::shared_ptr<const ProjectionResult> Project(std::string_view line) {
    // The increment comes first, so the first line is number 1. Rejected and silent lines are
    // counted too, which keeps numbered line ids in step with the position in the file.
    return ClaudeTranscriptEvents::Instance().Project(line, ++line_number_, kFallback, *context_);
  }
  // Hands back a vector of its own, so the events stay usable after the projection result is
  // released.
  std::vector<CanonicalEvent> Events(std::string_view line) { return Project(line)->events(); }

 private:
  std::unique_ptr<TranscriptContext> context_;
  int32_t line_number_ = 0;
};

// A failed write shows up as "?" in the dump, and thus as a golden difference, instead of reading
// a value that is not there.
std::string Text(const Result<std::string>& written) { return written ? *written : "?"; }

using testing_support::ArgumentsStruct;
using testing_support::PayloadOf;

// Whether two JSON texts hold equal values (protobuf prints a Struct's
// members in no fixed order).
bool SameJson(const std::string& a, const std::string& b) {
  // Empty text is no JSON and stands for "no entry". It equals only empty text, which is how
  // EXPECT_FACTS(event, "") checks that no facts were attached.
  if (a.empty() || b.empty()) return a == b;
  auto left = JsonDocument::Parse(a);
  auto right = JsonDocument::Parse(b);
  // Text that does not parse is unequal to everything here, even to the same broken text.
  return left && right && ClaudeTranscriptEvents::JsonEquals(left->Root(), right->Root());
}

// The predicate form prints both JSON texts when they differ.
#define EXPECT_FACTS(event, expected) EXPECT_PRED2(SameJson, FactsOf(event), std::string(expected))

// Gives the event's "claude_code" extension as JSON, or "" both when the payload has no extension
// map and when the map lacks that entry.
std::string FactsOf(const CanonicalEvent& event) {
  ExtensionMap* map = SchemaExtensions::Of(event.payload);
  if (map == nullptr || !map->contains("claude_code")) return "";
  std::string text;
  (void)google::protobuf::util::MessageToJsonString(map->at("claude_code"), &text);
  return text;
}

// The content is raw JSON, so a plain message needs its own quotes: R"("hi")". An empty parent
// leaves the member out altogether instead of writing an empty string.
std::string User(std::string_view uuid, std::string_view parent, std::string_view content,
                 std::string_view extra = "") {
  std::string line = R"({"type":"user",)";
  if (!parent.empty()) line += R"("parentUuid":")" + std::string(parent) + R"(",)";
  line += R"("uuid":")" + std::string(uuid) + R"(","timestamp":"2026-03-01T10:00:00.000Z",)";
  // Goes in as it is, so whatever a caller passes has to be complete members, each followed by a
  // comma.
  line += std::string(extra);
  line += R"("message":{"role":"user","content":)" + std::string(content) + "}}";
  return line;
}

// Works like User, with the content and the usage both given as raw JSON. The default usage adds
// up to 3 + 7 = 10 tokens.
std::string Assistant(std::string_view uuid, std::string_view parent, std::string_view content,
                      std::string_view usage = R"({"input_tokens":3,"output_tokens":7})") {
  std::string line = R"({"type":"assistant",)";
  if (!parent.empty()) line += R"("parentUuid":")" + std::string(parent) + R"(",)";
  line += R"("uuid":")" + std::string(uuid) + R"(","timestamp":"2026-03-01T10:00:01.000Z",)";
  line += R"("message":{"model":"claude-test-1","role":"assistant","content":)" + std::string(content) +
          R"(,"usage":)" + std::string(usage) + "}}";
  return line;
}

// In the lines built here kA serves only as a parent. Two prompts that name it are therefore
// siblings, which the retraction test depends on.
constexpr std::string_view kA = "0a000000-0000-4000-8000-00000000000a";
constexpr std::string_view kP = "1b000000-0000-4000-8000-00000000001b";
constexpr std::string_view kQ = "2c000000-0000-4000-8000-00000000002c";
constexpr std::string_view kR = "3d000000-0000-4000-8000-00000000003d";
constexpr std::string_view kS = "4e000000-0000-4000-8000-00000000004e";
constexpr std::string_view kText = R"([{"type":"text","text":"ok"}])";

// An assistant line whose one tool call's input nests `depth` objects (the
// input itself the first).
std::string ClaudeDeepToolLine(int depth) {
  // Already one level deep, so the loop wraps it depth - 1 times: depth 3 gives
  // {"a":{"a":{"leaf":"x"}}}.
  std::string input = R"({"leaf":"x"})";
  for (int i = 1; i < depth; ++i) input = R"({"a":)" + input + "}";
  return R"({"type":"assistant","uuid":"1b000000-0000-4000-8000-00000000002b","message":{"content":[)"
         R"({"type":"tool_use","id":"toolu_deep","name":"Deep","input":)" + input + "}]}}";
}

TEST(ClaudeProjectionTest, RejectsBadLinesAndKeepsSilentTypesSilent) {
  struct Case {
    std::string line;
    std::optional<std::string> rejected;  // "*" prefix: a prefix test
    size_t events;
  };
  // A bad uuid rejects a line only if the line would otherwise become an event: the user rows are
  // rejected, while progress, summary and turn_duration lines with the same fault stay silent. A
  // GUID in braces and upper case is accepted. Silence means no reason and no events, which
  // differs from a rejection.
  const Case cases[] = {
      {"   \t", "empty line", 0},
      {"[1,2]", "not a JSON object", 0},
      {R"({"type":"user","message":{)", "*not JSON: ", 0},
      {R"({"type":"progress","uuid":"not-a-guid"})", std::nullopt, 0},
      {R"({"type":"user","uuid":"not-a-guid","message":{"content":"hi"}})", "uuid is not a GUID", 0},
      {R"({"type":"user","uuid":7,"message":{"content":"hi"}})", "uuid is not a GUID", 0},
      {R"({"type":"user","uuid":"{1B000000-0000-4000-8000-00000000001B}","message":{"content":"hi"}})",
       std::nullopt, 1},
      {R"({"no":"type"})", std::nullopt, 0},
      {R"({"type":"summary","summary":"x","uuid":"bad"})", std::nullopt, 0},
      {R"({"type":"mystery-record"})", std::nullopt, 0},
      {R"({"type":"system","subtype":"turn_duration","uuid":"bad"})", std::nullopt, 0},
      {R"({"type":"user","uuid":"1b000000-0000-4000-8000-00000000001b","message":"text"})", std::nullopt, 0},
      // A tool input as deep as a Struct holds is kept; one level more
      // rejects the line instead of sending the call without its input.
      {ClaudeDeepToolLine(json::kMaxValueDepth), std::nullopt, 1},
      {ClaudeDeepToolLine(json::kMaxValueDepth + 1), "*tool input cannot be held: ", 0},
  };
  for (const Case& c : cases) {
    // A context per row, so no row can change the result of the next.
    Transcript transcript;
    auto result = transcript.Project(c.line);
    // The starred reasons end in detail that depends on the input, so only their fixed beginning
    // is compared.
    if (c.rejected && c.rejected->starts_with("*")) {
      ASSERT_TRUE(result->rejected()) << c.line;
      EXPECT_TRUE(result->rejected()->starts_with(c.rejected->substr(1))) << *result->rejected();
    } else {
      EXPECT_EQ(result->rejected(), c.rejected) << c.line;
    }
    EXPECT_EQ(result->events().size(), c.events) << c.line;
  }
}

TEST(ClaudeProjectionTest, LineWithoutUuidTakesTheNumberedLineId) {
  const std::string line = R"({"type":"user","timestamp":"bogus","message":{"content":"hello"}})";
  Transcript first;
  auto events = first.Events(line);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_id, TranscriptIds::NumberedLine(1, line));
  // An unreadable timestamp does not reject the line: the event takes the fallback time, and the
  // original text stays available in record_timestamp.
  EXPECT_EQ(events[0].timestamp, kFallback);
  EXPECT_EQ(events[0].record_timestamp, "bogus");
  Transcript second;
  // The id depends on the line number and the bytes alone, so reading the same file again gives
  // the same event and not a second one.
  EXPECT_EQ(second.Events(line)[0].event_id, events[0].event_id);
}

TEST(ClaudeProjectionTest, AssistantBlocksGetBlockIdsAndTheFirstCarriesUsage) {
  Transcript transcript;
  auto events = transcript.Events(Assistant(
      kR, kP,
      R"([{"type":"thinking","signature":"sig"},{"type":"text","text":""},)"
      R"({"type":"tool_use","id":"toolu_9","name":"Bash","input":{"command":"ls","timeout":5}},)"
      R"({"type":"tool_use","id":"toolu_10","name":"bash","input":"raw"},{"type":"tool_use","name":"Read"},)"
      R"({"type":"text","text":"done"}])"));
  // Six blocks give five events, because the empty text block at position 1 yields none.
  ASSERT_EQ(events.size(), 5u);
  // The first event takes the line's own uuid; the later ones get ids derived from that uuid and
  // their block.
  EXPECT_EQ(events[0].event_id, G(kR));
  EXPECT_EQ(events[0].event_type, "AssistantThinkingGenerated");
  EXPECT_EQ(events[0].caused_by, std::string(kP));
  ASSERT_TRUE(events[0].usage);
  EXPECT_EQ(events[0].usage->total_tokens(), 10);
  EXPECT_EQ(events[0].usage->model(), "claude-test-1");
  const auto& thinking = PayloadOf<schema::AssistantThinkingGenerated>(events[0]);
  EXPECT_EQ(thinking.content(), "");
  // The flag is written out as false, not left unset, and the signature is kept although there is
  // no thinking text.
  EXPECT_TRUE(thinking.has_encrypted());
  EXPECT_FALSE(thinking.encrypted());
  EXPECT_EQ(thinking.signature(), "sig");

  // The number is the block's position in the content, not the event's: the empty text at 1 still
  // counts, so the second event has 2 and the last has 5. Numbering by event would shift the ids.
  EXPECT_EQ(events[1].event_id, TranscriptIds::ClaudeBlock(G(kR), 2));
  EXPECT_FALSE(events[1].usage);
  const auto& call = PayloadOf<schema::AssistantToolCallsGenerated>(events[1]).tool_calls(0);
  EXPECT_EQ(call.call_id(), "toolu_9");
  EXPECT_EQ(call.tool_kind(), "execute");
  EXPECT_EQ(ArgumentsStruct(call).fields().at("timeout").number_value(), 5);
  const auto& raw_call = PayloadOf<schema::AssistantToolCallsGenerated>(events[2]).tool_calls(0);
  // Tool names are matched with their case, so "bash" is not the known "Bash".
  EXPECT_EQ(raw_call.tool_kind(), "other");
  // Arguments are held in a Struct, which needs an object, so an input that is a bare string is
  // stored under the key "input".
  EXPECT_EQ(ArgumentsStruct(raw_call).fields().at("input").string_value(), "raw");
  const auto& bare = PayloadOf<schema::AssistantToolCallsGenerated>(events[3]).tool_calls(0);
  // Neither a missing id nor a missing input drops the call; both become empty values.
  EXPECT_EQ(bare.call_id(), "");
  EXPECT_TRUE(ArgumentsStruct(bare).fields().empty());
  EXPECT_EQ(bare.tool_kind(), "read");
  EXPECT_EQ(events[4].event_id, TranscriptIds::ClaudeBlock(G(kR), 5));
  EXPECT_FACTS(events[4], "");
}

TEST(ClaudeProjectionTest, UsageIsReportedOncePerRunOfEqualUsageObjects) {
  struct Step {
    std::string line;
    bool usage;  // whether the line's first event carries usage
  };
  const std::string u1 = R"({"input_tokens":1,"output_tokens":2,"service_tier":"standard","cache":{"a":[1,2]}})";
  // Equal to u1 by value although the order and the number forms differ: 1.0 is 1 and 2e0 is 2.
  // Comparing text would count this usage twice.
  const std::string u1_reordered = R"({"cache":{"a":[1.0,2e0]},"output_tokens":2,"service_tier":"standard","input_tokens":1})";
  const std::string u2 = R"({"input_tokens":1,"output_tokens":3})";
  // A repeated usage object is left out until something ends the run: another usage, a user line,
  // a summary, an unknown type or a diagnostics attachment. Progress and informational system
  // lines do not end it. In the last run the first line yields no event at all, yet its usage
  // counts as seen, so the following line does not carry it either.
  const std::vector<std::vector<Step>> runs = {
      {{Assistant(kR, "", kText, u1), true}, {Assistant(kS, "", kText, u1_reordered), false}},
      {{Assistant(kR, "", kText, u1), true}, {Assistant(kS, "", kText, u2), true}},
      {{Assistant(kR, "", kText, u1), true}, {User(kP, "", R"("next")"), false}, {Assistant(kS, "", kText, u1), true}},
      {{Assistant(kR, "", kText, u1), true}, {R"({"type":"summary","summary":"s"})", false},
       {Assistant(kS, "", kText, u1), true}},
      {{Assistant(kR, "", kText, u1), true}, {R"({"type":"weird"})", false}, {Assistant(kS, "", kText, u1), true}},
      {{Assistant(kR, "", kText, u1), true}, {R"({"type":"progress","uuid":"x"})", false},
       {R"({"type":"system","subtype":"informational"})", false}, {Assistant(kS, "", kText, u1), false}},
      {{Assistant(kR, "", kText, u1), true}, {R"({"type":"attachment","attachment":{"type":"diagnostics"}})", false},
       {Assistant(kS, "", kText, u1), true}},
      {{Assistant(kR, "", R"([{"type":"text","text":""}])", u1), false}, {Assistant(kS, "", kText, u1), false}},
  };
  for (size_t r = 0; r < runs.size(); ++r) {
    Transcript transcript;
    for (size_t s = 0; s < runs[r].size(); ++s) {
      auto events = transcript.Events(runs[r][s].line);
      // A line without events carries nothing, and the size test keeps the index valid.
      const bool carries = !events.empty() && events[0].usage != nullptr;
      EXPECT_EQ(carries, runs[r][s].usage) << "run " << r << " step " << s;
    }
  }
}

TEST(ClaudeProjectionTest, UsageFieldsFollowTheCounts) {
  struct Case {
    std::string usage;
    bool present;
    std::string json;  // the TokenUsage as protobuf JSON
    std::optional<int64_t> cache_creation;
  };
  // Without total_tokens the total is summed, 2 + 0 + 4 = 6 in the fourth row, where the reasoning
  // token is not added. A total that is given wins, 10 over the input of 3. Numeric members
  // without a field of their own go to additionalCounts. A cache creation of 0 is listed there but
  // leaves the event's own count unset. An empty object or a non-object means no usage.
  const Case cases[] = {
      {R"({"cache_creation_input_tokens":5})", true,
       R"({"totalTokens":"5","model":"claude-test-1","additionalCounts":{"cache_creation_input_tokens":5}})", 5},
      {R"({"cache_creation_input_tokens":0})", true,
       R"({"totalTokens":"0","model":"claude-test-1","additionalCounts":{"cache_creation_input_tokens":0}})",
       std::nullopt},
      {R"({"total_tokens":10,"input_tokens":3})", true,
       R"({"inputTokens":"3","totalTokens":"10","model":"claude-test-1"})", std::nullopt},
      {R"({"input_tokens":2,"output_tokens":0,"cache_read_input_tokens":4,"reasoning_tokens":1,"input_tokens_x":1.5})",
       true,
       R"({"inputTokens":"2","outputTokens":"0","totalTokens":"6","cachedInputTokens":"4","reasoningTokens":"1",)"
       R"("model":"claude-test-1","additionalCounts":{"input_tokens_x":1.5}})",
       std::nullopt},
      {R"({})", false, "", std::nullopt},
      {R"("not an object")", false, "", std::nullopt},
  };
  for (const Case& c : cases) {
    Transcript transcript;
    auto events = transcript.Events(Assistant(kR, "", kText, c.usage));
    ASSERT_EQ(events.size(), 1u) << c.usage;
    EXPECT_EQ(events[0].usage != nullptr, c.present) << c.usage;
    if (events[0].usage) {
      std::string json;
      (void)google::protobuf::util::MessageToJsonString(*events[0].usage, &json);
      // Protobuf JSON writes 64-bit integers as strings, which is why the token counts are quoted
      // in the expected text and the additional counts are not.
      EXPECT_PRED2(SameJson, json, c.json) << c.usage;
    }
    EXPECT_EQ(events[0].cache_creation_tokens, c.cache_creation) << c.usage;
  }
}

TEST(ClaudeProjectionTest, JsonEqualityComparesValues) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  // A repeated member counts with its last value, so {"a":1,"a":2} equals {"a":2}. An extra null
  // member still makes a difference. 9007199254740993 is 2^53 + 1, which a double would round to
  // the 9007199254740992 on the other side.
  const Case cases[] = {
      {R"({"a":1,"b":[1,"x"]})", R"({"b":[1.0,"\u0078"],"a":1e0})", true},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
      {R"({"a":1,"a":2})", R"({"a":2})", true},
      {R"([1,2])", R"([2,1])", false},
      {R"({"a":9007199254740993})", R"({"a":9007199254740992})", false},
      {R"({"a":true})", R"({"a":"true"})", false},
      // Numbers compare by their exact decimal value, never through a double.
      {R"([9007199254740993.0])", R"([9007199254740992])", false},
      {R"([1e400])", R"([0])", false},
      {R"([1e400])", R"([10e399])", true},
      {R"([0.0015,-0,120])", R"([15e-4,0e7,1.2e2])", true},
      {R"([-1])", R"([1])", false},
      {R"([1e-400])", R"([0])", false},
      // The same text, duplicates and all, is the same value.
      {R"({"a":[1,{"b":"\u0063"}],"a":2})", R"({"a":[1,{"b":"\u0063"}],"a":2})", true},
  };
  for (const Case& c : cases) {
    auto a = JsonDocument::Parse(c.a);
    auto b = JsonDocument::Parse(c.b);
    EXPECT_EQ(ClaudeTranscriptEvents::JsonEquals(a->Root(), b->Root()), c.equal) << c.a << " vs " << c.b;
  }
}

TEST(ClaudeProjectionTest, CompactionBoundaryAndResumeHook) {
  Transcript transcript;
  auto events = transcript.Events(
      R"({"type":"system","subtype":"compact_boundary","uuid":"3d000000-0000-4000-8000-00000000003d",)"
      R"("parentUuid":null,"timestamp":"2026-03-01T11:00:00Z","compactMetadata":{"trigger":"auto","preTokens":15000,"postTokens":1.5}})");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, "ContextCompacted");
  const auto& compacted = std::get<ContextCompactedEvent>(events[0].payload);
  EXPECT_EQ(compacted.pre_tokens, 15000);
  // A count of 1.5 is no whole number and is left unset, but the event itself is kept.
  EXPECT_EQ(compacted.post_tokens, std::nullopt);
  EXPECT_EQ(compacted.trigger, "auto");
  // An explicit null parent is the same as having none.
  EXPECT_EQ(events[0].caused_by, std::nullopt);
  // Neither a sidechain boundary nor one without compactMetadata produces an event, even though
  // the subtype matches.
  EXPECT_TRUE(transcript.Events(R"({"type":"system","subtype":"compact_boundary","isSidechain":true,)"
                                R"("compactMetadata":{}})")
                  .empty());
  EXPECT_TRUE(transcript.Events(R"({"type":"system","subtype":"compact_boundary"})").empty());

  struct Hook {
    std::string line;
    std::optional<json::DateTimeOffset> restarted;
  };
  // The resume hook is recognised by its name. The type may be missing or of the wrong kind, but a
  // different text such as "async_hook_response" rules it out. The restart takes the line's own
  // time, or the fallback when that is missing or unreadable.
  const Hook hooks[] = {
      {R"({"type":"attachment","timestamp":"2026-03-01T12:00:00+02:00","attachment":{"type":"hook_success","hookName":"SessionStart:resume"}})",
       json::DateTimeOffset::Parse("2026-03-01T12:00:00+02:00")},
      {R"({"type":"attachment","attachment":{"hookName":"SessionStart:resume"}})", kFallback},
      {R"({"type":"attachment","timestamp":"nope","attachment":{"type":7,"hookName":"SessionStart:resume"}})",
       kFallback},
      {R"({"type":"attachment","attachment":{"type":"async_hook_response","hookName":"SessionStart:resume"}})",
       std::nullopt},
  };
  for (const Hook& hook : hooks) {
    auto result = transcript.Project(hook.line);
    // A restart is reported on the result beside the events and adds no event to the list.
    EXPECT_TRUE(result->events().empty());
    EXPECT_EQ(result->restarted_at(), hook.restarted) << hook.line;
  }
}

TEST(ClaudeProjectionTest, LocalCommandsBecomeTaggedUserMessages) {
  struct Case {
    std::string run;
    std::optional<std::string> content;
    std::string facts;
  };
  // The content repeats the markup of a typed command with name and arguments encoded, while the
  // fact holds them unencoded: "a<b" is "a&lt;b" in one and "a<b" in the other. Arguments are
  // trimmed at the ends and keep their inner spaces. A name with a space or its own slash, or a
  // run without args, yields no event.
  const Case cases[] = {
      {R"({"command":"model","args":"  opus   fast "})",
       "<command-name>/model</command-name><command-args>opus   fast</command-args>",
       R"({"local_command":"/model opus   fast"})"},
      {R"({"command":"cost","args":"   "})", "<command-name>/cost</command-name><command-args></command-args>",
       R"({"local_command":"/cost"})"},
      {R"({"command":"a<b","args":"\u00e9\"x"})",
       "<command-name>/a&lt;b</command-name><command-args>&#233;&quot;x</command-args>",
       R"({"local_command":"/a<b é\"x"})"},
      {R"({"command":"two words","args":""})", std::nullopt, ""},
      {R"({"command":"/model","args":""})", std::nullopt, ""},
      {R"({"command":"model"})", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    Transcript transcript;
    auto events = transcript.Events(R"({"type":"system","subtype":"local_command","uuid":")" + std::string(kS) +
                                    R"(","origin":{"kind":"human"},"commandRun":)" + c.run + "}");
    ASSERT_EQ(events.size(), c.content ? 1u : 0u) << c.run;
    if (!c.content) continue;
    EXPECT_EQ(PayloadOf<schema::UserMessageReceived>(events[0]).content(), *c.content);
    // Cuts the opening brace off the expected facts and puts origin_kind in front, giving for
    // instance {"origin_kind":"human","local_command":"/cost"}.
    EXPECT_FACTS(events[0], R"({"origin_kind":"human",)" + c.facts.substr(1));
  }
  Transcript meta;
  // Unlike the rows above, a meta line and one from a peer produce nothing, even with a
  // well-formed command.
  EXPECT_TRUE(meta.Events(R"({"type":"system","subtype":"local_command","isMeta":true,"commandRun":{"command":"x","args":""}})").empty());
  EXPECT_TRUE(meta.Events(R"({"type":"system","subtype":"local_command","origin":{"kind":"peer"},"commandRun":{"command":"x","args":""}})").empty());
}

TEST(ClaudeProjectionTest, UserLinesToolResultsAndFlags) {
  Transcript transcript;
  // This marker is recognised behind leading blanks and silences the line, whereas the empty
  // message that follows still becomes an event.
  EXPECT_TRUE(transcript.Events(User(kP, kA, R"("  <available-deferred-tools>x")")).empty());
  auto empty = transcript.Events(User(kP, kA, R"("")"));
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(PayloadOf<schema::UserMessageReceived>(empty[0]).content(), "");

  auto flagged = transcript.Events(User(
      kQ, kA, R"("hi")",
      R"("isSidechain":true,"isMeta":true,"isCompactSummary":true,"origin":{"kind":"human","handback":true},)"
      R"("promptSource":"typed","turnPosition":{"promptIndex":4},)"));
  ASSERT_EQ(flagged.size(), 1u);
  EXPECT_FACTS(flagged[0],
            R"({"is_sidechain":true,"is_meta":true,"origin_kind":"human","is_compact_summary":true,)"
            R"("is_handback":true,"prompt_source":"typed","prompt_index":4})");

  auto results = transcript.Events(User(
      kR, kQ,
      R"([{"type":"tool_result","tool_use_id":"t1","content":"out"},{"type":"text","text":"ignored"},)"
      R"({"type":"tool_result","tool_use_id":"t2","is_error":true,"content":[{"type":"text","text":"a"},)"
      R"({"type":"image","source":{}},{"type":"text","text":"b"}]}])",
      R"("toolUseResult":{"stdout":"x"},)"));
  // The text block between the two results gives no event, as a line with tool results yields only
  // those.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].event_id, G(kR));
  // Position 2, since the ignored text block at position 1 is counted.
  EXPECT_EQ(results[1].event_id, TranscriptIds::ClaudeBlock(G(kR), 2));
  EXPECT_EQ(PayloadOf<schema::ToolResultReceived>(results[0]).result(), "out");
  // With two results in the line, toolUseResult is attached to neither of them. The single-result
  // rows below show it attached.
  EXPECT_FACTS(results[0], "");
  // The text parts are joined by a blank line and the image is left out of the result. The whole
  // array survives in output_raw.
  EXPECT_EQ(PayloadOf<schema::ToolResultReceived>(results[1]).result(), "a\n\nb");
  EXPECT_FACTS(results[1],
            R"({"is_error":true,"output_raw":[{"type":"text","text":"a"},{"type":"image","source":{}},)"
            R"({"type":"text","text":"b"}]})");

  struct Single {
    std::string block;
    std::string extra;
    std::optional<std::string> result;
    std::string facts;
  };
  // String content needs no output_raw. An array without text, or an object, is passed on as its
  // JSON text exactly as written, so {"k": 1} keeps its space. Missing and null content both leave
  // the result unset.
  const Single singles[] = {
      {R"({"type":"tool_result","tool_use_id":"t","content":"x"})", R"("toolUseResult":{"code":0},)", "x",
       R"({"tool_use_result":{"code":0}})"},
      {R"({"type":"tool_result","tool_use_id":"t","content":"x"})", R"("toolUseResult":null,)", "x", ""},
      {R"({"type":"tool_result","content":[{"type":"image"}]})", "", R"([{"type":"image"}])",
       R"({"output_raw":[{"type":"image"}]})"},
      {R"({"type":"tool_result","content":{"k": 1}})", "", R"({"k": 1})", R"({"output_raw":{"k":1}})"},
      {R"({"type":"tool_result"})", "", std::nullopt, ""},
      {R"({"type":"tool_result","content":null})", "", std::nullopt, ""},
      // A raw value that cannot be held as a Value (a number past a
      // double's range) is left out, and with it an entry of no flags.
      {R"({"type":"tool_result","tool_use_id":"t","content":"x"})", R"("toolUseResult":{"n":1e400},)", "x", ""},
      {R"({"type":"tool_result","content":[1e400]})", "", "[1e400]", ""},
      {R"({"type":"tool_result","is_error":true,"content":[1e400]})", R"("toolUseResult":[2e400],)", "[1e400]",
       R"({"is_error":true})"},
  };
  for (const Single& s : singles) {
    auto events = transcript.Events(User(kS, "", "[" + s.block + "]", s.extra));
    ASSERT_EQ(events.size(), 1u) << s.block;
    const auto& result = PayloadOf<schema::ToolResultReceived>(events[0]);
    // The presence test keeps an unset result apart from an empty one, which result() alone would
    // return alike.
    EXPECT_EQ(result.has_result() ? std::optional<std::string>(result.result()) : std::nullopt, s.result) << s.block;
    EXPECT_FACTS(events[0], s.facts) << s.block;
  }
  // A user line whose array holds no usable block gives no event, in contrast to the empty string
  // content above.
  EXPECT_TRUE(transcript.Events(User(kS, "", "[]")).empty());
  EXPECT_TRUE(transcript.Events(User(kS, "", R"([{"type":"document"}])")).empty());
}

TEST(ClaudeProjectionTest, ImagesBecomeAttachments) {
  Transcript transcript;
  auto events = transcript.Events(User(
      kP, kA,
      R"([{"type":"image","source":{"type":"base64","media_type":"image/png","data":"@@not base64@@"}},)"
      R"({"type":"text","text":"see"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw=="}},)"
      R"({"type":"image","source":{"type":"base64","media_type":"IMAGE/PNG","data":"AAE="}},)"
      R"({"type":"image","source":{"type":"base64","media_type":3,"data":"AAE="}},)"
      R"({"type":"image","source":{"type":"base64","data":"AAE="}},{"type":"text","text":"twice"}])"));
  ASSERT_EQ(events.size(), 1u);
  // Both texts make one message, joined by a single line break, where tool results use a blank
  // line.
  EXPECT_EQ(PayloadOf<schema::UserMessageReceived>(events[0]).content(), "see\ntwice");
  ASSERT_TRUE(events[0].attachments);
  const auto& attachments = *events[0].attachments;
  ASSERT_EQ(attachments.size(), 3u);
  // Counts the attachments kept and not the blocks: the first image cannot be decoded and drops
  // out, so the PNG at content position 2 has index 0.
  EXPECT_EQ(attachments[0].block_index, 0);
  // Built from the session, the message and the index, so projecting the line again gives the same
  // attachment id.
  EXPECT_EQ(attachments[0].id, TranscriptIds::ClaudeAttachment(kEventsSession, G(kP), 0));
  // The name carries the first eight hex digits of the id.
  EXPECT_EQ(attachments[0].file_name, "attachment-" + attachments[0].id.ToString().substr(0, 8) + ".png");
  // "iVBORw==" decodes to these four bytes, the opening of a PNG signature.
  EXPECT_EQ(attachments[0].data, (std::vector<uint8_t>{0x89, 0x50, 0x4E, 0x47}));
  EXPECT_EQ(attachments[0].message_id, G(kP));
  EXPECT_TRUE(attachments[1].file_name->ends_with(".bin"));
  EXPECT_EQ(attachments[2].content_type, "application/octet-stream");
  EXPECT_EQ(attachments[2].block_index, 2);
}

TEST(ClaudeProjectionTest, QueuedCommands) {
  struct Case {
    std::string attachment;
    std::optional<std::string> content;
    std::string facts;
  };
  // Only the modes "prompt" and "task-notification" give a message, and only with text that is not
  // empty. A notification whose origin is missing or has an unusable kind takes
  // "task-notification" as its origin_kind, while a readable kind such as "peer" is kept. A list
  // of text blocks is joined with line breaks.
  const Case cases[] = {
      {R"({"type":"queued_command","commandMode":"task-notification","prompt":"<task-notification>x</task-notification>"})",
       "<task-notification>x</task-notification>",
       R"({"origin_kind":"task-notification","is_queued":true,"command_mode":"task-notification"})"},
      {R"({"type":"queued_command","commandMode":"prompt","prompt":[{"type":"text","text":"a"},{"type":"text","text":"b"}],"isMeta":true,"origin":{"kind":"peer","handback":true},"turnPosition":{"promptIndex":1}})",
       "a\nb",
       R"({"is_meta":true,"origin_kind":"peer","is_handback":true,"prompt_index":1,"is_queued":true,"command_mode":"prompt"})"},
      {R"({"type":"queued_command","commandMode":"task-notification","prompt":"n","origin":{"kind":7}})", "n",
       R"({"origin_kind":"task-notification","is_queued":true,"command_mode":"task-notification"})"},
      {R"({"type":"queued_command","commandMode":"task-notification","prompt":"n","origin":{"kind":"peer"}})", "n",
       R"({"origin_kind":"peer","is_queued":true,"command_mode":"task-notification"})"},
      {R"({"type":"queued_command","commandMode":"prompt","prompt":""})", std::nullopt, ""},
      {R"({"type":"queued_command","commandMode":"bash","prompt":"ls"})", std::nullopt, ""},
      {R"({"type":"queued_command","commandMode":"prompt","prompt":5})", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    Transcript transcript;
    auto events = transcript.Events(R"({"type":"attachment","uuid":")" + std::string(kS) +
                                    R"(","attachment":)" + c.attachment + "}");
    ASSERT_EQ(events.size(), c.content ? 1u : 0u) << c.attachment;
    if (!c.content) continue;
    EXPECT_EQ(PayloadOf<schema::UserMessageReceived>(events[0]).content(), *c.content);
    EXPECT_FACTS(events[0], c.facts);
  }
}

// The retraction state table: each run lists its lines and, per line, the
// id retracted by it (empty: none).
TEST(ClaudeProjectionTest, RetractionFollowsThePendingPrompt) {
  struct Step {
    std::string line;
    std::string retracts;
  };
  // A silent line that still links kR to kP. An answer whose parent is kR then reaches the prompt
  // in two steps, kS to kR to kP.
  const std::string progress_r = R"({"type":"progress","parentUuid":")" + std::string(kP) + R"(","uuid":")" +
                                 std::string(kR) + R"("})";
  // A new prompt retracts the pending one when both name the same parent and no accepted assistant
  // line came between. Two prompts without parents are not siblings. Meta lines and command markup
  // neither retract nor replace the pending prompt, and a rejected assistant line does not count
  // as an answer. Projecting the second prompt again repeats the retraction, and projecting the
  // first again does not retract the second.
  const std::vector<std::pair<std::string, std::vector<Step>>> runs = {
      {"sibling retracts", {{User(kP, kA, R"("first")"), ""}, {User(kQ, kA, R"("second")"), std::string(kP)}}},
      {"answered prompt stays",
       {{User(kP, kA, R"("first")"), ""}, {Assistant(kR, kP, kText), ""}, {User(kQ, kA, R"("second")"), ""}}},
      {"answered through the chain",
       {{User(kP, kA, R"("first")"), ""},
        {progress_r, ""},
        {Assistant(kS, kR, kText), ""},
        {User(kQ, kA, R"("second")"), ""}}},
      {"unrelated assistant clears",
       {{User(kP, kA, R"("first")"), ""}, {Assistant(kR, kS, kText), ""}, {User(kQ, kA, R"("second")"), ""}}},
      {"no parents", {{User(kP, "", R"("first")"), ""}, {User(kQ, "", R"("second")"), ""}}},
      {"meta and markup keep the pending prompt",
       {{User(kP, kA, R"("first")"), ""},
        {User(kR, kA, R"("injected")", R"("isMeta":true,)"), ""},
        {User(kS, kA, R"("<command-name>/clear</command-name>")"), ""},
        {User(kQ, kA, R"("second")"), std::string(kP)}}},
      {"rejected assistant leaves it",
       {{User(kP, kA, R"("first")"), ""},
        {R"({"type":"assistant","parentUuid":")" + std::string(kP) + R"(","uuid":"bad","message":{"content":[]}})",
         ""},
        {User(kQ, kA, R"("second")"), std::string(kP)}}},
      {"reprojection",
       {{User(kP, kA, R"("first")"), ""},
        {User(kQ, kA, R"("second")"), std::string(kP)},
        {User(kQ, kA, R"("second")"), std::string(kP)},
        {User(kP, kA, R"("first")"), ""}}},
  };
  for (const auto& [name, steps] : runs) {
    Transcript transcript;
    for (size_t i = 0; i < steps.size(); ++i) {
      auto events = transcript.Events(steps[i].line);
      if (steps[i].retracts.empty()) {
        // Such a step may still produce its usual events, so only the retraction type is ruled
        // out.
        for (const CanonicalEvent& event : events) {
          EXPECT_NE(event.event_type, "UserMessageRetracted") << name << " step " << i;
        }
        continue;
      }
      // The retraction comes before the new message, so a reader in order drops the old prompt
      // first.
      ASSERT_EQ(events.size(), 2u) << name << " step " << i;
      EXPECT_EQ(events[0].event_type, "UserMessageRetracted");
      EXPECT_EQ(std::get<UserMessageRetractedEvent>(events[0].payload).message_id, G(steps[i].retracts));
      // Derived from the retracted message alone, so the repeated step in the last run yields the
      // same id again.
      EXPECT_EQ(events[0].event_id, TranscriptIds::ClaudeRetraction(G(steps[i].retracts)));
      EXPECT_EQ(events[0].caused_by, std::nullopt);
      EXPECT_EQ(events[0].record_timestamp, "2026-03-01T10:00:00.000Z");
      EXPECT_EQ(events[1].event_type, "UserMessageReceived");
    }
  }
}

TEST(ClaudeProjectionTest, RegistersForClaude) {
  ClaudeTranscripts::Register();
  // The lookup ignores case: "Claude" here and "claude" below both find an entry.
  EXPECT_EQ(TranscriptProjection::For("Claude"), &ClaudeTranscriptEvents::Instance());
  EXPECT_NE(TranscriptSignals::For("claude"), nullptr);
  // Puts null under the name again, so that these registrations do not last beyond the test.
  TranscriptProjection::Register("claude", nullptr);
  TranscriptSignals::Register("claude", nullptr);
}

// A file that cannot be opened gives an empty list, not an error.
std::vector<std::string> GoldenLines() {
  std::ifstream in(std::string(DRAV_SOURCE_DIR) + "/tests/support/fixtures/claude/session.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A hand-made session: projected twice with fresh contexts it gives the
// same events, and their dump equals the checked-in one.
TEST(ClaudeProjectionTest, GoldenSession) {
  const std::string dir = std::string(DRAV_SOURCE_DIR) + "/tests/support/fixtures/claude/";
  std::ifstream in(dir + "session.jsonl");
  ASSERT_TRUE(in) << dir;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  auto dump = [&] {
    // Created inside the lambda, so each dump starts with line number 1 and an empty memory.
    Transcript transcript;
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
      auto result = transcript.Project(lines[i]);
      // Numbers are one-based, the same as those given to the projection.
      if (result->rejected()) out += std::to_string(i + 1) + " rejected " + *result->rejected() + "\n";
      if (result->restarted_at()) out += std::to_string(i + 1) + " restarted " + result->restarted_at()->ToString() + "\n";
      for (const CanonicalEvent& event : result->events()) {
        out += std::to_string(i + 1) + " " + std::string(event.event_type) + " " + event.event_id.ToString() + " " +
               event.caused_by.value_or("-") + "\n";
        out += "  payload " + Text(CanonicalEventJson::Write(event.payload)) + "\n";
        if (event.usage) out += "  usage " + Text(CanonicalEventJson::WriteMessage(*event.usage)) + "\n";
        if (event.attachments) {
          for (const auto& attachment : *event.attachments) {
            out += "  attachment " + attachment.id.ToString() + " " + attachment.file_name.value_or("") + " " +
                   std::to_string(attachment.data.size()) + "\n";
          }
        }
      }
    }
    return out;
  };
  const std::string first = dump();
  const std::string second = dump();
  // Payload and usage lines say the same as JSON values, the rest as text.
  testing_support::RefreshGolden(dir + "session.golden", first, [](std::string_view golden, std::string_view fresh) {
    return testing_support::SameLines(golden, fresh, [](std::string_view want, std::string_view got) {
      // The length of the label before the JSON, 10 for "  payload " and 8 for "  usage ", or 0
      // for a line compared as plain text. The labels must match before the JSON after them is
      // compared.
      const size_t json_at = got.starts_with("  payload ") ? 10 : got.starts_with("  usage ") ? 8 : 0;
      if (json_at == 0 || want.substr(0, json_at) != got.substr(0, json_at)) return want == got;
      return SameJson(std::string(got.substr(json_at)), std::string(want.substr(json_at)));
    });
  });
  // Opened after RefreshGolden has returned, so anything it wrote is what gets read here.
  std::ifstream golden(dir + "session.golden");
  std::stringstream expected;
  expected << golden.rdbuf();
  // Payload and usage lines compare as JSON values, the rest as text.
  auto lines_of = [](const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  const auto want = lines_of(expected.str());
  // Both dumps are held against the golden lines instead of against each other as text, since a
  // Struct's members may print in a different order on each run.
  for (const std::string& got_text : {first, second}) {
    const auto got = lines_of(got_text);
    // Must stop the test on a mismatch, because the loop below indexes both lists with one
    // counter.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const size_t json_at = got[i].starts_with("  payload ") ? 10 : got[i].starts_with("  usage ") ? 8 : 0;
      if (json_at > 0 && want[i].substr(0, json_at) == got[i].substr(0, json_at)) {
        EXPECT_PRED2(SameJson, got[i].substr(json_at), want[i].substr(json_at));
      } else {
        EXPECT_EQ(got[i], want[i]);
      }
    }
  }
}

// A line without a "uuid" takes the id of its number and bytes: the XXH3-128
// digest that xxhsum prints for "<number> <line>".
TEST(ClaudeProjectionTest, NumberedLineIdsMatchXxhsum) {
  const auto lines = GoldenLines();
  ASSERT_FALSE(lines.empty());
  Transcript transcript;
  int checked = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Called for each line, even one skipped below, because the transcript numbers its lines by
    // the calls it receives.
    auto events = transcript.Events(lines[i]);
    auto document = JsonDocument::Parse(lines[i]);
    // Only events with a numbered id can be checked here, so lines with a uuid are skipped, along
    // with those that yield no event.
    if (events.empty() || !document || JsonElementExtensions::Prop(document->Root(), "uuid")) continue;
    testing_support::ChildOptions options;
    // The hashed text is the one-based number, a space and the line, without a line break at the
    // end.
    options.stdin_text = std::to_string(i + 1) + " " + lines[i];
    // The test needs xxhsum on the PATH; -H2 selects the 128-bit hash.
    const auto run = testing_support::RunChild({"/usr/bin/env", "xxhsum", "-H2"}, options);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    std::string hex;
    // Takes the id's bytes in the order of the printed digest, which is not simply that of the
    // GUID's text form.
    for (unsigned char c : TranscriptIds::MixedOrderBytes(events[0].event_id)) {
      // Two hex digits and the terminating null.
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02x", c);
      hex += pair;
    }
    // 128 bits are 16 bytes or 32 hex digits. The program prints the input's name after them, so
    // the rest is cut off.
    EXPECT_EQ(run.stdout_text.substr(0, 32), hex) << lines[i];
    ++checked;
  }
  // Fails the test if the filter above skipped every line and nothing was compared.
  EXPECT_GT(checked, 0);
}

// Every prefix of every fixture line, fed in order to one context as a
// recorder would meet a line still being written: each is projected or
// rejected with one of the known reasons, and neither the signal reader nor
// the title test fails on it.
TEST(ClaudeProjectionTest, EveryTruncationIsProjectedOrRejected) {
  const std::optional<std::string> session{std::string(kEventsSession)};
  for (const std::string& line : GoldenLines()) {
    // One context receives all the prefixes of a line, so whatever a cut line leaves in it is
    // still there for the next, longer one.
    Transcript transcript;
    for (size_t length = 0; length <= line.size(); ++length) {
      const std::string_view cut = std::string_view(line).substr(0, length);
      auto result = transcript.Project(cut);
      bool is_ai_title = false;
      const bool carries = ClaudeTitleLine::CarriesTitle(cut, session, is_ai_title);
      auto signals = ClaudeLineSignals::Instance().Read(cut, session, std::nullopt);
      // A JSON object is complete only with its last brace, so any shorter prefix must give
      // neither a title nor signals. Only the full line may.
      if (length < line.size()) {
        EXPECT_FALSE(carries) << cut;
        EXPECT_EQ(*signals, *LineSignals::Empty()) << cut;
      }
      if (!result->rejected()) continue;
      const std::string& reason = *result->rejected();
      // This list is closed: a new reason for rejecting a line has to be added here too.
      EXPECT_TRUE(reason == "empty line" || reason == "not a JSON object" || reason == "uuid is not a GUID" ||
                  reason.starts_with("not JSON: ") ||
                  reason.starts_with(ClaudeTranscriptEvents::kToolInputRejectionPrefix))
          << reason;
      // A rejected line hands out no events, not even those for blocks that were fine.
      EXPECT_TRUE(result->events().empty());
    }
  }
}

}  // namespace
}  // namespace drav
