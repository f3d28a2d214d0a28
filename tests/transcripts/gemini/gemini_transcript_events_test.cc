#include "transcripts/gemini/gemini_transcript_events.h"

#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "schema/tolvane/agent/v2/events.pb.h"
#include "schema/tolvane/agent/v2/usage.pb.h"
#include "schema/tolvane/agent/v2/value_types.pb.h"
#include "tests/support/quiet_line_expectations.h"
#include "tests/transcripts/canonical_event_payload.h"
#include "transcripts/transcript_ids.h"
#include "transcripts/transcript_projection.h"

namespace drav {
namespace {

using testing_support::ArgumentsStruct;
using testing_support::PayloadOf;

constexpr char kGeminiRecordId[] = "5b1c7f3e-2a4d-4e6f-8a9b-0c1d2e3f4a5b";

class GeminiLog {
 public:
  GeminiLog() : context_(GeminiTranscriptEvents::Instance().CreateContext(std::nullopt, std::nullopt)) {}
  std::shared_ptr<const ProjectionResult> Project(const std::string& line) {
    return GeminiTranscriptEvents::Instance().Project(line, 1, now_, *context_);
  }
  std::vector<CanonicalEvent> Events(const std::string& line) { return Project(line)->events(); }
  // What the server acknowledged.
  void Store(const std::vector<CanonicalEvent>& events) {
    for (const CanonicalEvent& event : events) context_->MarkPersisted(event.event_id);
  }
  json::DateTimeOffset now_{json::DateTimeOffset::kUnixEpochTicks, 0};

