/*
 * Feeds rollout lines, one JSON text at a time, to the CodexRolloutEvents singleton and checks the
 * events, amendments and rejections that come back. What a line yields depends on the lines before
 * it: a context carries the waiting command and patch results, the announced search ids, the model
 * and the cluster of tracked events to which a token count is attributed. The order of lines and
 * the place of batch boundaries are therefore part of most cases, and a fresh context is made
 * wherever earlier lines must not count. Small builders paste the lines together as raw JSON, and
 * the expected values are parsed and compared as protobuf messages. The last tests run whole
 * fixture files against golden dumps, an external hash tool and cut-off input.
 */
#include "transcripts/codex/codex_rollout_events.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdio>
#include <fstream>
#include <set>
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
#include "transcripts/transcript_ids.h"
#include "transcripts/transcript_projection.h"

namespace drav {
namespace {

// Differs from the default timestamp of Line, so a test can tell a line's own time from the
// fallback.
const json::DateTimeOffset kUntimedFallback = json::DateTimeOffset::Parse("2026-01-02T03:04:05Z").value();

// One rollout's projection in a fresh context.
class Rollout {
 public:
  // The singleton holds no state of a rollout that these tests rely on. Two Rollout objects
  // project independently, and dropping one forgets its pairings and its cluster.
  Rollout() : context_(CodexRolloutEvents::Instance().CreateContext(std::nullopt, std::nullopt)) {}
  std::shared_ptr<const ProjectionResult> Project(std::string_view line) {
    // The count is raised before the call, so the first line projected is number 1. Empty and
    // rejected lines count too.
    return CodexRolloutEvents::Instance().Project(line, ++line_number_, kUntimedFallback, *context_);
  }
  // Returned by value, since the pointer to the result is a temporary that ends with this
  // statement. Rejections and amendments are lost here: a rejected line looks like one without
  // events, so tests that care call Project.
  std::vector<CanonicalEvent> Events(std::string_view line) { return Project(line)->events(); }
  // The cast is unchecked. It holds because the context came from the Codex singleton's own
  // CreateContext.
  CodexRolloutContext& context() { return static_cast<CodexRolloutContext&>(*context_); }
  void BeginBatch() { context_->BeginBatch(); }

 private:
  // Owned here and lent to each Project call, which changes it.
  std::unique_ptr<TranscriptContext> context_;
  int32_t line_number_ = 0;
};

// The payload is pasted in as raw JSON and must be one complete value; type and timestamp are not
// escaped. Equal arguments give byte-identical lines, and with them equal record ids, so a test
// that needs two distinct records must vary the text or the timestamp.
std::string Line(std::string_view type, std::string_view payload,
                 std::string_view timestamp = "2026-03-01T10:00:00.000Z") {
  return R"({"timestamp":")" + std::string(timestamp) + R"(","type":")" + std::string(type) +
         R"(","payload":)" + std::string(payload) + "}";
}
std::string Item(std::string_view payload) { return Line("response_item", payload); }
std::string Msg(std::string_view payload) { return Line("event_msg", payload); }

// The text goes into a JSON string unescaped, so it must hold no quotes or backslashes.
std::string Assistant(std::string_view text) {
  return Item(R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
              std::string(text) + R"("}]})");
}
std::string Reasoning(std::string_view text) { return Item(R"({"type":"reasoning","content":")" + std::string(text) + R"("})"); }
// The arguments are a JSON string that holds an object, not an object itself. The tool search line
// further down uses the other form.
std::string Call(std::string_view call_id, std::string_view name = "shell") {
  return Item(R"({"type":"function_call","name":")" + std::string(name) + R"(","arguments":"{}","call_id":")" +
              std::string(call_id) + R"("})");
}
std::string CallOutput(std::string_view call_id) {
  return Item(R"({"type":"function_call_output","call_id":")" + std::string(call_id) + R"(","output":"ok"})");
}
// Only the exit code is given, so the other members of the resulting exec extension are expected
// to be null.
std::string ExecEnd(std::string_view call_id, int exit_code = 0) {
  return Msg(R"({"type":"exec_command_end","call_id":")" + std::string(call_id) + R"(","exit_code":)" +
             std::to_string(exit_code) + "}");
}
// The empty changes object turns into an empty array in the patch extension.
std::string PatchEnd(std::string_view call_id) {
  return Msg(R"({"type":"patch_apply_end","call_id":")" + std::string(call_id) + R"(","success":true,"changes":{}})");
}
// The extra text lands inside info, right after the usage object, so it has to begin with a comma
// when it is not empty.
std::string TokenCount(std::string_view last_usage, std::string_view extra = "") {
  return Msg(R"({"type":"token_count","info":{"last_token_usage":)" + std::string(last_usage) +
             std::string(extra) + "}}");
}

using testing_support::ArgumentsStruct;
using testing_support::PayloadOf;

