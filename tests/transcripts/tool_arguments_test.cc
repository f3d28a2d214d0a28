// Tool-call arguments keep the members of their line in its order, in the
// form a Struct gives them, and one line gives the same bytes in every
// process, for every vendor's projection.

#include "transcripts/tool_arguments.h"

#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "schema/tolvane/agent/v2/events.pb.h"
#include "schema/tolvane/agent/v2/value_types.pb.h"
#include "tests/support/child_run.h"
#include "tests/support/scratch_dir_test.h"
#include "transcripts/antigravity/antigravity_transcript_events.h"
#include "transcripts/canonical_event_json.h"
#include "transcripts/claude/claude_transcript_events.h"
#include "transcripts/codex/codex_rollout_events.h"
#include "transcripts/copilot/copilot_transcript_events.h"
#include "transcripts/cursor/cursor_transcript_events.h"
#include "transcripts/gemini/gemini_transcript_events.h"
#include "transcripts/grok/grok_transcript_events.h"
#include "transcripts/json_element_extensions.h"
#include "transcripts/kiro/kiro_transcript_events.h"
#include "transcripts/mistral_vibe/mistral_vibe_transcript_events.h"
#include "transcripts/muse/muse_transcript_events.h"
#include "transcripts/opencode/opencode_transcript_events.h"
#include "transcripts/pi/pi_transcript_events.h"
#include "transcripts/transcript_projection.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
namespace v2 = ::tolvane::agent::v2;

std::string Repeat(std::string_view text, int times) {
  std::string repeated;
  for (int i = 0; i < times; ++i) repeated += text;
  return repeated;
}

// The arguments as a hub message carries them.
std::string Written(const v2::OrderedStruct& arguments) {
  // Relaxed escaping leaves characters such as é and < as they are, which the expected strings in
  // this test spell out.
  json::Options options = json::ContextOptions();
  options.escaping = json::Escaping::kRelaxed;
  std::string text;
  json::Writer writer(options, text);
  writer.Element(ToolArguments::Element(arguments));
  writer.TrimToText();
  return text;
}

// What the Struct the same text reads as holds, member for member.
boost::json::value AsStructHolds(std::string_view text) {
  // The message is only an envelope: the Struct goes in as extension "x", the message is written
  // as canonical JSON, and the member is read back out of that. The result comes from the Struct
  // path alone and so can stand as the reference for ToolArguments.
  v2::AssistantToolCallsGenerated message;
  Result<google::protobuf::Struct> read = StructFromJsonText(text);
  EXPECT_TRUE(read) << text;
  (*message.mutable_extensions())["x"] = *read;
  Result<json::JsonElement> element = CanonicalEventJson::MessageElement(message);
  EXPECT_TRUE(element);
  // Boost.JSON stops at 32 levels unless told otherwise, and the envelope adds levels of its own
  // around the value.
  boost::json::parse_options options;
  options.max_depth = json::kMaxDepth;
  return boost::json::parse(element->text(), {}, options).at("extensions").at("x");
}

TEST(ToolArgumentsTest, MembersKeepTheirOrderInTheFormAStructGivesThem) {
  struct Case {
    std::string line;
    std::string written;
  };
  const std::vector<Case> cases = {
      {R"({"description":"list","command":"ls"})", R"({"description":"list","command":"ls"})"},
      {R"({"command":"ls","description":"list"})", R"({"command":"ls","description":"list"})"},
      // Numbers are doubles, as a Struct holds them.
      {R"({"z":1.50,"e":1E2,"n":-0,"big":12345678901234567890,"tiny":1e-7})",
       R"({"z":1.5,"e":100,"n":-0,"big":1.2345678901234567e+19,"tiny":1e-07})"},
      // A repeated name takes its last value at its first place, nested too.
      {R"({"a":1,"b":{"y":1,"x":2,"y":3},"a":[true,null,"s"]})", R"({"a":[true,null,"s"],"b":{"y":3,"x":2}})"},
      {R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k3":33})",
       R"({"k0":0,"k1":1,"k2":2,"k3":33,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8})"},
      // Strings as the hub writes them.
      {R"({"t\u00e9":"\u00e9<\"\n\u2028","":""})", "{\"t\xC3\xA9\":\"\xC3\xA9<\\\"\\n\\u2028\",\"\":\"\"}"},
      {"{ \"a\" : [ ] , \"b\" : { } }", R"({"a":[],"b":{}})"},
      // A string whose room, escaped, goes far past its source's length,
      // and one over several of the escaper's slices.
      {R"({"c":")" + Repeat("\\n", 90) + R"("})", R"({"c":")" + Repeat("\\n", 90) + R"("})"},
      {R"({"a":1,"content":")" + Repeat("line\\n\\u0007", 3000) + R"(","b":2})",
       R"({"a":1,"content":")" + Repeat("line\\n\\u0007", 3000) + R"(","b":2})"},
  };
  // Each line is checked twice. The exact text pins order, number form and escaping. The parsed
  // comparison then checks the values against a Struct, and since Boost.JSON compares objects
  // without regard to member order, the order in which the Struct's map is written does not matter
  // there.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    v2::OrderedStruct arguments;
    ASSERT_TRUE(ToolArguments::ReadText(c.line, arguments));
    EXPECT_EQ(Written(arguments), c.written);
    EXPECT_EQ(boost::json::parse(Written(arguments)), AsStructHolds(c.line));
  }
}