 private:
  std::unique_ptr<TranscriptContext> context_;
};

std::string GeminiRecord(const std::string& members, const std::string& id = kGeminiRecordId) {
  return R"({"id":")" + id + R"(","timestamp":"2026-12-19T10:00:00.000Z","type":"gemini",)" + members + "}";
}

const std::string kShellCall =
    R"({"id":"call-1","name":"run_shell_command","args":{"command":"ls"},"status":"success",)"
    R"("displayName":"Shell","description":"Runs ls","agentId":"0F8FAD5B-D9CB-469F-A165-70867728950E",)"
    R"("result":[{"functionResponse":{"id":"call-1","response":{"output":"a\nb"}}},{"text":"raw"}]})";

TEST(GeminiTranscriptEventsTest, RejectsOnlyEmptyNonJsonAndNonObjectLines) {
  struct Case {
    std::string line;
    std::optional<std::string> rejected;
  };
  const std::vector<Case> cases = {
      {"", "empty line"},
      {"\"x\"", "not a JSON object"},
      {"{\"type\":}", "not JSON: "},
      {R"({"$set":{"summary":"A title"}})", std::nullopt},
      {R"({"type":"gemini","$set":"x","content":"hi"})", std::nullopt},
      {R"({"type":7,"content":"hi"})", std::nullopt},
      {R"({"type":"info","content":"hi"})", std::nullopt},
      {R"({"type":"user","content":""})", std::nullopt},
      {R"({"type":"user","content":"<session_context>cwd</session_context>"})", std::nullopt},
      {R"({"type":"gemini","content":""})", std::nullopt},
      {R"({"type":"gemini","toolCalls":[{"id":"c"},{"name":"n"},7]})", std::nullopt},
  };
  for (const Case& c : cases) {
    GeminiLog log;
    auto result = log.Project(c.line);
    testing_support::ExpectNoEventsOf(*result, c.line, c.rejected);
  }
}

TEST(GeminiTranscriptEventsTest, AUserRecordTakesItsTextPartsOnly) {
  GeminiLog log;
  auto events = log.Events(R"({"id":")" + std::string(kGeminiRecordId) +
                           R"(","type":"user","content":[{"text":"look"},{"functionResponse":{"x":1},"text":"no"},)"
                           R"({"text":""},{"text":"here"}]})");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(PayloadOf<schema::UserMessageReceived>(events[0]).content(), "look\nhere");
  EXPECT_EQ(events[0].event_id.ToString(), kGeminiRecordId);
  // No timestamp: the caller's time.
  EXPECT_EQ(events[0].timestamp, log.now_);
  EXPECT_FALSE(events[0].record_timestamp);
}

TEST(GeminiTranscriptEventsTest, AGeminiRecordGivesThinkingTextCallAndResultOneTickApart) {
  GeminiLog log;
  const std::string line = GeminiRecord(
      R"("content":"Listing.","thoughts":[{"subject":"Plan","description":"list files"},{"subject":"Only"},{}],)"
      R"("model":"gemini-2.5-pro","tokens":{"input":100,"cached":30,"output":20,"thoughts":4,"tool":2},)"
      R"("toolCalls":[)" +
      kShellCall + "]");
  auto events = log.Events(line);
  ASSERT_EQ(events.size(), 4u);
  const json::Guid record = *json::Guid::Parse(kGeminiRecordId);
  const std::vector<std::string> suffixes = {"thinking", "text", "tool:call-1", "result:call-1"};
  const int64_t base = events[0].timestamp.utc_ticks;
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].event_id, TranscriptIds::Sibling(record, suffixes[i])) << i;
    EXPECT_EQ(events[i].timestamp.utc_ticks, base + static_cast<int64_t>(i)) << i;
    EXPECT_EQ(events[i].record_timestamp, "2026-12-19T10:00:00.000Z");
    EXPECT_EQ(events[i].usage != nullptr, i == 0) << i;
  }
  EXPECT_EQ(PayloadOf<schema::AssistantThinkingGenerated>(events[0]).content(), "**Plan**\nlist files\n\nOnly");
  EXPECT_FALSE(PayloadOf<schema::AssistantThinkingGenerated>(events[0]).has_encrypted());
  EXPECT_EQ(PayloadOf<schema::AssistantTextGenerated>(events[1]).content(), "Listing.");
  const auto& calls = PayloadOf<schema::AssistantToolCallsGenerated>(events[2]);
  EXPECT_EQ(calls.tool_calls(0).tool_name(), "run_shell_command");
  EXPECT_EQ(calls.tool_calls(0).tool_kind(), "execute");
  EXPECT_EQ(ArgumentsStruct(calls.tool_calls(0)).fields().at("command").string_value(), "ls");
  const google::protobuf::Struct& call_ext = calls.extensions().at("gemini");
  EXPECT_EQ(call_ext.fields().at("display_name").string_value(), "Shell");
  EXPECT_EQ(call_ext.fields().at("agent_id").string_value(), "0f8fad5bd9cb469fa16570867728950e");
  const auto& result = PayloadOf<schema::ToolResultReceived>(events[3]);
  EXPECT_EQ(result.result(), "a\nb\n{\"text\":\"raw\"}");
  EXPECT_TRUE(result.extensions().at("gemini").fields().at("success").bool_value());
  EXPECT_EQ(result.extensions().at("gemini").fields().at("status").string_value(), "success");

  const schema::TokenUsage& usage = *events[0].usage;
  EXPECT_EQ(usage.input_tokens(), 70);
  EXPECT_EQ(usage.cached_input_tokens(), 30);
  EXPECT_EQ(usage.output_tokens(), 20);
  EXPECT_EQ(usage.total_tokens(), 120);
  EXPECT_EQ(usage.reasoning_tokens(), 4);
  EXPECT_EQ(usage.model(), "gemini-2.5-pro");
  EXPECT_EQ(usage.additional_counts().fields().at("tool_use_prompt_tokens").number_value(), 2);

  // Stored, the same record gives nothing; written again with a second
  // call, only that call and its result, without usage.
  log.Store(events);
  EXPECT_TRUE(log.Project(line)->events().empty());
  const std::string grown = GeminiRecord(
      R"("content":"Listing.","thoughts":[{"subject":"Plan","description":"list files"}],"model":"m","tokens":{"input":1},)"
      R"("toolCalls":[)" +
      kShellCall + R"(,{"id":"call-2","name":"ask_user","args":"not an object"}])");
  events = log.Events(grown);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event_id, TranscriptIds::Sibling(record, "tool:call-2"));
  const schema::ToolCallInfo& ask = PayloadOf<schema::AssistantToolCallsGenerated>(events[0]).tool_calls(0);
  EXPECT_EQ(ask.tool_name(), "AskUserQuestion");
  EXPECT_EQ(ask.tool_kind(), "other");
  EXPECT_FALSE(ask.has_arguments());
  // A call still running has its result event, empty.
  EXPECT_FALSE(PayloadOf<schema::ToolResultReceived>(events[1]).has_result());
  EXPECT_FALSE(PayloadOf<schema::ToolResultReceived>(events[1]).extensions().contains("gemini"));
  EXPECT_EQ(events[0].usage, nullptr);
  EXPECT_EQ(events[1].usage, nullptr);
}