// Uses EXPECT, as ASSERT would need a function that returns void. Text that does not parse fails
// the test and yields an empty Struct, so the caller can go on.
google::protobuf::Struct ExpectedStruct(std::string_view text) {
  auto parsed = StructFromJsonText(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : google::protobuf::Struct();
}

// The member order of a Struct is not fixed in this text. It serves failure messages and dumps
// that are later compared by value, not comparison as a string.
std::string JsonOf(const google::protobuf::Message& message) {
  std::string text;
  (void)google::protobuf::util::MessageToJsonString(message, &text);
  return text;
}

// The event's extension `key` equals the JSON object `expected`.
::testing::AssertionResult HasExtension(const CanonicalEvent& event, std::string_view key, std::string_view expected) {
  // A null map means that this payload holds no extensions; it is reported like a missing key.
  ExtensionMap* map = SchemaExtensions::Of(event.payload);
  if (map == nullptr || !map->contains(std::string(key))) return ::testing::AssertionFailure() << "no " << key;
  const google::protobuf::Struct& got = map->at(std::string(key));
  // Compares whole messages, so an unexpected extra member fails just as a missing one does, and a
  // null member is not the same as an absent one.
  if (google::protobuf::util::MessageDifferencer::Equals(got, ExpectedStruct(expected))) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << JsonOf(got);
}

// Not the opposite of HasExtension, which also fails when the key is there with another value.
bool HasNoExtension(const CanonicalEvent& event, std::string_view key) {
  ExtensionMap* map = SchemaExtensions::Of(event.payload);
  return map == nullptr || !map->contains(std::string(key));
}

// std::get throws when the payload is of another type, so the event must already be known to be a
// usage event.
const UsageApplied& UsageOf(const CanonicalEvent& event) { return std::get<UsageApplied>(event.payload); }

// A rejection is kept for text that is not a JSON object. An object of an unknown type, or one
// that lacks what its type needs, passes silently: no rejection, no event and no amendment.
TEST(CodexRolloutEventsTest, RejectsOnlyEmptyNonJsonAndNonObjectLines) {
  struct Case {
    std::string line;
    std::optional<std::string> reason;  // the prefix of the rejection; none for the empty result
  };
  // A no-break space counts as blank, like a tab. The session_meta text lacks its closing brace
  // and so is unfinished JSON, while "{} trailing" is a whole value with something after it; both
  // count as not JSON.
  const std::vector<Case> cases = {
      {"", "empty line"},
      {" \t\u00a0", "empty line"},
      {"[1,2]", "not a JSON object"},
      {"\"text\"", "not a JSON object"},
      {R"({"type":"session_meta")", "not JSON: "},
      {"{} trailing", "not JSON: "},
      {"{}", std::nullopt},
      {R"({"type":5,"payload":{}})", std::nullopt},
      {R"({"type":"response_item"})", std::nullopt},
      {R"({"type":"response_item","payload":"text"})", std::nullopt},
      {R"({"type":"session_meta","payload":[]})", std::nullopt},
      {R"({"type":"mystery","payload":{}})", std::nullopt},
      {Item(R"({"type":"local_shell_call"})"), std::nullopt},
      {Item(R"({"type":"message","role":"system","content":[{"type":"input_text","text":"x"}]})"), std::nullopt},
      {Item(R"({"type":"message","role":"user","content":"plain"})"), std::nullopt},
      {Item(R"({"type":"message","role":"user","content":[{"type":"input_image","text":"x"}]})"), std::nullopt},
      {Item(R"({"type":"function_call","name":"shell","call_id":5})"), std::nullopt},
      {Item(R"({"type":"function_call_output","output":"x"})"), std::nullopt},
      {Msg(R"({"type":"agent_reasoning","text":"x"})"), std::nullopt},
      {Msg(R"({"type":"exec_command_end"})"), std::nullopt},
  };
  for (const Case& c : cases) {
    // A new context for each case, so that no earlier line can supply a pairing or a cluster.
    Rollout rollout;
    auto result = rollout.Project(c.line);
    if (c.reason) {
      // Has to stop the test on failure, because the next line dereferences the rejection.
      ASSERT_TRUE(result->rejected()) << c.line;
      EXPECT_TRUE(result->rejected()->starts_with(*c.reason)) << *result->rejected();
      // After this prefix comes the parser's own wording, which is not pinned down; the test asks
      // only that something follows it.
      if (*c.reason != "not JSON: ") {
        EXPECT_EQ(*result->rejected(), *c.reason);
      } else {
        EXPECT_GT(result->rejected()->size(), c.reason->size());
      }
    } else {
      // The message dereferences the rejection. That is sound because it is evaluated only when
      // the check fails, which is when a rejection exists.
      EXPECT_FALSE(result->rejected()) << c.line << ": " << *result->rejected();
      EXPECT_TRUE(result->events().empty()) << c.line;
      EXPECT_TRUE(result->amendments().empty()) << c.line;
    }
  }
}

// The id depends on the bytes of the line alone: two fresh contexts give the same one, so
// projecting a file again finds the same events.
TEST(CodexRolloutEventsTest, RecordIdsAreTheLineDigestAndRepeatable) {
  const std::string line = Assistant("same words");
  Rollout first;
  Rollout second;
  const auto a = first.Events(line);
  const auto b = second.Events(line);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].event_id, b[0].event_id);
  EXPECT_EQ(a[0].event_id, TranscriptIds::CodexRecord(line));
  // The GUID's bytes are the canonical (big-endian) XXH3-128 digest.
  XXH128_canonical_t canonical;
  // The hash value is held in the machine's own byte order; the canonical form fixes the order, so
  // the expected bytes are the same on every platform.
  XXH128_canonicalFromHash(&canonical, XXH3_128bits(line.data(), line.size()));
  // The length is given explicitly, as a digest may contain zero bytes that would end a C string
  // early.
  EXPECT_EQ(TranscriptIds::MixedOrderBytes(a[0].event_id),
            std::string(reinterpret_cast<const char*>(canonical.digest), sizeof canonical.digest));
  // The event has both the parsed instant, where ".000" makes no difference, and the text of the
  // timestamp exactly as the line had it.
  EXPECT_EQ(a[0].timestamp, json::DateTimeOffset::Parse("2026-03-01T10:00:00Z").value());
  EXPECT_EQ(a[0].record_timestamp, "2026-03-01T10:00:00.000Z");

  // A timestamp that is a number is treated as missing. The event takes the caller's fallback, and
  // its record timestamp stays unset rather than showing a time the line did not have.
  Rollout fallback;
  auto untimed = fallback.Events(R"({"type":"response_item","timestamp":7,"payload":)"
                                 R"({"type":"message","role":"user","content":[{"type":"input_text","text":"x"}]}})");
  ASSERT_EQ(untimed.size(), 1u);
  EXPECT_EQ(untimed[0].timestamp, kUntimedFallback);
  EXPECT_EQ(untimed[0].record_timestamp, std::nullopt);
}

