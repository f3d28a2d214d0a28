/*
 * Projects pi transcript lines into canonical events and checks ids, times, payloads, usage, the
 * pi extension and the tree metadata that links entries. Unlike a projector without memory, this
 * one depends on the lines before: a PiTranscript keeps one context, and each line given to it can
 * serve as an ancestor for later ones, so line order matters inside a test. Tests that need a
 * clean history make a new PiTranscript. The details rules and the tool kinds are also tested
 * directly, without a transcript.
 */
#include "transcripts/pi/pi_transcript_events.h"

#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "schema/tolvane/agent/v2/events.pb.h"
#include "schema/tolvane/agent/v2/usage.pb.h"
#include "schema/tolvane/agent/v2/value_types.pb.h"
#include "tests/transcripts/canonical_event_payload.h"
#include "transcripts/pi/pi_extension.h"
#include "transcripts/pi/pi_tool_kinds.h"
#include "transcripts/transcript_ids.h"
#include "transcripts/transcript_projection.h"

namespace drav {
namespace {

using namespace testing_support;

// Part of every event id made with PiEntry, except for a session header, which uses its own id
// instead.
constexpr char kPiSession[] = "pi-session-1";
// Used as the event time when a line has no timestamp or one that cannot be read.
const json::DateTimeOffset kPiFallback{json::DateTimeOffset::kUnixEpochTicks + 17'000'000'000'000'000, 0};

// Stands for one session being read from top to bottom: the context is made once and shared by all
// lines projected through the same object.
class PiTranscript {
 public:
  PiTranscript() : context_(PiTranscriptEvents::Instance().CreateContext(std::string(kPiSession), std::nullopt)) {}
  std::shared_ptr<const ProjectionResult> Project(const std::string& line) {
    return PiTranscriptEvents::Instance().Project(line, 0, kPiFallback, *context_);
  }
  // For lines that must be accepted. A rejected line is reported as a failure with its reason, and
  // the test goes on with whatever events the result holds. EXPECT is used because ASSERT returns
  // without a value and cannot stand in a function that returns one.
  std::vector<CanonicalEvent> Events(const std::string& line) {
    auto result = Project(line);
    EXPECT_FALSE(result->rejected()) << line << ": " << result->rejected().value_or("");
    return result->events();
  }

 private:
  std::unique_ptr<TranscriptContext> context_;
};

// Leaves parentId out when there is no parent, rather than writing null, so the entry is a root.
// Id and text go in unescaped and must be valid inside a JSON string.
std::string PiUser(const std::string& id, const std::optional<std::string>& parent, const std::string& text) {
  return R"({"type":"message","id":")" + id + "\"" + (parent ? R"(,"parentId":")" + *parent + "\"" : "") +
         R"(,"timestamp":"2026-01-02T10:00:00.000Z","message":{"role":"user","content":")" + text + R"("}})";
}

// Turns missing metadata into an empty map, so a test can compare the tree without checking a
// pointer first.
std::map<std::string, std::string> TreeOf(const CanonicalEvent& event) {
  return event.vendor_metadata ? *event.vendor_metadata : std::map<std::string, std::string>{};
}

const google::protobuf::Value& PiField(const google::protobuf::Struct& value, const std::string& name) {
  return value.fields().at(name);
}

// The same transcript is used again after the bad lines, and must still accept good ones.
TEST(PiTranscriptEventsTest, RejectsBadLinesAndLeavesTheContextAlone) {
  PiTranscript transcript;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty line"}, {"   ", "empty line"}, {"[1]", "not a JSON object"}, {"{", "not JSON: "}};
  for (const auto& [line, reason] : cases) {
    auto result = transcript.Project(line);
    ASSERT_TRUE(result->rejected()) << line;
    EXPECT_TRUE(result->rejected()->starts_with(reason)) << *result->rejected();
  }
  // An object with an unknown or missing type is no error: it is accepted and gives no events.
  EXPECT_TRUE(transcript.Events(R"({"id":"x","parentId":"y"})").empty());
  EXPECT_TRUE(transcript.Events(R"({"type":"model_change","id":"m"})").empty());
}

TEST(PiTranscriptEventsTest, RenderParentsSkipEntriesThatEmitNothing) {
  PiTranscript transcript;
  // u1 emits; m1 (a model change) and l1 (a label) emit nothing; u2 hangs
  // below l1; u3 is a branch from the root; the entry without an id emits
  // but is never an ancestor.
  const std::vector<std::string> lines = {
      PiUser("u1", std::nullopt, "first"),
      R"({"type":"model_change","id":"m1","parentId":"u1","provider":"x"})",
      R"({"type":"label","id":"l1","parentId":"m1"})",
      PiUser("u2", "l1", "second"),
      PiUser("u3", "m0", "orphan"),
      R"({"type":"message","parentId":"u2","message":{"role":"user","content":"no id"}})",
      R"({"type":"message","id":"c1","parentId":"c2","message":{"role":"user","content":""}})",
      R"({"type":"message","id":"c2","parentId":"c1","message":{"role":"user","content":""}})",
      PiUser("u4", "c1", "below a cycle"),
  };
  std::vector<std::vector<CanonicalEvent>> events;
  // The lines have to go in this order, since a render parent is looked up among the entries
  // already seen.
  for (const std::string& line : lines) events.push_back(transcript.Events(line));
  using Tree = std::map<std::string, std::string>;
  // A root entry has neither a parent nor a render parent key; absent values are left out, not
  // written empty.
  EXPECT_EQ(TreeOf(events[0][0]), (Tree{{"$pi_entry_id", "u1"}}));
  EXPECT_TRUE(events[1].empty());
  EXPECT_TRUE(events[2].empty());
  // The walk goes up from l1 to m1 to u1 and stops at u1, the first that gave an event. The direct
  // parent l1 is kept beside it unchanged.
  EXPECT_EQ(TreeOf(events[3][0]), (Tree{{"$pi_entry_id", "u2"}, {"$pi_parent_id", "l1"}, {"$pi_render_parent", "u1"}}));
  // The parent m0 was never seen, so the walk finds nothing and only the raw parent id is written.
  EXPECT_EQ(TreeOf(events[4][0]), (Tree{{"$pi_entry_id", "u3"}, {"$pi_parent_id", "m0"}}));
  ASSERT_EQ(events[5].size(), 1u);
  // The parent u2 gave an event itself, so both keys name it.
  EXPECT_EQ(TreeOf(events[5][0]), (Tree{{"$pi_parent_id", "u2"}, {"$pi_render_parent", "u2"}}));
  // Without an entry id the event id is made from the raw text of the line, so the same line gives
  // the same id again.
  EXPECT_EQ(events[5][0].event_id, TranscriptIds::PiLine(lines[5], "user"));
  // c1 and c2 name each other as parent and neither gives an event. The walk has to notice the
  // loop and end without a render parent, or it would never return.
  EXPECT_EQ(TreeOf(events[8][0]), (Tree{{"$pi_entry_id", "u4"}, {"$pi_parent_id", "c1"}}));
  EXPECT_EQ(events[0][0].event_id, TranscriptIds::PiEntry(kPiSession, "u1", "user"));
  EXPECT_EQ(events[0][0].record_timestamp, "2026-01-02T10:00:00.000Z");
}

TEST(PiTranscriptEventsTest, AHeaderStartsTheSessionWithItsFacts) {
  // A header with an id is identified by that id alone, not by kPiSession; one without is
  // identified by its line. The timestamp is unreadable in both.
  const std::vector<std::pair<std::string, std::optional<json::Guid>>> cases = {
      {R"({"type":"session","id":"hdr","timestamp":"bad time","cwd":"/w","version":3})",
       TranscriptIds::PiEntry("hdr", "session", "SessionStarted")},
      {R"({"type":"session","timestamp":"bad time","cwd":"/w","version":3})", std::nullopt},
  };
  for (const auto& [line, id] : cases) {
    PiTranscript transcript;
    auto events = transcript.Events(line);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event_type, "SessionStarted");
    EXPECT_EQ(events[0].event_id, id.value_or(TranscriptIds::PiHeaderLine(line)));
    // The unreadable time falls back for the event, while the original text is still kept as the
    // record timestamp.
    EXPECT_EQ(events[0].timestamp, kPiFallback);
    EXPECT_EQ(events[0].record_timestamp, "bad time");
    const auto& facts = PayloadOf<schema::SessionStarted>(events[0]).extensions().at("pi");
    EXPECT_EQ(PiField(facts, "cwd").string_value(), "/w");
    EXPECT_EQ(PiField(facts, "version").number_value(), 3.0);
    // Facts the header does not state are written as null, so the keys are present in any case.
    for (const char* key : {"parent_session", "source", "pi_version"}) {
      EXPECT_EQ(PiField(facts, key).kind_case(), google::protobuf::Value::kNullValue) << key;
    }
  }
}

TEST(PiTranscriptEventsTest, AssistantBlocksKeepTheirIndexInTheSuffix) {
  PiTranscript transcript;
  // Five blocks give three events. Block 0 is empty thinking and block 2 is a tool call without a
  // name, so both are skipped.
  const std::string line =
      R"({"type":"message","id":"a1","parentId":"u1","timestamp":"2026-01-02T10:00:00Z","message":{"role":"assistant",)"
      R"("content":[{"type":"thinking","thinking":""},{"type":"text","text":"one"},{"type":"toolCall","id":"t"},)"
      R"({"type":"text","text":"two"},{"type":"toolCall","id":"tc","name":"ls","arguments":{"path":"."}}],)"
      R"("model":"m","provider":"p","stopReason":"toolUse","usage":{"input":10,"cacheWrite":5,"cost":{"total":0.25}}}})";
  auto events = transcript.Events(line);
  ASSERT_EQ(events.size(), 3u);
  // The suffix holds the block's index in content, 1, 3 and 4, so a skipped block does not shift
  // the ids behind it.
  EXPECT_EQ(events[0].event_id, TranscriptIds::PiEntry(kPiSession, "a1", "assistant:1:text"));
  EXPECT_EQ(events[1].event_id, TranscriptIds::PiEntry(kPiSession, "a1", "assistant:3:text"));
  EXPECT_EQ(events[2].event_id, TranscriptIds::PiEntry(kPiSession, "a1", "assistant:4:tool:tc"));
  // Ticks follow the events given, not the block index: block 3 is the second event and so only
  // one tick later.
  EXPECT_EQ(events[1].timestamp.utc_ticks, events[0].timestamp.utc_ticks + 1);
  EXPECT_EQ(events[2].timestamp.utc_ticks, events[0].timestamp.utc_ticks + 2);
  ASSERT_NE(events[0].usage, nullptr);
  EXPECT_EQ(events[0].usage->input_tokens(), 10);
  // 10 input + 5 cache write = 15. The output count is missing and stays unset instead of becoming
  // 0.
  EXPECT_EQ(events[0].usage->total_tokens(), 15);
  EXPECT_FALSE(events[0].usage->has_output_tokens());
  EXPECT_EQ(events[0].usage->model(), "m");
  EXPECT_EQ(events[0].cache_creation_tokens, 5);
  // Usage, cache tokens and the turn's extension go on the first event only, so a sum over the
  // events counts the turn once.
  EXPECT_EQ(events[1].usage, nullptr);
  EXPECT_FALSE(events[1].cache_creation_tokens);
  const auto& turn = PayloadOf<schema::AssistantTextGenerated>(events[0]).extensions().at("pi");
  EXPECT_EQ(PiField(turn, "provider").string_value(), "p");
  EXPECT_EQ(PiField(turn, "stop_reason").string_value(), "toolUse");
  EXPECT_EQ(PiField(turn, "parent_id").string_value(), "u1");
  EXPECT_EQ(PiField(turn, "cost").number_value(), 0.25);
  EXPECT_TRUE(PayloadOf<schema::AssistantTextGenerated>(events[1]).extensions().empty());
  const auto& call = PayloadOf<schema::AssistantToolCallsGenerated>(events[2]).tool_calls(0);
  EXPECT_EQ(call.tool_kind(), "search");
  EXPECT_EQ(PiField(ArgumentsStruct(call), "path").string_value(), ".");

  // A turn known only by its cost still carries the extension.
  auto cost_only = transcript.Events(
      R"({"type":"message","message":{"role":"assistant","content":[{"type":"text","text":"x"}],"usage":{"cost":{"total":1}}}})");
  ASSERT_EQ(cost_only.size(), 1u);
  const auto& bare = PayloadOf<schema::AssistantTextGenerated>(cost_only[0]).extensions().at("pi");
  EXPECT_EQ(PiField(bare, "model").kind_case(), google::protobuf::Value::kNullValue);
  // A cost is not a token count, so it fills the extension but creates no usage.
  EXPECT_EQ(cost_only[0].usage, nullptr);
}

TEST(PiTranscriptEventsTest, ToolAndShellResultsCarryTheirOutcome) {
  struct Case {
    std::string message;
    std::optional<bool> success;  // none: the member is null
    bool has_extension;
  };
  // The outcome has three states: isError gives success a value, and without isError it is
  // unknown. The second message has neither an outcome nor details nor a tool name, so it gets no
  // extension at all, while details of 7 are enough for one with a null success.
  const std::vector<Case> cases = {
      {R"({"role":"toolResult","toolCallId":"c","toolName":"read","isError":true,"content":[{"type":"text","text":"no"}]})",
       false, true},
      {R"({"role":"toolResult","toolCallId":"c","content":"plain"})", std::nullopt, false},
      {R"({"role":"toolResult","toolCallId":"c","details":7})", std::nullopt, true},
  };
  for (const Case& c : cases) {
    PiTranscript transcript;
    auto events = transcript.Events(R"({"type":"message","id":"r","message":)" + c.message + "}");
    ASSERT_EQ(events.size(), 1u) << c.message;
    EXPECT_EQ(events[0].event_id, TranscriptIds::PiEntry(kPiSession, "r", "toolResult"));
    const auto& result = PayloadOf<schema::ToolResultReceived>(events[0]);
    EXPECT_EQ(result.call_id(), "c");
    // The first case does name its tool, yet the name is not set on the result.
    EXPECT_FALSE(result.has_tool_name());
    ASSERT_EQ(result.extensions().contains("pi"), c.has_extension) << c.message;
    if (!c.has_extension) continue;
    const auto& outcome = result.extensions().at("pi");
    if (c.success) {
      EXPECT_EQ(PiField(outcome, "success").bool_value(), *c.success);
    } else {
      EXPECT_EQ(PiField(outcome, "success").kind_case(), google::protobuf::Value::kNullValue);
    }
    // Null here, where a shell run by the user below has true.
    EXPECT_EQ(PiField(outcome, "user_bash").kind_case(), google::protobuf::Value::kNullValue);
  }
  // Details that are no object or array are kept as text, so the number 7 becomes the string "7".
  EXPECT_EQ(PiField(PayloadOf<schema::ToolResultReceived>(
                        PiTranscript().Events(R"({"type":"message","id":"r","message":)" + cases[2].message + "}")[0])
                        .extensions()
                        .at("pi"),
                    "details")
                .string_value(),
            "7");

  // A missing exit code leaves success null; it is not taken as a failure.
  const std::vector<std::pair<std::string, std::optional<bool>>> shells = {
      {R"("exitCode":0)", true}, {R"("exitCode":2)", false}, {R"("output":"x")", std::nullopt}};
  for (const auto& [members, success] : shells) {
    PiTranscript transcript;
    auto events =
        transcript.Events(R"({"type":"message","message":{"role":"bashExecution","command":"make",)" + members + "}}");
    // One shell entry gives a call and its result, with the result one tick later so that it sorts
    // behind the call.
    ASSERT_EQ(events.size(), 2u);
    const auto& call = PayloadOf<schema::AssistantToolCallsGenerated>(events[0]).tool_calls(0);
    // None of these entries has an id, and the call id is then this fixed one.
    EXPECT_EQ(call.call_id(), "pi-bash-x");
    EXPECT_EQ(call.tool_kind(), "execute");
    EXPECT_EQ(PiField(ArgumentsStruct(call), "command").string_value(), "make");
    EXPECT_EQ(events[1].timestamp.utc_ticks, events[0].timestamp.utc_ticks + 1);
    const auto& outcome = PayloadOf<schema::ToolResultReceived>(events[1]).extensions().at("pi");
    EXPECT_TRUE(PiField(outcome, "user_bash").bool_value());
    EXPECT_EQ(PiField(outcome, "command").string_value(), "make");
    if (success) {
      EXPECT_EQ(PiField(outcome, "success").bool_value(), *success) << members;
    } else {
      EXPECT_EQ(PiField(outcome, "success").kind_case(), google::protobuf::Value::kNullValue);
    }
  }
}

TEST(PiTranscriptEventsTest, ASubagentReportIsSummedAndLosesItsMessages) {
  PiTranscript transcript;
  // The first run succeeds despite its errorMessage, because its exit code is 0; the second fails
  // because it was aborted. The third item is a plain string and is no run at all.
  const std::string details =
      R"({"mode":"parallel","results":[{"exitCode":0,"errorMessage":"warned","usage":{"input":5,"cost":0.5},)"
      R"("messages":[{"role":"user","content":"long"}]},{"stopReason":"aborted","usage":{"input":7}},"text"]})";
  auto events = transcript.Events(
      R"({"type":"message","id":"r","message":{"role":"toolResult","toolCallId":"c","toolName":"task","details":)" +
      details + "}}");
  ASSERT_EQ(events.size(), 1u);
  const auto& outcome = PayloadOf<schema::ToolResultReceived>(events[0]).extensions().at("pi");
  const auto& summary = PiField(outcome, "subagent").struct_value();
  EXPECT_EQ(PiField(summary, "mode").string_value(), "parallel");
  // The string item is not counted, so three items give a count of two: one success and one
  // failure.
  EXPECT_EQ(PiField(summary, "result_count").number_value(), 2);
  EXPECT_EQ(PiField(summary, "success_count").number_value(), 1);
  EXPECT_EQ(PiField(summary, "failure_count").number_value(), 1);
  // 5 + 7 = 12. Only one run states a cost, so the sum is that 0.5, and output tokens, which
  // neither states, are null rather than 0.
  EXPECT_EQ(PiField(summary, "input_tokens").number_value(), 12);
  EXPECT_EQ(PiField(summary, "cost").number_value(), 0.5);
  EXPECT_EQ(PiField(summary, "output_tokens").kind_case(), google::protobuf::Value::kNullValue);
  // The details are kept with all three items in place, and only the long messages member is taken
  // out of a run; its usage stays.
  const auto& results = PiField(PiField(outcome, "details_json").struct_value(), "results").list_value();
  ASSERT_EQ(results.values_size(), 3);
  EXPECT_FALSE(results.values(0).struct_value().fields().contains("messages"));
  EXPECT_TRUE(results.values(0).struct_value().fields().contains("usage"));
  EXPECT_EQ(results.values(2).string_value(), "text");
  // The details went into details_json, so the text form stays null.
  EXPECT_EQ(PiField(outcome, "details").kind_case(), google::protobuf::Value::kNullValue);
}

// Checks the rules behind the extension directly, on parsed details without a transcript line
// around them.
TEST(PiDetailsTest, WhatCountsAsASubagentReport) {
  const auto parse = [](const std::string& text) { return *JsonDocument::Parse(text); };
  struct Case {
    std::optional<std::string> tool;
    std::string details;
    bool subagent;
  };
  // The tool name is matched without regard to case. Details with a mode member count even without
  // a tool name and with an empty mode, but an array or a string does not count, even under the
  // name "subagent".
  const std::vector<Case> cases = {
      {"SubAgent", R"({"results":[]})", true}, {"read", R"({"path":"a"})", false},
      {std::nullopt, R"({"mode":""})", true},  {"subagent", R"([1])", false},
      {"subagent", R"("text")", false},
  };
  for (const Case& c : cases) {
    const JsonDocument document = parse(c.details);
    EXPECT_EQ(PiDetails::IsSubagent(c.tool, document.Root()), c.subagent) << c.details;
  }
  const JsonDocument empty = parse(R"({"results":[]})");
  const auto summary = PiDetails::Subagent(std::string("SubAgent"), empty.Root());
  // Must hold before the summary is dereferenced. An empty results list is still a report, with
  // counts of 0 but no token sum.
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->result_count, 0);
  EXPECT_EQ(summary->failure_count, 0);
  EXPECT_FALSE(summary->input_tokens);
  const JsonDocument plain = parse(R"({"path":"a"})");
  // Details take exactly one of two forms here: an object goes out as JSON and has no text, and a
  // string goes out as text and has no JSON.
  EXPECT_EQ(PiDetails::DetailsJson(std::string("read"), plain.Root()), R"({"path":"a"})");
  EXPECT_FALSE(PiDetails::DetailsText(plain.Root()));
  EXPECT_FALSE(PiDetails::Subagent(std::string("read"), plain.Root()));
  const JsonDocument text = parse(R"("note")");
  EXPECT_EQ(PiDetails::DetailsText(text.Root()), "note");
  EXPECT_FALSE(PiDetails::DetailsJson(std::nullopt, text.Root()));