TEST(ToolArgumentsTest, WhatAStructRefusesIsRefused) {
  // Wraps 1 in `depth` objects: nested(2) is {"a":{"a":1}}.
  auto nested = [](int depth) {
    std::string text = "1";
    for (int i = 0; i < depth; ++i) text = R"({"a":)" + text + "}";
    return text;
  };
  // The loop starts at 1 because the outer object counts as a level: nested_array(3) is
  // {"a":[[1]]}, two arrays within one object.
  auto nested_array = [](int depth) {
    std::string text = "1";
    for (int i = 1; i < depth; ++i) text = "[" + text + "]";
    return R"({"a":)" + text + "}";
  };
  // At exactly the depth limit both readers accept the text; the next loop goes one level further.
  // Failure messages show only the first 40 characters, as these texts are long and repetitive.
  for (const std::string& text : {nested(json::kMaxValueDepth), nested_array(json::kMaxValueDepth)}) {
    v2::OrderedStruct arguments;
    EXPECT_TRUE(ToolArguments::ReadText(text, arguments)) << text.substr(0, 40);
    EXPECT_TRUE(StructFromJsonText(text)) << text.substr(0, 40);
  }
  // Besides excess depth, these are a number beyond the range of a double, a root that is not an
  // object, and text that ends too early.
  for (const std::string& text : {nested(json::kMaxValueDepth + 1), nested_array(json::kMaxValueDepth + 1),
                                  std::string(R"({"n":1e400})"), std::string("[1]"), std::string("{")}) {
    SCOPED_TRACE(text.substr(0, 40));
    v2::OrderedStruct arguments;
    EXPECT_FALSE(ToolArguments::ReadText(text, arguments));
    // A refused text must leave the message without json, so a caller never finds half-read
    // arguments in it.
    EXPECT_FALSE(arguments.has_json());
    Result<void> refused = ToolArguments::FromText(text, arguments);
    ASSERT_FALSE(refused);
    // ReadText only says whether the text was taken, while FromText gives the reason. That reason
    // has to be worded as StructFromJsonText words it, so both must refuse the same texts.
    EXPECT_EQ(refused.error().message, StructFromJsonText(text).error().message);
  }
  // A value of any kind wrapped under a name.
  auto document = JsonDocument::Parse(R"([3,{"b":1,"a":2}])");
  ASSERT_TRUE(document);
  v2::OrderedStruct wrapped;
  // The value becomes the only member under the given name, and inner objects keep their order:
  // "b" stays before "a".
  ASSERT_TRUE(ToolArguments::Wrap("input", document->Root(), wrapped));
  EXPECT_EQ(Written(wrapped), R"({"input":[3,{"b":1,"a":2}]})");
  // Wrapping into a message that already holds something replaces it: "input" from the call before
  // is gone. The plain text is escaped on its way in, so its quotes come out as \".
  ToolArguments::Wrap("command", std::string_view("make \"all\""), wrapped);
  EXPECT_EQ(Written(wrapped), R"({"command":"make \"all\""})");
  EXPECT_EQ(Written(v2::OrderedStruct()), "{}");
}

// The arguments every line below carries, and what the server gets of them.
constexpr char kArguments[] =
    R"({"zeta":1.50,"alpha":"a\u00e9<","mid":{"y":[2,{"q":null,"b":true}],"b":false},"n":10})";
constexpr char kWritten[] =
    "{\"zeta\":1.5,\"alpha\":\"a\xC3\xA9<\",\"mid\":{\"y\":[2,{\"q\":null,\"b\":true}],\"b\":false},\"n\":10}";