TEST(CodexRolloutEventsTest, SessionMetaStartsTheSessionUnlessASubagent) {
  Rollout rollout;
  auto events = rollout.Events(Line(
      "session_meta",
      R"({"cwd":"/repo","originator":"codex_cli_rs","cli_version":"0.46.0","source":"exec","model_provider":"openai"})"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, "SessionStarted");
  // The extension has a fixed set of members: what the line leaves out is written as null, not
  // dropped.
  EXPECT_TRUE(HasExtension(events[0], "codex",
                           R"({"cwd":"/repo","originator":"codex_cli_rs","cli_version":"0.46.0","source":"exec",)"
                           R"("model_provider":"openai","git":null,"workspace_root":null})"));
  // The model provider is not taken for the model, which this line does not name.
  EXPECT_FALSE(PayloadOf<schema::SessionStarted>(events[0]).has_model());

  // A second session_meta in the same context starts a session again. Its source is an object
  // rather than a string, so it comes out as null, and a git object is filled up with nulls to its
  // three members.
  events = rollout.Events(Line("session_meta", R"({"source":{"vscode":{}},"git":{"branch":"b"}})"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(HasExtension(events[0], "codex",
                           R"({"cwd":null,"originator":null,"cli_version":null,"source":null,"model_provider":null,)"
                           R"("git":{"commit_hash":null,"branch":"b","repository_url":null},"workspace_root":null})"));

  // Two marks make a subagent: thread_source with that value, or a source whose subagent member is
  // an object. The last line shows that a plain string there does not count, so that session still
  // starts.
  EXPECT_TRUE(rollout.Events(Line("session_meta", R"({"thread_source":"subagent","cwd":"/r"})")).empty());
  EXPECT_TRUE(rollout.Events(Line("session_meta", R"({"source":{"subagent":{"thread_spawn":{}}}})")).empty());
  EXPECT_EQ(rollout.Events(Line("session_meta", R"({"source":{"subagent":"review"}})")).size(), 1u);
}

TEST(CodexRolloutEventsTest, UserMessagesJoinTextBlocksAndCarryTurnFacts) {
  Rollout rollout;
  // The empty text block and the image add nothing, not even a separator: "", "one", image, "two"
  // gives "one\ntwo". The number 3 among the kinds is dropped because it is not a string.
  auto events = rollout.Events(Item(
      R"({"type":"message","role":"user","content":[{"type":"input_text","text":""},{"type":"input_text","text":"one"},)"
      R"({"type":"input_image","image_url":"x"},{"type":"text","text":"two"}],)"
      R"("internal_chat_message_metadata_passthrough":{"turn_id":"t-1","content_item_kinds":["user.text",3,"user.image"]}})"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(PayloadOf<schema::UserMessageReceived>(events[0]).content(), "one\ntwo");
  EXPECT_TRUE(HasExtension(events[0], "codex", R"({"turn_id":"t-1","content_item_kinds":["user.text","user.image"]})"));

  // An empty turn id counts as none, and with no kinds either there is nothing to store, so the
  // extension is left out entirely.
  events = rollout.Events(Item(R"({"type":"message","role":"user","content":[{"type":"input_text","text":"x"}],)"
                               R"("internal_chat_message_metadata_passthrough":{"turn_id":""}})"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(HasNoExtension(events[0], "codex"));
  EXPECT_TRUE(rollout.context().cluster.empty());  // user messages are not tracked
}

TEST(CodexRolloutEventsTest, AssistantTextReasoningAndAgentMessages) {
  Rollout rollout;
  auto text = rollout.Events(Item(
      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"done"}],"phase":"final_answer"})"));
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(PayloadOf<schema::AssistantTextGenerated>(text[0]).content(), "done");
  EXPECT_TRUE(HasExtension(text[0], "codex", R"({"phase":"final_answer"})"));

  // An agent message becomes ordinary assistant text and is told apart only by its extension,
  // where the absent recipient is null.
  auto agent = rollout.Events(Item(
      R"({"type":"agent_message","author":"planner","content":[{"type":"output_text","text":"hand-off"}]})"));
  ASSERT_EQ(agent.size(), 1u);
  EXPECT_EQ(agent[0].event_type, "AssistantTextGenerated");
  EXPECT_TRUE(HasExtension(agent[0], "codex", R"({"agent_message":{"author":"planner","recipient":null}})"));
  // Content given as a plain string rather than as blocks yields no event for an agent message.
  EXPECT_TRUE(rollout.Events(Item(R"({"type":"agent_message","content":"x"})")).empty());

  // With no readable summary the event is marked encrypted and has no content. The opaque text is
  // kept under the "openai" extension, not under "codex".
  auto encrypted = rollout.Events(Item(R"({"type":"reasoning","summary":[],"encrypted_content":"gAAA"})"));
  ASSERT_EQ(encrypted.size(), 1u);
  const auto& thinking = PayloadOf<schema::AssistantThinkingGenerated>(encrypted[0]);
  EXPECT_TRUE(thinking.has_encrypted() && thinking.encrypted());
  EXPECT_FALSE(thinking.has_content());
  EXPECT_TRUE(HasExtension(encrypted[0], "openai", R"({"thinking":{"raw":"gAAA"}})"));

  // The second summary item has no type and is still used. Once there is readable text the flag is
  // false, though the line has encrypted content as well.
  auto summary = rollout.Events(
      Item(R"({"type":"reasoning","summary":[{"type":"summary_text","text":"a"},{"text":"b"}],"encrypted_content":"e"})"));
  const auto& summarised = PayloadOf<schema::AssistantThinkingGenerated>(summary[0]);
  EXPECT_EQ(summarised.content(), "a\nb");
  EXPECT_TRUE(summarised.has_encrypted() && !summarised.encrypted());

  // Reasoning with nothing in it still makes an event, and the encrypted flag is still set, one
  // way or the other.
  auto bare = rollout.Events(Item(R"({"type":"reasoning"})"));
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_TRUE(PayloadOf<schema::AssistantThinkingGenerated>(bare[0]).has_encrypted());
  EXPECT_TRUE(HasNoExtension(bare[0], "openai"));

  // Five members in line order: the text, the agent message and three pieces of reasoning. The
  // agent message with string content made no event and so left no member.
  std::vector<std::string> tracked;
  for (const auto& member : rollout.context().cluster) tracked.emplace_back(member.event_type);
  EXPECT_EQ(tracked, (std::vector<std::string>{"AssistantTextGenerated", "AssistantTextGenerated",
                                               "AssistantThinkingGenerated", "AssistantThinkingGenerated",
                                               "AssistantThinkingGenerated"}));
}

// The kind is not a matter of the tool name alone: "shell" running "cat a.txt" is a read, while
// "shell" without arguments is an execute.
TEST(CodexRolloutEventsTest, ToolCallsNameKindAndArguments) {
  struct Case {
    std::string payload;
    std::string tool_name;
    std::string kind;
    std::optional<std::string> arguments;  // JSON; none: unset
    std::optional<std::string> extension;  // the "codex" extension
  };
  // Arguments that do not parse to an object are wrapped instead of lost: the text [1] becomes
  // {"arguments":"[1]"}, and an empty text becomes {"arguments":""}. A namespace is put before the
  // name with no separator, so "container." and "exec" give "container.exec". Even an empty
  // namespace records name and namespace in the extension.
  const std::vector<Case> cases = {
      {R"({"type":"function_call","name":"shell","arguments":"{\"command\":[\"bash\",\"-lc\",\"cat a.txt\"]}","call_id":"c"})",
       "shell", "read", R"({"command":["bash","-lc","cat a.txt"]})", std::nullopt},
      {R"({"type":"function_call","name":"exec_command","arguments":"{\"cmd\":\"cargo test\"}","call_id":"c"})",
       "exec_command", "execute", R"({"cmd":"cargo test"})", std::nullopt},
      {R"({"type":"function_call","name":"search","namespace":"","arguments":"not json","call_id":"c"})", "search",
       "other", R"({"arguments":"not json"})", R"({"name":"search","namespace":""})"},
      {R"({"type":"function_call","name":"read","namespace":"mcp__fs__","arguments":"[1]","call_id":"c"})",
       "mcp__fs__read", "other", R"({"arguments":"[1]"})", R"({"name":"read","namespace":"mcp__fs__"})"},
      {R"({"type":"function_call","name":"exec","namespace":"container.","arguments":"","call_id":"c"})",
       "container.exec", "execute", R"({"arguments":""})", R"({"name":"exec","namespace":"container."})"},
      {R"({"type":"custom_tool_call","name":"apply_patch","input":"*** Begin Patch","call_id":"c"})", "apply_patch",
       "edit", R"({"input":"*** Begin Patch"})", std::nullopt},
      {R"({"type":"function_call","name":"shell","call_id":"c"})", "shell", "execute", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Rollout rollout;
    auto events = rollout.Events(Item(c.payload));
    ASSERT_EQ(events.size(), 1u) << c.payload;
    const auto& calls = PayloadOf<schema::AssistantToolCallsGenerated>(events[0]);
    ASSERT_EQ(calls.tool_calls_size(), 1);
    const auto& call = calls.tool_calls(0);
    EXPECT_EQ(call.call_id(), "c");
    EXPECT_EQ(call.tool_name(), c.tool_name) << c.payload;
    EXPECT_EQ(call.tool_kind(), c.kind) << c.payload;
    // Missing arguments leave the field unset, which differs from the empty text that is wrapped.
    EXPECT_EQ(call.has_arguments(), c.arguments.has_value()) << c.payload;
    if (c.arguments) {
      EXPECT_TRUE(
          google::protobuf::util::MessageDifferencer::Equals(ArgumentsStruct(call), ExpectedStruct(*c.arguments)))
          << JsonOf(ArgumentsStruct(call));
    }
    if (c.extension) {
      EXPECT_TRUE(HasExtension(events[0], "codex", *c.extension)) << c.payload;
    } else {
      EXPECT_TRUE(HasNoExtension(events[0], "codex")) << c.payload;
    }
    // The tracked member has the full name, namespace included. Usage targets later show a tool
    // name of this kind.
    ASSERT_EQ(rollout.context().cluster.size(), 1u);
    EXPECT_EQ(rollout.context().cluster[0].tool_name, c.tool_name);
  }
}

TEST(CodexRolloutEventsTest, ToolOutputsAndToolSearch) {
  Rollout rollout;
  auto plain = rollout.Events(CallOutput("c1"));
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(PayloadOf<schema::ToolResultReceived>(plain[0]).result(), "ok");
  // An output line names only its call id, and no call with that id came before it here, so the
  // tool name stays unset.
  EXPECT_FALSE(PayloadOf<schema::ToolResultReceived>(plain[0]).has_tool_name());

  // The blocks' texts are joined with newlines, and the image block, having no text, is passed
  // over.
  auto blocks = rollout.Events(Item(R"({"type":"custom_tool_call_output","call_id":"c2","output":)"
                                    R"([{"type":"input_text","text":"a"},{"type":"input_image"},{"type":"input_text","text":"b"}]})"));
  EXPECT_EQ(PayloadOf<schema::ToolResultReceived>(blocks[0]).result(), "a\nb");

  // The tools array is kept as the source text of the line, inner blanks included, rather than
  // written out anew.
  auto tools = rollout.Events(Item(R"({"type":"tool_search_output","call_id":"c3","tools":[ {"name":"x"} ]})"));
  EXPECT_EQ(PayloadOf<schema::ToolResultReceived>(tools[0]).result(), R"([ {"name":"x"} ])");

  // An output that is neither text nor an array still makes an event, so the call has its answer;
  // only the result is unset.
  auto none = rollout.Events(Item(R"({"type":"function_call_output","call_id":"c4","output":5})"));
  EXPECT_FALSE(PayloadOf<schema::ToolResultReceived>(none[0]).has_result());

  // This line has no call id, so one is made from the record id. It is stable, because the same
  // line hashes to the same value.
  const std::string search_line = Item(R"({"type":"tool_search_call","arguments":{"query":"files"}})");
  auto search = rollout.Events(search_line);
  ASSERT_EQ(search.size(), 1u);
  const auto& call = PayloadOf<schema::AssistantToolCallsGenerated>(search[0]).tool_calls(0);
  EXPECT_EQ(call.tool_name(), "tool_search");
  EXPECT_EQ(call.tool_kind(), "other");
  EXPECT_EQ(call.call_id().size(), 32u);
  // Puts the dashes back at 8-4-4-4-12 so that the 32 digits can be parsed as a GUID and compared
  // with the record id.
  EXPECT_EQ(json::Guid::Parse(call.call_id().substr(0, 8) + "-" + call.call_id().substr(8, 4) + "-" +
                              call.call_id().substr(12, 4) + "-" + call.call_id().substr(16, 4) + "-" +
                              call.call_id().substr(20)),
            TranscriptIds::CodexRecord(search_line));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(ArgumentsStruct(call),
                                                                 ExpectedStruct(R"({"query":"files"})")));
}

TEST(CodexRolloutEventsTest, WebSearchCallsTakeAnnouncedIds) {
  Rollout rollout;
  // The end line comes before its call line here. It makes no event itself and only leaves its id
  // for the next search call to take.
  EXPECT_TRUE(rollout.Events(Msg(R"({"type":"web_search_end","call_id":"ws_1"})")).empty());
  EXPECT_TRUE(rollout.Events(Msg(R"({"type":"web_search_end","call_id":"ws_1"})")).empty());  // queued once
  const std::string call_line =
      Item(R"({"type":"web_search_call","status":"completed","action":{"type":"search","query":"q"}})");
  auto events = rollout.Events(call_line);
  // One line yields both the call and its result, since the status in the same line is all the
  // answer there is.
  ASSERT_EQ(events.size(), 2u);
  const auto& call = PayloadOf<schema::AssistantToolCallsGenerated>(events[0]).tool_calls(0);
  EXPECT_EQ(call.call_id(), "ws_1");
  EXPECT_EQ(call.tool_name(), "web_search");
  EXPECT_EQ(call.tool_kind(), "fetch");
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(ArgumentsStruct(call),
                                                                 ExpectedStruct(R"({"type":"search","query":"q"})")));
  const auto& result = PayloadOf<schema::ToolResultReceived>(events[1]);
  EXPECT_EQ(result.call_id(), "ws_1");
  EXPECT_EQ(result.result(), "completed");
  // The second event needs an id of its own. It is derived from the first, so it is just as
  // repeatable.
  EXPECT_EQ(events[1].event_id, TranscriptIds::Sibling(events[0].event_id, "result"));
  // One tick later, so that the result sorts after its call although both come from one line. A
  // tick is 100 nanoseconds, which the next check shows on the payload's own timestamp.
  EXPECT_EQ(events[1].timestamp.utc_ticks, events[0].timestamp.utc_ticks + 1);
  EXPECT_EQ(result.timestamp().nanos(), PayloadOf<schema::AssistantToolCallsGenerated>(events[0]).timestamp().nanos() + 100);
  EXPECT_EQ(events[1].record_timestamp, events[0].record_timestamp);

  // The same line again keeps its id; the queue was not consumed twice.
  auto again = rollout.Events(call_line);
  // A repeated line must not take another id from the queue, or the same record would show two
  // different call ids.
  EXPECT_EQ(PayloadOf<schema::AssistantToolCallsGenerated>(again[0]).tool_calls(0).call_id(), "ws_1");
  ASSERT_EQ(rollout.context().cluster.size(), 1u);  // the call is tracked once; the result never

  // Without an announced id: the record id in 32 hex digits.
  auto other = rollout.Events(Line("response_item", R"({"type":"web_search_call","status":"failed"})",
                                   "2026-03-01T11:00:00Z"));
  // This also proves that the doubled announcement was queued once: a second "ws_1" would have
  // been taken here instead.
  const std::string id = PayloadOf<schema::AssistantToolCallsGenerated>(other[0]).tool_calls(0).call_id();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find('-'), std::string::npos);
  // A call without an action has an empty argument object.
  EXPECT_EQ(ArgumentsStruct(PayloadOf<schema::AssistantToolCallsGenerated>(other[0]).tool_calls(0)).fields_size(), 0);
}

TEST(CodexRolloutEventsTest, ExecAndPatchResultsPairWithTheirOutputs) {
  // The duration is one second and 500000000 nanoseconds, which makes 1500 milliseconds. The
  // line's empty stderr is expected as null, the same as a missing one.
  constexpr std::string_view kExec =
      R"({"exit_code":0,"duration_ms":1500,"stdout":"out","stderr":null,"parsed_cmd":[{"type":"unknown"}],"source":"agent"})";
  const std::string exec_end = Msg(
      R"({"type":"exec_command_end","call_id":"c1","exit_code":0,"stdout":"out","stderr":"",)"
      R"("duration":{"secs":1,"nanos":500000000},"parsed_cmd":[{"type":"unknown"}],"source":"agent"})");
  {
    SCOPED_TRACE("end first, same batch: merged into the output");
    Rollout rollout;
    // No output has come yet, so there is nothing to amend; the result waits in the context.
    EXPECT_TRUE(rollout.Project(exec_end)->amendments().empty());
    auto events = rollout.Events(CallOutput("c1"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(HasExtension(events[0], "codex", std::string(R"({"exec":)") + std::string(kExec) + "}"));
  }
  {
    SCOPED_TRACE("the merged output outlives the rollout that made it");
    std::vector<CanonicalEvent> events;
    {
      // The inner scope destroys the context before the checks. The event must hold its extension
      // itself and not point into the context.
      Rollout rollout;
      rollout.Project(exec_end);
      events = rollout.Events(CallOutput("c1"));
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(HasExtension(events[0], "codex", std::string(R"({"exec":)") + std::string(kExec) + "}"));
    EXPECT_EQ(PayloadOf<schema::ToolResultReceived>(events[0]).call_id(), "c1");
  }
  {
    SCOPED_TRACE("output first: one amendment of the output event");
    Rollout rollout;
    // The output event has already been handed out when the end arrives, so it can no longer be
    // changed and an amendment naming its id is sent instead.
    auto output = rollout.Events(CallOutput("c1"));
    auto result = rollout.Project(exec_end);
    EXPECT_TRUE(result->events().empty());
    ASSERT_EQ(result->amendments().size(), 1u);
    const EventAmendment& amendment = result->amendments()[0];
    EXPECT_EQ(amendment.target_event_id, output[0].event_id);
    EXPECT_EQ(amendment.slug, "codex");
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
        *amendment.extension, ExpectedStruct(std::string(R"({"exec":)") + std::string(kExec) + "}")));
    // The pairing is spent: a repeated end waits for an output again.
    EXPECT_TRUE(rollout.Project(exec_end)->amendments().empty());
  }
  {
    SCOPED_TRACE("exec end, then a batch boundary: the exec result is dropped");
    Rollout rollout;
    rollout.Project(exec_end);
    // A batch boundary clears the command results that wait for an output, so the output that
    // follows goes without.
    rollout.BeginBatch();
    EXPECT_TRUE(HasNoExtension(rollout.Events(CallOutput("c1"))[0], "codex"));
  }
  {
    SCOPED_TRACE("output, then a batch boundary: the exec end no longer amends");
    Rollout rollout;
    rollout.Events(CallOutput("c1"));
    // The boundary also forgets which event belongs to which call id, so a late end has no target.
    rollout.BeginBatch();
    EXPECT_TRUE(rollout.Project(exec_end)->amendments().empty());
  }
  {
    SCOPED_TRACE("patch end survives the boundary; exec and patch both merge");
    Rollout rollout;
    rollout.Project(PatchEnd("c1"));
    // Patch results are kept across the boundary, unlike command results. The command end is
    // therefore projected after it; before it, the end would be lost and only the patch would
    // merge.
    rollout.BeginBatch();
    rollout.Project(ExecEnd("c1", 3));
    auto events = rollout.Events(CallOutput("c1"));
    EXPECT_TRUE(HasExtension(events[0], "codex",
                             R"({"exec":{"exit_code":3,"duration_ms":null,"stdout":null,"stderr":null,)"
                             R"("parsed_cmd":null,"source":null},"patch":{"changes":[],"success":true}})"));
    // The output has already merged one patch result and can still be amended by a later one. The
    // amendment holds only the patch member, not the exec part that the event has already.
    auto result = rollout.Project(PatchEnd("c1"));
    ASSERT_EQ(result->amendments().size(), 1u);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
        *result->amendments()[0].extension, ExpectedStruct(R"({"patch":{"changes":[],"success":true}})")));
  }
}