  // An exit code of 0 outweighs an errorMessage, which alone would mean failure. Stop reasons are
  // matched by exact case, so "Error" is not a failure while "error" is. An exit code of 0.5 does
  // not save an aborted run.
  const std::vector<std::pair<std::string, bool>> runs = {
      {R"({"exitCode":0,"errorMessage":"x"})", false},
      {R"({"exitCode":1})", true},
      {R"({"errorMessage":"x"})", true},
      {R"({"stopReason":"error"})", true},
      {R"({"stopReason":"Error"})", false},
      {R"({"exitCode":0.5,"stopReason":"aborted"})", true},
  };
  for (const auto& [run, failed] : runs) {
    const JsonDocument document = parse(run);
    EXPECT_EQ(PiDetails::IsFailedSubagentResult(JsonMembers(document)), failed) << run;
  }
}

TEST(PiTranscriptEventsTest, CompactionsAndBranchSummaries) {
  PiTranscript transcript;
  auto compact = transcript.Events(R"({"type":"compaction","id":"k","summary":"s","firstKeptEntryId":"u1"})");
  ASSERT_EQ(compact.size(), 1u);
  EXPECT_EQ(compact[0].event_type, "ContextCompacted");
  EXPECT_EQ(compact[0].event_id, TranscriptIds::PiEntry(kPiSession, "k", "compaction"));
  const auto& kept = std::get<ContextCompactedEvent>(compact[0].payload);
  // A small entry is kept in full, with the truncated mark unset.
  EXPECT_TRUE(kept.replacement_history);
  EXPECT_FALSE(kept.replacement_history_truncated);
  // The line is 70'044 bytes long, 44 around a summary of 70'000, which is more than a compaction
  // event keeps.
  const std::string big = R"({"type":"compaction","id":"k2","summary":")" + std::string(70'000, 'x') + "\"}";
  const std::vector<CanonicalEvent> cut_events = transcript.Events(big);
  ASSERT_EQ(cut_events.size(), 1u);
  const auto& cut = std::get<ContextCompactedEvent>(cut_events[0].payload);
  // An oversized history is dropped whole, not cut to fit. The mark and the byte count, which is
  // that of the entire line, record what is gone.
  EXPECT_TRUE(cut.replacement_history_truncated);
  EXPECT_FALSE(cut.replacement_history);
  EXPECT_EQ(cut.replacement_history_bytes, static_cast<int32_t>(big.size()));

  // A summary of blanks counts as empty and gives no event.
  EXPECT_TRUE(transcript.Events(R"({"type":"branch_summary","id":"b0","summary":"  "})").empty());
  auto branch = transcript.Events(
      R"({"type":"branch_summary","id":"b","parentId":"k","fromId":"u9","summary":"went back","details":null,"fromHook":true})");
  ASSERT_EQ(branch.size(), 1u);
  EXPECT_EQ(branch[0].event_id, TranscriptIds::PiEntry(kPiSession, "b", "branch_summary"));
  // A branch summary comes out as assistant text, and these facts are what tells it from a normal
  // reply. An explicit null for details stays null.
  const auto& facts = PayloadOf<schema::AssistantTextGenerated>(branch[0]).extensions().at("pi");
  EXPECT_EQ(PiField(facts, "from_id").string_value(), "u9");
  EXPECT_EQ(PiField(facts, "parent_id").string_value(), "k");
  EXPECT_EQ(PiField(facts, "details").kind_case(), google::protobuf::Value::kNullValue);
  EXPECT_TRUE(PiField(facts, "from_hook").bool_value());
}

TEST(PiToolKindsTest, NamesMatchExactly) {
  // Case counts: "bash" is "execute" but "Bash" is "other". Listing and finding files are both
  // "search", and an absent name is treated like an empty one.
  const std::vector<std::pair<std::optional<std::string_view>, std::string_view>> cases = {
      {"bash", "execute"}, {"powershell", "execute"}, {"Bash", "other"},       {"ls", "search"}, {"find", "search"},
      {"write", "edit"},   {"read", "read"},          {std::nullopt, "other"}, {"", "other"}};
  for (const auto& [name, kind] : cases) EXPECT_EQ(PiToolKinds::Of(name), kind) << name.value_or("(none)");
}

TEST(PiTranscriptEventsTest, IsRegisteredForItsKey) {
  // Has to run before the lookup, which must then return the shared instance itself, as the
  // address comparison shows.
  PiTranscripts::Register();
  EXPECT_EQ(TranscriptProjection::For("pi"), &PiTranscriptEvents::Instance());
}

}  // namespace
}  // namespace drav