// `text` as a JSON string's contents.
std::string Quoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// `vendor` is the name the projection is looked up by and also the prefix of its rows in the
// child's output, so both tests depend on the same spelling.
struct VendorLine {
  std::string vendor;
  std::string line;
};

// One line of a tool call with kArguments for each vendor that records
// tool calls.
std::vector<VendorLine> VendorLines() {
  // Most formats embed the arguments as a JSON object and take `args`. Codex and mistral-vibe
  // carry them as a string holding JSON and take `quoted`, which has to be decoded once more
  // before the members can be read.
  const std::string args = kArguments;
  const std::string quoted = Quoted(args);
  return {
      {"claude", R"({"type":"assistant","sessionId":"s","uuid":"6a000004-5c1d-4a2b-9e3f-000000abc004",)"
                 R"("timestamp":"2026-03-01T09:00:04.028Z","message":{"id":"m","role":"assistant","content":[)"
                 R"({"type":"tool_use","id":"toolu_1","name":"Bash","input":)" +
                     args + "}]}}"},
      {"codex", R"({"timestamp":"2026-03-01T10:00:04.000Z","type":"response_item","payload":{"type":"function_call",)"
                R"("name":"shell","arguments":")" +
                    quoted + R"(","call_id":"call_1"}})"},
      {"copilot", R"({"type":"assistant.message","timestamp":"2026-03-01T10:02:00Z","data":{"model":"gpt-5",)"
                  R"("content":"c","toolRequests":[{"toolCallId":"c1","name":"bash","arguments":)" +
                      args + "}]}}"},
      {"cursor", R"({"role":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Shell","input":)" +
                     args + "}]}}"},
      {"gemini", R"({"id":"5b1c7f3e-2a4d-4e6f-8a9b-0c1d2e3f4a5c","type":"gemini","content":"ok",)"
                 R"("timestamp":"2026-12-19T10:00:00.000Z","toolCalls":[{"id":"c","name":"read_file","args":)" +
                     args + R"(,"status":"success"}]})"},
      {"grok", R"({"method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"tool_call",)"
               R"("toolCallId":"c1","title":"Read","kind":"read","rawInput":)" +
                   args + "}}}"},
      {"kiro", R"({"kind":"AssistantMessage","data":{"message_id":"m1","content":[{"kind":"toolUse",)"
               R"("data":{"toolUseId":"c1","name":"fs_read","input":)" +
                   args + "}}]}}"},
      {"mistral-vibe", R"({"id":"e1","type":"message","role":"assistant","content":[{"type":"text","text":"hi"}],)"
                       R"("createdAt":1700000000123.5,"tool_calls":[{"id":"c1","function":{"name":"read_file",)"
                       R"("arguments":")" +
                           quoted + R"("}}]})"},
      {"muse", R"({"record_type":"event","id":"r3","stream":{"id":"st"},"recorded_at":1700000000000002,)"
               R"("payload_type":"runtime.session","payload":{"kind":"run","run_id":"run","event":)"
               R"({"kind":"assistant_tool_calls_committed","tool_calls":[{"call_id":"c1","name":"bash","args":)" +
                   args + "}]}}}"},
      {"opencode", R"({"info":{"id":"msg_a","role":"assistant","time":{"created":1767348001000},"modelID":"gpt-5"},)"
                   R"("parts":[{"type":"tool","id":"p4","callID":"call_1","tool":"bash","state":{"status":"completed",)"
                   R"("input":)" +
                       args + R"(,"output":"a.txt"}}]})"},
      {"pi", R"({"type":"message","id":"327739c6","parentId":"ac47b0b7","timestamp":"2026-12-31T02:53:50.920Z",)"
             R"("message":{"role":"assistant","content":[{"type":"toolCall","id":"call_1","name":"bash","arguments":)" +
                 args + "}]}}"},
      {"antigravity",
       R"({"type":"PLANNER_RESPONSE","step_index":2,"tool_calls":[{"name":"custom_tool","args":)" + args + "}]}"},
  };
}

// Carries the path of the child's output file. The parent sets it for its children only, so its
// absence tells the child test that it is part of an ordinary run and should skip.
constexpr char kChildOutputVariable[] = "DRAV_TOOL_ARGUMENTS_TEST_OUT";

// Has a call for each vendor in VendorLines and runs before the child looks projections up by
// name. The parent test projects nothing itself and does not need it.
void RegisterProjections() {
  AntigravityTranscripts::Register();
  ClaudeTranscripts::Register();
  CodexTranscripts::Register();
  CopilotTranscripts::Register();
  CursorTranscripts::Register();
  GeminiTranscripts::Register();
  GrokTranscripts::Register();
  KiroTranscripts::Register();
  MistralVibeTranscripts::Register();
  MuseTranscripts::Register();
  OpenCodeTranscripts::Register();
  PiTranscripts::Register();
}