// A value that cannot become a Struct rejects the line that holds it; the
// lines after it project as if it had not come.
TEST(CodexRolloutEventsTest, AnUnrepresentableValueRejectsOnlyItsOwnLine) {
  // 1e400 is valid JSON, but the largest double is about 1.8e308, so the value does not fit the
  // number type of a Struct.
  const std::string huge_exec =
      Msg(R"({"type":"exec_command_end","call_id":"c1","exit_code":0,"parsed_cmd":[{"n":1e400}]})");
  // Both orders are run because the failure strikes at different points: while a waiting result is
  // built, or while an amendment is.
  for (bool output_first : {false, true}) {
    SCOPED_TRACE(output_first ? "output first" : "end first");
    Rollout rollout;
    std::vector<CanonicalEvent> output;
    if (output_first) output = rollout.Events(CallOutput("c1"));
    auto end = rollout.Project(huge_exec);
    ASSERT_TRUE(end->rejected());
    EXPECT_FALSE(end->rejected()->empty());
    EXPECT_TRUE(end->events().empty() && end->amendments().empty());
    // The rejected end must leave nothing behind to wait, or this output would pick up half a
    // result.
    if (!output_first) {
      output = rollout.Events(CallOutput("c1"));
      ASSERT_EQ(output.size(), 1u);
      EXPECT_TRUE(HasNoExtension(output[0], "codex"));
    }
    // The pairing is untouched: a good end still finds its output.
    auto good = rollout.Project(ExecEnd("c1", 4));
    // In both orders the output now comes before the good end, so the end shows up as an
    // amendment.
    ASSERT_EQ(good->amendments().size(), 1u);
    EXPECT_EQ(good->amendments()[0].target_event_id, output[0].event_id);
  }
  Rollout rollout;
  // The rejection has to come before the call is tracked. A member left in the cluster would later
  // receive usage for an event that was not emitted.
  EXPECT_TRUE(rollout.Project(Item(R"({"type":"web_search_call","action":{"n":1e400}})"))->rejected());
  EXPECT_TRUE(rollout.context().cluster.empty());
}

