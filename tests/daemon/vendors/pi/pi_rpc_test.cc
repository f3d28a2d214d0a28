/*
 * Checks the JSON line protocol spoken with Pi in both directions: lines read into frames and
 * frames into envelopes, and commands written out as text. TryParseLine stands at the head of the
 * reading path, since its frame is what ToEnvelopes and ExtractCommands take. Cap and
 * ExtractToolResultText are tested on plain strings. The translation table compares text:
 * DescribeAll renders envelopes through Describe, so that a row can state its whole expected list
 * in short strings. The tests share no state.
 */
#include "daemon/vendors/pi/pi_rpc.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace drav {
namespace {

// The type is matched exactly: "response" in lower case is a response, any other non-empty string
// is an event, and a missing, empty or non-string type is unknown. An id or success of the wrong
// JSON type reads as absent, so the id 12 and the success "true" both come back empty.
TEST(PiRpcTest, LinesAreClassifiedByTheirTypeIdAndSuccess) {
  struct Case {
    std::string line;
    std::optional<PiRpcFrameKind> kind;  // none: no frame
    std::string type;
    std::optional<std::string> id;
    std::optional<bool> success;
  };
  // The first line ends in a carriage return and must still parse. Text that is no complete JSON
  // object, such as an array, a blank line or an object without its closing brace, gives no frame
  // at all, which is not the same as a frame of unknown kind.
  const std::vector<Case> cases = {
      {"{\"type\":\"response\",\"id\":\"drav-1\",\"success\":true}\r", PiRpcFrameKind::kResponse, "response", "drav-1",
       true},
      {R"({"type":"response"})", PiRpcFrameKind::kResponse, "response", std::nullopt, std::nullopt},
      {R"({"type":"Response","id":"x","success":false})", PiRpcFrameKind::kEvent, "Response", "x", false},
      {R"({"type":"agent_start"})", PiRpcFrameKind::kEvent, "agent_start", std::nullopt, std::nullopt},
      {R"({"type":"","id":"x"})", PiRpcFrameKind::kUnknown, "", "x", std::nullopt},
      {R"({"type":7})", PiRpcFrameKind::kUnknown, "", std::nullopt, std::nullopt},
      {R"({"id":"x"})", PiRpcFrameKind::kUnknown, "", "x", std::nullopt},
      {R"({"type":"response","id":12,"success":"true"})", PiRpcFrameKind::kResponse, "response", std::nullopt,
       std::nullopt},
      {R"([{"type":"response"}])", std::nullopt, "", std::nullopt, std::nullopt},
      {"not json", std::nullopt, "", std::nullopt, std::nullopt},
      {"", std::nullopt, "", std::nullopt, std::nullopt},
      {"   ", std::nullopt, "", std::nullopt, std::nullopt},
      {R"({"type":"response")", std::nullopt, "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::optional<PiRpcFrame> frame = PiRpc::TryParseLine(c.line);
    ASSERT_EQ(frame.has_value(), c.kind.has_value());
    // Rows without a frame stop here, because their kind is empty and must not be dereferenced
    // below.
    if (!frame) continue;
    EXPECT_EQ(frame->kind, *c.kind);
    EXPECT_EQ(frame->type, c.type);
    EXPECT_EQ(frame->id, c.id);
    EXPECT_EQ(frame->success, c.success);
  }
}

// The answers are compared as whole strings, so the order of members and the way characters are
// escaped count as part of the contract.
TEST(PiRpcTest, CommandsPutTheIdFirstAndDialogAnswersPutTheTypeFirst) {
  EXPECT_EQ(PiRpc::PromptCommand("drav-1", "say \"hi\"\n"),
            R"({"id":"drav-1","type":"prompt","message":"say \u0022hi\u0022\n","streamingBehavior":"followUp"})");
  EXPECT_EQ(PiRpc::AbortCommand("drav-2"), R"({"id":"drav-2","type":"abort"})");
  EXPECT_EQ(PiRpc::GetStateCommand("init-state"), R"({"id":"init-state","type":"get_state"})");
  EXPECT_EQ(PiRpc::GetCommandsCommand("drav-3"), R"({"id":"drav-3","type":"get_commands"})");
  EXPECT_EQ(PiRpc::ExtensionUiValue("ui-1", "b"), R"({"type":"extension_ui_response","id":"ui-1","value":"b"})");
  // A refusal is written out as a JSON false and not left out, which keeps it apart from a
  // cancelled dialog.
  EXPECT_EQ(PiRpc::ExtensionUiConfirmed("ui-1", false),
            R"({"type":"extension_ui_response","id":"ui-1","confirmed":false})");
  EXPECT_EQ(PiRpc::ExtensionUiCancelled("ui-1"), R"({"type":"extension_ui_response","id":"ui-1","cancelled":true})");
}

TEST(PiRpcTest, CapKeepsFiveHundredUnitsAndNeverSplitsAPair) {
  // The limit is inclusive: 501 units lose one, 500 stay as they are.
  EXPECT_EQ(PiRpc::Cap(std::string(501, 'a')), std::string(500, 'a'));
  EXPECT_EQ(PiRpc::Cap(std::string(500, 'a')), std::string(500, 'a'));
  // A character outside the basic plane counts two units: at unit 499 it
  // does not fit and is left out whole.
  const std::string emoji = "\xF0\x9F\x98\x80";
  // 499 units and the pair make 501. A cut at byte 500 would keep the first of the emoji's four
  // bytes and leave invalid UTF-8.
  EXPECT_EQ(PiRpc::Cap(std::string(499, 'a') + emoji), std::string(499, 'a'));
}

// One envelope in short: kind, then the members that are set.
std::string Describe(const AcpEventEnvelope& e) {
  std::string out = e.kind;
  // An unset member adds nothing, while one set to an empty string adds "text=", so the rows can
  // tell the two apart.
  auto add = [&](std::string_view name, const std::optional<std::string>& value) {
    if (value) out += " " + std::string(name) + "=" + *value;
  };
  auto add_number = [&](std::string_view name, const std::optional<int64_t>& value) {
    if (value) out += " " + std::string(name) + "=" + std::to_string(*value);
  };
  // The expected strings below follow the order of these calls, so a new member or a changed order
  // alters the rows too.
  add("text", e.text);
  add("call", e.tool_call_id);
  add("tool", e.tool_name);
  add("input", e.tool_input_json);
  add("result", e.tool_result);
  if (e.tool_is_error) out += " error";
  add_number("context", e.context_used_tokens);
  add_number("in", e.usage_input_tokens);
  add_number("cached", e.usage_cached_input_tokens);
  add_number("written", e.usage_cache_write_input_tokens);
  add_number("out", e.usage_output_tokens);
  add("model", e.model);
  return out;
}

// Also checks what the rows don't show: the contract version is 1 and the sequence number is 0 on
// each envelope, even when one frame gives several, so the translation does no numbering.
std::vector<std::string> DescribeAll(const std::vector<AcpEventEnvelope>& envelopes) {
  std::vector<std::string> out;
  for (const AcpEventEnvelope& e : envelopes) {
    EXPECT_EQ(e.contract_version, 1);
    EXPECT_EQ(e.seq, 0);
    out.push_back(Describe(e));
  }
  return out;
}

TEST(PiRpcTest, EventsBecomeTheEnvelopesOfTheTranslationTable) {
  struct Case {
    std::string line;
    // In the order they are returned. An empty list means that the line parsed but gives no
    // envelope, as for a toolResult message or a notify with an empty message.
    std::vector<std::string> envelopes;
  };
  // Token counts are sums: input 100, cacheRead 50 and cacheWrite 10 give in=160, while context
  // stays at the plain 100. An output that is no number counts as 0, and when the counts are all
  // zero no token_usage follows. Tool input loses its spaces but keeps 1.50 as written, and
  // arguments that are no object are dropped. User text pieces are joined to "ab"; an empty list
  // still gives an empty message, but content that is a number or missing gives none.
  const std::vector<Case> cases = {
      {R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"thinking","thinking":"hm"},)"
       R"({"type":"text","text":"a"},{"type":"toolCall","id":"c1","name":"read","arguments":{"path":"x", "n":1.50}},)"
       R"({"type":"text","text":""},7,{"type":"image"}],"usage":{"input":0,"output":0}}})",
       {"assistant_thinking text=hm model=fallback", "assistant_text text=a model=fallback",
        R"(tool_call call=c1 tool=read input={"path":"x","n":1.50} model=fallback)",
        "assistant_text text= model=fallback", "usage context=0 model=fallback"}},
      {R"({"type":"message_end","message":{"role":"assistant","model":"m2","content":[{"type":"text"},)"
       R"({"type":"toolCall","arguments":"s"},{"type":"toolCall","arguments":[1]}],"usage":{"output":12}}})",
       {"tool_call model=m2", "tool_call model=m2", "usage model=m2",
        "token_usage in=0 cached=0 written=0 out=12 model=m2"}},
      {R"({"type":"message_end","message":{"role":"assistant","content":[],"stopReason":"error",)"
       R"("usage":{"input":100,"cacheRead":50,"cacheWrite":10,"output":"x"}}})",
       {"system_note text=Pi turn failed (no error detail from Pi). model=fallback", "usage context=100 model=fallback",
        "token_usage in=160 cached=50 written=10 out=0 model=fallback"}},
      {R"({"type":"message_end","message":{"role":"assistant","stopReason":"error","errorMessage":"boom"}})",
       {"system_note text=Pi turn failed: boom model=fallback"}},
      {R"({"type":"message_end","message":{"role":"user","content":[{"type":"text","text":"a"},{"type":"image"},)"
       R"({"type":"text","text":"b"}]}})",
       {"user_message text=ab"}},
      {R"({"type":"message_end","message":{"role":"user","content":"plain"}})", {"user_message text=plain"}},
      {R"({"type":"message_end","message":{"role":"user","content":[]}})", {"user_message text="}},
      {R"({"type":"message_end","message":{"role":"user","content":5}})", {}},
      {R"({"type":"message_end","message":{"role":"user"}})", {}},
      {R"({"type":"message_end","message":{"role":"toolResult","content":"x"}})", {}},
      {R"({"type":"message_end","message":"text"})", {}},
      {R"({"type":"tool_execution_end","toolCallId":"c1","result":{"content":[{"type":"text","text":"ok"}]}})",
       {"tool_result call=c1 result=ok"}},
      {R"({"type":"tool_execution_end","toolCallId":"c1","isError":true,"result":{"details":1}})",
       {R"(tool_result call=c1 result={"details":1} error)"}},
      {R"({"type":"tool_execution_end","result":null,"isError":"yes"})", {"tool_result"}},
      {R"({"type":"tool_execution_end","result":"done"})", {"tool_result result=done"}},
      {R"({"type":"tool_execution_end","result":[1,2]})", {"tool_result result=[1,2]"}},
      {R"({"type":"extension_error","error":""})", {"system_note text="}},
      {R"({"type":"extension_error","error":3})", {}},
      {R"({"type":"extension_ui_request","id":"u","method":"notify","message":"hello"})", {"system_note text=hello"}},
      {R"({"type":"extension_ui_request","id":"u","method":"notify","message":""})", {}},
      {R"({"type":"extension_ui_request","id":"u","method":"setStatus","message":"x"})", {}},
      {R"({"type":"agent_start"})", {}},
      {R"({"type":"response","id":"x","success":true})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::optional<PiRpcFrame> frame = PiRpc::TryParseLine(c.line);
    // Must hold before the dereference below; it also shows that the empty lists come from the
    // translation and not from a failed parse.
    ASSERT_TRUE(frame);
    // The second argument is the model for messages that name none. A message's own model wins, as
    // m2 does, and user messages and tool results carry neither.
    EXPECT_EQ(DescribeAll(PiRpc::ToEnvelopes(*frame, std::string("fallback"))), c.envelopes);
  }
}

TEST(PiRpcTest, ATurnFailureNoteIsCutToFiveHundredUnits) {
  // The cap covers the whole note, prefix included: "Pi turn failed: " takes 16 units, so 484 of
  // the 600 letters are left.
  const std::string line =
      R"({"type":"message_end","message":{"role":"assistant","stopReason":"error","errorMessage":")" +
      std::string(600, 'e') + "\"}}";
  const std::vector<AcpEventEnvelope> envelopes = PiRpc::ToEnvelopes(*PiRpc::TryParseLine(line), std::nullopt);
  // The message has no usage, so the note stands alone.
  ASSERT_EQ(envelopes.size(), 1u);
  ASSERT_TRUE(envelopes[0].text);
  EXPECT_EQ(envelopes[0].text->size(), 500u);
  EXPECT_TRUE(envelopes[0].text->starts_with("Pi turn failed: eee"));
  // With no model in the message and no fallback given, the member stays unset.
  EXPECT_FALSE(envelopes[0].model);
}