TEST(GeminiTranscriptEventsTest, UsageFromTheRecordsTokens) {
  struct Case {
    std::string members;
    std::optional<int64_t> input, output, cached, total, reasoning;
    bool none = false;
  };
  const std::vector<Case> cases = {
      {R"("model":"m","tokens":{"cached":30})", std::nullopt, std::nullopt, 30, 30, std::nullopt},
      {R"("tokens":{"input":10,"cached":30})", 0, std::nullopt, 30, 30, std::nullopt},
      {R"("tokens":{"thoughts":5})", {}, {}, {}, {}, {}, true},
      {R"("model":"m","tokens":{"thoughts":5})", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 5},
      {R"("model":"m")", {}, {}, {}, {}, {}, true},
      {R"("tokens":{"output":3,"tool":0})", std::nullopt, 3, std::nullopt, 3, std::nullopt},
  };
  for (const Case& c : cases) {
    GeminiLog log;
    auto events = log.Events(GeminiRecord(R"("content":"x",)" + c.members));
    ASSERT_EQ(events.size(), 1u) << c.members;
    if (c.none) {
      EXPECT_EQ(events[0].usage, nullptr) << c.members;
      continue;
    }
    ASSERT_NE(events[0].usage, nullptr) << c.members;
    const schema::TokenUsage& usage = *events[0].usage;
    const auto get = [](bool has, int64_t value) { return has ? std::optional(value) : std::nullopt; };
    EXPECT_EQ(get(usage.has_input_tokens(), usage.input_tokens()), c.input) << c.members;
    EXPECT_EQ(get(usage.has_output_tokens(), usage.output_tokens()), c.output) << c.members;
    EXPECT_EQ(get(usage.has_cached_input_tokens(), usage.cached_input_tokens()), c.cached) << c.members;
    EXPECT_EQ(get(usage.has_total_tokens(), usage.total_tokens()), c.total) << c.members;
    EXPECT_EQ(get(usage.has_reasoning_tokens(), usage.reasoning_tokens()), c.reasoning) << c.members;
    EXPECT_FALSE(usage.has_additional_counts()) << c.members;
  }
}

TEST(GeminiTranscriptEventsTest, IdsOfARecordWithoutAGuidFollowTheWholeLine) {
  GeminiLog log;
  const std::string a = R"({"id":"u-1","type":"user","content":"hi"})";
  const std::string b = R"({"id":"u-1","type":"user","content":"hi" })";
  EXPECT_EQ(log.Events(a).at(0).event_id, TranscriptIds::GeminiRecord("u-1", a));
  EXPECT_NE(log.Events(a).at(0).event_id, log.Events(b).at(0).event_id);
  EXPECT_EQ(log.Events(a).at(0).event_id, log.Events(a).at(0).event_id);
}

TEST(GeminiTranscriptEventsTest, ToolKindsExtensionsAndCanonicalIds) {
  const std::vector<std::pair<std::optional<std::string_view>, std::string_view>> kinds = {
      {"read_many_files", "read"},
      {"replace", "edit"},
      {"search_file_content", "search"},
      {"google_web_search", "fetch"},
      {"run_shell_command", "execute"},
      {"Read_File", "other"},
      {std::nullopt, "other"}};
  for (const auto& [name, kind] : kinds) EXPECT_EQ(GeminiToolKinds::Of(name), kind) << name.value_or("null");
  EXPECT_FALSE(GeminiExtension::ToolCall(std::nullopt, std::nullopt, std::nullopt));
  const auto call = GeminiExtension::ToolCall(std::nullopt, "d", std::nullopt);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->fields().at("display_name").kind_case(), google::protobuf::Value::kNullValue);
  EXPECT_FALSE(GeminiExtension::ToolResult(std::nullopt));
  EXPECT_FALSE(GeminiExtension::ToolResult("error")->fields().at("success").bool_value());
  EXPECT_EQ(GeminiTranscriptEvents::CanonicalId("{0F8FAD5B-D9CB-469F-A165-70867728950E}"),
            "0f8fad5bd9cb469fa16570867728950e");
  EXPECT_EQ(GeminiTranscriptEvents::CanonicalId("codebase_investigator"), "codebase_investigator");
  EXPECT_EQ(GeminiTranscriptEvents::CanonicalId(std::nullopt), std::nullopt);
  GeminiTranscripts::Register();
  EXPECT_EQ(TranscriptProjection::For("gemini"), &GeminiTranscriptEvents::Instance());
  TranscriptProjection::Register("gemini", nullptr);
}

}  // namespace
}  // namespace drav