TEST(CodexRolloutEventsTest, PatchChangesKeepTheirOrderAndTheWaitingListIsBounded) {
  Rollout rollout;
  // b.txt stands before a.txt on purpose. The changes become an array because the members of a
  // Struct have no order, and a sorted map on the way would turn the two around.
  rollout.Project(Msg(R"({"type":"patch_apply_end","call_id":"p","success":false,"changes":{)"
                      R"("b.txt":{"type":"add","content":"new"},"a.txt":{"type":"update","unified_diff":"@@","move_path":"c.txt"}}})"));
  auto events = rollout.Events(CallOutput("p"));
  EXPECT_TRUE(HasExtension(events[0], "codex",
                           R"({"patch":{"success":false,"changes":[)"
                           R"({"file_path":"b.txt","kind":"add","unified_diff":null,"content":"new","move_path":null},)"
                           R"({"file_path":"a.txt","kind":"update","unified_diff":"@@","content":null,"move_path":"c.txt"}]}})"));

  // The ids run from call-0 to call-64, one more than the list holds, so the oldest is pushed out
  // and call-1 moves to the front.
  for (int i = 0; i < 65; ++i) rollout.Project(PatchEnd("call-" + std::to_string(i)));
  EXPECT_EQ(rollout.context().pending_patch_results.size(), CodexRolloutContext::kMaxPendingPatchResults);
  rollout.Project(PatchEnd("call-1"));  // replaced in place, nothing pushed out
  // Still at the front: replacing a waiting result does not move it to the end, so it remains the
  // next to be dropped.
  EXPECT_EQ(rollout.context().pending_patch_results.front().first, "call-1");
  // The dropped result is simply gone and its output has no extension, while the newest one below
  // still merges.
  EXPECT_TRUE(HasNoExtension(rollout.Events(CallOutput("call-0"))[0], "codex"));
  EXPECT_FALSE(HasNoExtension(rollout.Events(CallOutput("call-64"))[0], "codex"));
}