TEST(PiRpcTest, ToolResultTextAndCommandListsAreReadFromTheirValues) {
  EXPECT_EQ(PiRpc::ExtractToolResultText(R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})"),
            "ab");
  // Content that is no list can't be read as text pieces, so the whole value comes back as JSON.
  EXPECT_EQ(PiRpc::ExtractToolResultText(R"({"content":"not a list"})"), R"({"content":"not a list"})");
  EXPECT_EQ(PiRpc::ExtractToolResultText("null"), std::nullopt);
  EXPECT_EQ(PiRpc::ExtractToolResultText("true"), "true");

  // Entries without a name and entries that are no objects are skipped, so two of the four remain.
  const std::optional<PiRpcFrame> listed = PiRpc::TryParseLine(
      R"({"type":"response","id":"drav-2","success":true,"data":{"commands":[{"name":"review","description":"R"},)"
      R"({"description":"nameless"},{"name":"plain"},3]}})");
  ASSERT_TRUE(listed);
  EXPECT_EQ(PiRpc::ExtractCommands(*listed),
            (std::vector<HostedAgentCommand>{{.name = "review", .description = "R"}, {.name = "plain"}}));
  // The list is well formed here, so only the false success can be what empties the result.
  const std::optional<PiRpcFrame> refused = PiRpc::TryParseLine(
      R"({"type":"response","id":"drav-2","success":false,"data":{"commands":[{"name":"review"}]}})");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(PiRpc::ExtractCommands(*refused).empty());
}

}  // namespace
}  // namespace drav