// The child of OneLineGivesTheSameBytesInEveryProcess: the test binary run
// again, writing each vendor line's payloads as the hub carries them.
TEST(ToolArgumentsChildProcess, WritesTheProjectedPayloads) {
  const char* out_path = std::getenv(kChildOutputVariable);
  if (out_path == nullptr) GTEST_SKIP() << "run by OneLineGivesTheSameBytesInEveryProcess";
  RegisterProjections();
  std::ofstream out(out_path, std::ios::binary);
  // A fixed time instead of the clock: a payload that took its time from the fallback would
  // otherwise differ between the two runs.
  const json::DateTimeOffset fallback{json::DateTimeOffset::kUnixEpochTicks + 42, 0};
  for (const VendorLine& vendor : VendorLines()) {
    const ITranscriptProjection* projection = TranscriptProjection::For(vendor.vendor);
    ASSERT_NE(projection, nullptr) << vendor.vendor;
    // Each vendor gets a context of its own, so nothing one line leaves behind can reach the next
    // vendor's payload.
    std::unique_ptr<TranscriptContext> context = projection->CreateContext("s", std::nullopt);
    const std::shared_ptr<const ProjectionResult> result = projection->Project(vendor.line, 1, fallback, *context);
    // A failed assertion here ends the child with a non-zero exit code, which the parent reports
    // together with the child's output.
    ASSERT_FALSE(result->rejected()) << vendor.vendor << ": " << *result->rejected();
    for (const CanonicalEvent& event : result->events()) {
      // The same escaping as in Written, so that kWritten can be searched for in these payloads as
      // it stands.
      Result<json::JsonElement> payload = CanonicalEventJson::Element(event.payload, json::Escaping::kRelaxed);
      ASSERT_TRUE(payload) << vendor.vendor;
      // A row is vendor, tab, payload, newline, and the parent cuts at these characters. Inside
      // JSON strings tabs and newlines are escaped, so text from a payload cannot break a row.
      out << vendor.vendor << '\t' << payload->text() << '\n';
    }
  }
}

// The base class provides root_, the scratch directory the children write into.
class ToolArgumentsProcessTest : public testing_support::ScratchDirTest {};

// Two processes are needed because an order that hangs on process state, such as a hash seed,
// could come out the same twice within one process.
TEST_F(ToolArgumentsProcessTest, OneLineGivesTheSameBytesInEveryProcess) {
  std::vector<std::string> outputs;
  for (int run = 0; run < 2; ++run) {
    const fs::path out = root_ / ("payloads-" + std::to_string(run));
    testing_support::ChildOptions options;
    // The child gets the parent's whole environment plus this one variable, with a different
    // output path for each run.
    options.env = testing_support::CurrentEnvironment();
    (*options.env)[kChildOutputVariable] = out.string();
    // /proc/self/exe links to the running binary on Linux. The filter matters: without it the
    // child would run this test too and start children of its own.
    const testing_support::ChildResult child = testing_support::RunChild(
        {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=ToolArgumentsChildProcess.*"}, options);
    ASSERT_EQ(child.exit_code, 0) << child.stdout_text << child.stderr_text;
    std::ifstream in(out, std::ios::binary);
    outputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Equality alone would also hold for two empty files, as when the child test was skipped, which
  // still exits with 0. The search below closes that gap by asking for a row from each vendor.
  EXPECT_EQ(outputs[0], outputs[1]);
  // Every vendor's call carries the arguments in the line's order.
  for (const VendorLine& vendor : VendorLines()) {
    const std::string expected = vendor.vendor + "\t";
    bool found = false;
    size_t at = 0;
    // One line may project to several events and so to several rows; it is enough that one of them
    // has the arguments. For "pi" the payload starts three characters after the match and runs to
    // the newline, and the next search starts from there.
    while ((at = outputs[0].find(expected, at)) != std::string::npos) {
      const size_t end = outputs[0].find('\n', at);
      const std::string payload = outputs[0].substr(at + expected.size(), end - at - expected.size());
      // Looks for the name and the whole value as one run of text, so a changed order, number form
      // or added space counts as missing.
      found = found || payload.find(std::string("\"arguments\":") + kWritten) != std::string::npos;
      at = end;
    }
    EXPECT_TRUE(found) << vendor.vendor << "\n" << outputs[0];
  }
}

}  // namespace
}  // namespace drav