TEST(CodexRolloutEventsTest, TokenCountAppliesUsageToTheTurn) {
  Rollout rollout;
  // A turn_context line makes no usage itself; its model is remembered and put on the later
  // report.
  rollout.Project(Line("turn_context", R"({"model":"gpt-5-codex"})"));
  // Dropped for good, not saved up: the usage checked below does not contain these 5 tokens.
  EXPECT_TRUE(rollout.Events(TokenCount(R"({"input_tokens":5})")).empty());  // nothing to attribute yet

  const auto thinking = rollout.Events(Reasoning("plan"));
  const auto text = rollout.Events(Assistant("answer"));
  const auto call = rollout.Events(Call("c1", "shell"));
  // The id of a repeated line is the same, and a second member with it would make that event a
  // usage target twice.
  rollout.Events(Assistant("answer"));  // the same line again: tracked once
  EXPECT_EQ(rollout.context().cluster.size(), 3u);

  // A report without last_token_usage must not close the cluster, or the real one that follows
  // would find nothing to apply to.
  EXPECT_TRUE(rollout.Events(Msg(R"({"type":"token_count","info":null})")).empty());
  EXPECT_TRUE(rollout.Events(Msg(R"({"type":"token_count","info":{"total_token_usage":{}}})")).empty());
  EXPECT_FALSE(rollout.context().cluster_closed);

  auto events = rollout.Events(TokenCount(
      R"({"input_tokens":100,"cached_input_tokens":30,"cache_write_input_tokens":20,"output_tokens":10})",
      R"(,"model_context_window":272000)"));
  ASSERT_EQ(events.size(), 1u);
  const CanonicalEvent& event = events[0];
  EXPECT_EQ(event.event_type, "UsageApplied");
  // The id is derived from the first tracked event, which is also the anchor, so it is the same
  // whenever the rollout is projected again.
  EXPECT_EQ(event.event_id, TranscriptIds::Sibling(thinking[0].event_id, "usage-backfill"));
  // The counts travel in the payload; the event's own usage pointer stays null.
  EXPECT_EQ(event.usage, nullptr);
  const UsageApplied& applied = UsageOf(event);
  EXPECT_EQ(applied.anchor_event_id, thinking[0].event_id);
  EXPECT_EQ(applied.cache_creation_tokens, 20);
  // One target owns the usage and the others only echo it, so that a sum over the owners counts it
  // once. The owner here is the text, although the reasoning came first.
  EXPECT_EQ(*applied.targets, (std::vector<UsageTarget>{
                                  {thinking[0].event_id, "AssistantThinkingGenerated", std::nullopt, true},
                                  {text[0].event_id, "AssistantTextGenerated", std::nullopt, false},
                                  {call[0].event_id, "AssistantToolCallsGenerated", "shell", true},
                              }));
  const schema::TokenUsage& usage = *applied.usage;
  // The input count of the line includes cached and written tokens: 100 - 30 - 20 leaves 50. The
  // total puts them back and adds the output: 50 + 30 + 20 + 10 = 110.
  EXPECT_EQ(usage.input_tokens(), 50);
  EXPECT_EQ(usage.total_tokens(), 110);
  EXPECT_EQ(usage.cached_input_tokens(), 30);
  EXPECT_EQ(usage.output_tokens(), 10);
  // A count the line does not give stays unset and is not reported as 0.
  EXPECT_FALSE(usage.has_reasoning_tokens());
  EXPECT_EQ(usage.model(), "gpt-5-codex");
  EXPECT_EQ(usage.additional_counts().fields().at("model_context_window").number_value(), 272000);

  // The turn is closed: a second report is dropped.
  EXPECT_TRUE(rollout.Events(TokenCount(R"({"input_tokens":1})")).empty());

  // The closed cluster still names the turn's first event for its timing.
  auto timing = rollout.Project(Msg(R"({"type":"task_complete","duration_ms":7010,"time_to_first_token_ms":2480})"));
  // Closing stops further usage but does not empty the cluster, so the timing still reaches the
  // reasoning event.
  ASSERT_EQ(timing->amendments().size(), 1u);
  EXPECT_EQ(timing->amendments()[0].target_event_id, thinking[0].event_id);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
      *timing->amendments()[0].extension, ExpectedStruct(R"({"task":{"duration_ms":7010,"time_to_first_token_ms":2480}})")));

  // The next tracked event opens a new cluster; a cleared model is left out.
  rollout.Project(Line("turn_context", R"({"model":""})"));
  // The first event tracked after the close starts afresh, so the three older members are not
  // among the targets below. With no text in the turn, the first reasoning event becomes the
  // owner.
  const auto first = rollout.Events(Reasoning("a"));
  const auto second = rollout.Events(Reasoning("b"));
  auto next = rollout.Events(TokenCount(R"({"reasoning_output_tokens":7})"));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(*UsageOf(next[0]).targets,
            (std::vector<UsageTarget>{{first[0].event_id, "AssistantThinkingGenerated", std::nullopt, false},
                                      {second[0].event_id, "AssistantThinkingGenerated", std::nullopt, true}}));
  // An empty model in turn_context clears the remembered one; otherwise the old name would be put
  // on this turn.
  EXPECT_FALSE(UsageOf(next[0]).usage->has_model());
}

// The total is the sum of remaining input, cached, written and output tokens. Reasoning tokens
// stay out of it: 5 output and 64 reasoning give a total of 5.
TEST(CodexRolloutEventsTest, UsageArithmetic) {
  struct Case {
    std::string last_usage;
    // Protobuf's JSON form writes 64-bit integers as strings, hence the quoted numbers.
    std::string expected;  // the TokenUsage as JSON
    std::optional<int64_t> cache_creation;
  };
  // With 10 input and 30 cached the difference stops at 0, and the total is 30. A written count of
  // 0 or -3 is treated as none, and so is the fraction 1.5. In the last case the subtraction would
  // run past the int64 range and stays at its maximum; the negative cached count is passed on as
  // it is.
  const std::vector<Case> cases = {
      {R"({"input_tokens":100,"cached_input_tokens":30,"cache_write_input_tokens":0,"output_tokens":10})",
       R"({"inputTokens":"70","outputTokens":"10","totalTokens":"110","cachedInputTokens":"30"})", std::nullopt},
      {R"({"input_tokens":10,"cached_input_tokens":30})",
       R"({"inputTokens":"0","totalTokens":"30","cachedInputTokens":"30"})", std::nullopt},
      {R"({"reasoning_output_tokens":64})", R"({"reasoningTokens":"64"})", std::nullopt},
      {R"({"output_tokens":5,"reasoning_output_tokens":64})",
       R"({"outputTokens":"5","totalTokens":"5","reasoningTokens":"64"})", std::nullopt},
      {R"({"cache_write_input_tokens":3})", R"({"totalTokens":"3"})", 3},
      {R"({"cache_write_input_tokens":-3,"input_tokens":1.5})", "{}", std::nullopt},
      {"{}", "{}", std::nullopt},
      {R"({"input_tokens":9223372036854775807,"cached_input_tokens":-9223372036854775807,"output_tokens":9223372036854775807})",
       R"({"inputTokens":"9223372036854775807","outputTokens":"9223372036854775807",)"
       R"("totalTokens":"9223372036854775807","cachedInputTokens":"-9223372036854775807"})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto document = JsonDocument::Parse(c.last_usage);
    ASSERT_TRUE(document);
    // Both optional arguments are empty, so no model and no additional counts are expected.
    const auto usage = CodexRolloutEvents::Usage(document->Root(), std::nullopt, std::nullopt);
    schema::TokenUsage expected;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(c.expected, &expected).ok()) << c.expected;
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*usage.usage, expected))
        << c.last_usage << " -> " << JsonOf(*usage.usage);
    EXPECT_EQ(usage.cache_creation_tokens, c.cache_creation) << c.last_usage;
  }
}

TEST(CodexRolloutEventsTest, TaskCompleteAndCompaction) {
  Rollout rollout;
  // With no tracked event in the context there is nothing the timing could belong to, so it is
  // dropped.
  EXPECT_TRUE(rollout.Project(Msg(R"({"type":"task_complete","duration_ms":5})"))->amendments().empty());
  const auto text = rollout.Events(Assistant("x"));
  // The cluster need not be closed by a token count first. Missing durations are written as null.
  auto timing = rollout.Project(Msg(R"({"type":"task_complete"})"));
  ASSERT_EQ(timing->amendments().size(), 1u);
  EXPECT_EQ(timing->amendments()[0].target_event_id, text[0].event_id);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
      *timing->amendments()[0].extension, ExpectedStruct(R"({"task":{"duration_ms":null,"time_to_first_token_ms":null}})")));

  // A compaction line needs no payload at all; the event then equals a default one.
  auto bare = rollout.Events(R"({"type":"compacted","timestamp":"2026-03-01T10:00:00Z"})");
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].event_type, "ContextCompacted");
  EXPECT_EQ(std::get<ContextCompactedEvent>(bare[0].payload), ContextCompactedEvent{});

  // The first compaction item has no encrypted content and is passed over for the second. The
  // whole history is kept beside it as source text.
  auto full = rollout.Events(Line(
      "compacted", R"({"replacement_history":[{"type":"compaction"},{"type":"compaction","encrypted_content":"enc"}]})"));
  const auto& compacted = std::get<ContextCompactedEvent>(full[0].payload);
  EXPECT_EQ(compacted.encrypted_content, "enc");
  ASSERT_TRUE(compacted.replacement_history);
  EXPECT_EQ(compacted.replacement_history->text(),
            R"([{"type":"compaction"},{"type":"compaction","encrypted_content":"enc"}])");
  EXPECT_EQ(rollout.context().cluster.size(), 1u);  // compaction is not tracked
}

TEST(CodexRolloutEventsTest, ClusterMemberTextForm) {
  CodexRolloutContext::ClusterMember member{json::Guid::Parse("0f8d2a4b-6e17-4e35-9c61-5b0d4c1e7a2f").value(),
                                            "AssistantToolCallsGenerated", "shell"};
  EXPECT_EQ(member.ToString(),
            "ClusterMember { EventId = 0f8d2a4b-6e17-4e35-9c61-5b0d4c1e7a2f, EventType = AssistantToolCallsGenerated, "
            "ToolName = shell }");
}

TEST(CodexRolloutEventsTest, RegistersForCodex) {
  CodexTranscripts::Register();
  // The name is looked up without regard to case: "Codex" here, "codex" below.
  EXPECT_EQ(TranscriptProjection::For("Codex"), &CodexRolloutEvents::Instance());
  // The registry outlives this test, so the entry is set to null again and later tests do not find
  // it filled.
  TranscriptProjection::Register("codex", nullptr);
}

// Ends in a slash, as the fixture names are appended directly. A name may itself contain a
// subfolder.
const std::string kFixtureDir = std::string(DRAV_SOURCE_DIR) + "/tests/support/fixtures/codex/";

// The checked-in rollouts: a hand-made one, and those the real Codex CLI
// wrote against a scripted model (scripts/record-codex-rollouts). Each is
// cut into batches after the lines named.
struct FixtureRollout {
  std::string name;  // the .jsonl under the fixture folder; its dump is the .golden beside it
  // Line numbers counted from 1; the batch ends after the named line. Moving one changes which
  // results pair, and with that the golden dump.
  std::set<size_t> boundaries;
};
const std::vector<FixtureRollout> kFixtureRollouts = {
    {"rollout", {10, 15}},
    // After the first command's completion item, before its output, and
    // after the patch's.
    {"recorded/turns_patch_search_compaction", {16, 23}},
};

std::vector<std::string> FixtureLines(const std::string& name = "rollout") {
  // A file that cannot be opened is reported and gives no lines. The golden test stops on that;
  // the loops over lines would just not run.
  std::ifstream in(kFixtureDir + name + ".jsonl");
  EXPECT_TRUE(in) << name;
  std::vector<std::string> lines;
  // getline takes off the newline, so the ids are hashes of the line without it.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A payload that cannot be written shows as "?" in the dump, so it turns up as a difference
// instead of ending the run.
std::string Printed(const Result<std::string>& written) { return written ? *written : "?"; }

// Dumps compare line by line, a JSON tail as a value: protobuf prints Struct
// members in no fixed order.
void ExpectSameDump(const std::string& got_text, const std::string& want_text) {
  auto lines_of = [](const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  const auto got = lines_of(got_text);
  const auto want = lines_of(want_text);
  // Both dumps need the same number of lines, since the loop reads them by one index. A failure
  // leaves only this function; the calling test goes on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const size_t json_at = got[i].find('{');
    // For a line such as "  payload {...}" the text before the first brace must match exactly.
    // Without a brace, or when the front differs, the lines are compared as plain text. Past this
    // point the front is equal, so the expected line is at least that long and cutting it at the
    // same place is in range.
    if (json_at == std::string::npos || want[i].substr(0, json_at) != got[i].substr(0, json_at)) {
      EXPECT_EQ(got[i], want[i]);
      continue;
    }
    auto left = ValueFromJsonText(std::string_view(got[i]).substr(json_at));
    auto right = ValueFromJsonText(std::string_view(want[i]).substr(json_at));
    ASSERT_TRUE(left && right) << got[i];
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*left, *right)) << got[i] << "\n" << want[i];
  }
}

// Whether two lines of a dump say the same, a JSON tail as a value (as
// ExpectSameDump compares them).
bool SameDumpLine(std::string_view want, std::string_view got) {
  const size_t json_at = got.find('{');
  if (json_at == std::string_view::npos || want.substr(0, json_at) != got.substr(0, json_at)) return want == got;
  // A tail that does not parse on either side counts as different, not as an error.
  auto left = ValueFromJsonText(got.substr(json_at));
  auto right = ValueFromJsonText(want.substr(json_at));
  return left && right && google::protobuf::util::MessageDifferencer::Equals(*left, *right);
}

// One rollout projected in a fresh context, batch by batch: every event as
// protobuf JSON, every amendment and rejection, by line number.
std::string Dump(const std::vector<std::string>& lines, const std::set<size_t>& boundaries) {
  // Nothing is carried over from an earlier dump, so two dumps of the same lines must agree.
  Rollout rollout;
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    auto result = rollout.Project(lines[i]);
    if (result->rejected()) out += n + " rejected " + *result->rejected() + "\n";
    for (const CanonicalEvent& event : result->events()) {
      out += n + " " + std::string(event.event_type) + " " + event.event_id.ToString() + " " +
             event.timestamp.ToString() + "\n";
      // Usage is written out in its own form: the counts, then each target with its role, "owner"
      // or "echo". A missing cache count is "-", which keeps it apart from a number.
      if (const auto* applied = std::get_if<UsageApplied>(&event.payload)) {
        out += "  usage cache_creation " +
               (applied->cache_creation_tokens ? std::to_string(*applied->cache_creation_tokens) : "-") + " " +
               Printed(CanonicalEventJson::WriteMessage(*applied->usage)) + "\n";
        for (const UsageTarget& target : *applied->targets) {
          out += "  target " + target.event_id.ToString() + " " + target.event_type.value_or("-") + " " +
                 target.tool_name.value_or("-") + (target.is_echo ? " echo" : " owner") + "\n";
        }
      } else {
        out += "  payload " + Printed(CanonicalEventJson::Write(event.payload)) + "\n";
      }
    }
    // Amendments follow the events of the same line and name their target by id, which can be an
    // event printed many lines earlier.
    for (const EventAmendment& amendment : result->amendments()) {
      out += n + " amend " + amendment.target_event_id.ToString() + " " + amendment.slug + " " +
             JsonOf(*amendment.extension) + "\n";
    }
    // Comes after the line has been projected, so the boundary lies between this line and the
    // next; i counts from 0 and the boundaries from 1.
    if (boundaries.contains(i + 1)) rollout.BeginBatch();
  }
  return out;
}

// Each fixture rollout projected twice with fresh contexts gives the same
// dump, equal to the checked-in one (refresh one with DRAV_UPDATE_GOLDEN=NAME,
// all with DRAV_UPDATE_GOLDEN=1, and review the difference).
TEST(CodexRolloutEventsTest, GoldenRollouts) {
  for (const FixtureRollout& fixture : kFixtureRollouts) {
    SCOPED_TRACE(fixture.name);
    const std::vector<std::string> lines = FixtureLines(fixture.name);
    ASSERT_FALSE(lines.empty());
    const std::string first = Dump(lines, fixture.boundaries);
    const std::string golden_path = kFixtureDir + fixture.name + ".golden";
    // Runs before the golden file is read, so a refreshed file is what the check below sees. The
    // line comparison is passed in so that a different order of Struct members does not count as a
    // change.
    testing_support::RefreshGolden(golden_path, first, [](std::string_view golden, std::string_view fresh) {
      return testing_support::SameLines(golden, fresh, SameDumpLine);
    });
    std::ifstream golden(golden_path);
    ASSERT_TRUE(golden) << golden_path;
    std::stringstream expected;
    expected << golden.rdbuf();
    ExpectSameDump(first, expected.str());
    // The second run would show anything that depended on state outside the context, or on the
    // time of the run.
    ExpectSameDump(Dump(lines, fixture.boundaries), first);
  }
}

// Each line's event ids come from the digest that xxhsum computes of the
// line's bytes.
TEST(CodexRolloutEventsTest, RecordIdsMatchXxhsum) {
  for (const FixtureRollout& fixture : kFixtureRollouts) {
    for (const std::string& line : FixtureLines(fixture.name)) {
      testing_support::ChildOptions options;
      // The line is passed without a newline, since a single extra byte would give another digest.
      options.stdin_text = line;
      // env finds xxhsum through PATH, and when it is missing the exit code is not 0 and the test
      // fails. -H2 selects the 128-bit hash.
      const auto run = testing_support::RunChild({"/usr/bin/env", "xxhsum", "-H2"}, options);
      ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
      std::string hex;
      // The loop variable is unsigned, so a byte such as 0xf0 prints as "f0" and is not
      // sign-extended.
      for (unsigned char c : TranscriptIds::MixedOrderBytes(TranscriptIds::CodexRecord(line))) {
        // Two digits and the terminating zero.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", c);
        hex += pair;
      }
      // The tool prints the digest first and the name of its input after it; 128 bits are 32 hex
      // digits.
      EXPECT_EQ(run.stdout_text.substr(0, 32), hex) << fixture.name << ": " << line;
    }
  }
}

// Every prefix of the fixture projects or is rejected with a known reason.
TEST(CodexRolloutEventsTest, EveryTruncationIsProjectedOrRejected) {
  for (const std::string& line : FixtureLines()) {
    // One context serves all prefixes of a line, so a rejected prefix must not disturb the ones
    // that follow.
    Rollout rollout;
    // The bounds take in the empty prefix as well as the whole line.
    for (size_t length = 0; length <= line.size(); ++length) {
      auto result = rollout.Project(std::string_view(line).substr(0, length));
      if (!result->rejected()) continue;
      const std::string& reason = *result->rejected();
      EXPECT_TRUE(reason == "empty line" || reason == "not a JSON object" || reason.starts_with("not JSON: "))
          << reason;
      // A rejected line must not deliver events too, or a caller would store part of a record that
      // was refused.
      EXPECT_TRUE(result->events().empty());
    }
  }
}

}  // namespace
}  // namespace drav
