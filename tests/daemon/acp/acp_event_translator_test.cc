/*
 * Runs ACP JSON through the code that turns it into event envelopes and checks what comes out.
 * Session updates take two steps: AcpUpdateReducer::Reduce sorts a parsed update into a kind with
 * its fields, then AcpEventTranslator::Translate makes one envelope of it or none. Available
 * commands and prompt token usage skip both steps and are read straight from a parsed element.
 * Several tests compare envelopes as written JSON, so a field set by mistake shows up as well as a
 * wrong one.
 */
#include "daemon/acp/acp_event_translator.h"

#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/json/json.h"
#include "tests/support/captured_log.h"

namespace drav {
namespace {

constexpr std::string_view kTime = "2026-03-01T10:00:00.0000000+00:00";

// The `update` of a whole "session/update" line, as the runtime hands it on.
json::JsonElement UpdateOf(std::string_view line) {
  // Boost throws on malformed JSON and at() throws on a missing member, so a badly written case
  // ends the test here instead of passing as an unknown update.
  const boost::json::value frame = boost::json::parse(line);
  const boost::json::value& update = frame.at("params").at("update");
  // Boost writes the update out again before the project's parser sees it, so number spelling,
  // spacing and repeated members of the original text are lost. Cases that depend on those must
  // call json::ParseElement on the text directly, as UpdatesAreReadByTheContractRules does.
  auto element = json::ParseElement(boost::json::serialize(update));
  EXPECT_TRUE(element.has_value()) << line;
  // EXPECT is used above because ASSERT cannot return from a function that has a result; the
  // default element lets the caller carry on after the failure is recorded.
  return element.has_value() ? *element : json::JsonElement();
}

// The update is pasted in unescaped, so it must be a complete JSON value of its own. That is what
// lets the cases pass an array, a bare string or null where an object is expected.
std::string Line(std::string_view update) {
  return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-1","update":)" +
         std::string(update) + "}}";
}

// The envelope fields that differ between cases; the rest are left at the defaults of
// AcpEventEnvelope. Many cases fill this by position and most neighbours share one type, so a
// field added in the middle would shift the values and still compile. Add new ones at the end.
struct Expected {
  std::string kind;
  std::optional<std::string> text = std::nullopt;
  std::optional<std::string> tool_call_id = std::nullopt;
  std::optional<std::string> tool_name = std::nullopt;
  std::optional<std::string> tool_input_json = std::nullopt;
  std::optional<std::string> tool_kind = std::nullopt;
  std::optional<std::string> tool_result = std::nullopt;
  bool tool_is_error = false;
  std::optional<int64_t> context_used = std::nullopt;
  std::optional<int64_t> context_window = std::nullopt;
};

// The kind is checked in each case, even where no envelope is expected. An empty envelope means
// Translate must return nothing, which is different from an Expected whose fields are all empty.
struct TranslationCase {
  const char* name;
  std::string update;
  AcpUpdateKind kind;
  std::optional<Expected> envelope;
};

// Two kinds of "nothing" are kept apart. A chunk without usable text still gives an envelope, with
// null text, while a blank title gives none. For a tool call, a missing or blank kind stays null,
// but one outside the known set becomes "other"; matching is by exact case, so "Read" is "other"
// too. Raw input is kept when it is an object, so the string "ls" is dropped.
TEST(AcpEventTranslatorTest, SessionUpdatesBecomeAtMostOneEnvelope) {
  const std::string long_output(70000, 'x');
  // Text blocks of a finished tool call are joined by a newline, giving "12 passed\n0 failed"; the
  // diff, the image and the stray string between them are skipped, and raw output is ignored once
  // text is found. Empty text counts as found. Without text, raw output is used if it is an
  // object. Usage needs whole numbers that fit 64 bits: 5.3e4 reads as 53000, while 1.5, "200000"
  // as text, or 0 used makes the whole update kUnknown.
  const std::vector<TranslationCase> cases = {
      {"message chunk", R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Let me look."}})",
       AcpUpdateKind::kAgentMessageChunk, Expected{"assistant_text", "Let me look."}},
      {"thought chunk", R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"Hmm"}})",
       AcpUpdateKind::kAgentThoughtChunk, Expected{"assistant_thinking", "Hmm"}},
      {"message chunk of an image keeps no text",
       R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"AAAA","mimeType":"image/png"}})",
       AcpUpdateKind::kAgentMessageChunk, Expected{"assistant_text"}},
      {"message chunk whose text is not a string",
       R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":42}})",
       AcpUpdateKind::kAgentMessageChunk, Expected{"assistant_text"}},
      {"message chunk with content an array", R"({"sessionUpdate":"agent_message_chunk","content":["a"]})",
       AcpUpdateKind::kAgentMessageChunk, Expected{"assistant_text"}},
      {"tool call with input",
       R"({"sessionUpdate":"tool_call","toolCallId":"call_1","title":"Run tests","kind":"execute","status":"pending","rawInput":{"command":"ctest","cwd":"/w"}})",
       AcpUpdateKind::kToolCall,
       Expected{"tool_call", std::nullopt, "call_1", "Run tests", R"({"command":"ctest","cwd":"/w"})", "execute"}},
      {"tool call of a kind we do not know",
       R"({"sessionUpdate":"tool_call","toolCallId":"call_2","title":"Bash","kind":"bash","rawInput":"ls"})",
       AcpUpdateKind::kToolCall, Expected{"tool_call", std::nullopt, "call_2", "Bash", std::nullopt, "other"}},
      {"tool call with a blank kind and no title",
       R"({"sessionUpdate":"tool_call","toolCallId":"call_3","kind":"  ","rawInput":null})", AcpUpdateKind::kToolCall,
       Expected{"tool_call", std::nullopt, "call_3"}},
      {"tool call whose fields have the wrong types",
       R"({"sessionUpdate":"tool_call","toolCallId":7,"title":["x"],"kind":"Read"})", AcpUpdateKind::kToolCall,
       Expected{"tool_call", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "other"}},
      {"completed update with text blocks",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"call_1","status":"completed","content":[{"type":"content","content":{"type":"text","text":"12 passed"}},{"type":"diff","path":"a.cc","newText":"x"},{"type":"content","content":{"type":"image","data":"AA"}},"junk",{"type":"content","content":{"type":"text","text":"0 failed"}}],"rawOutput":{"exit":0}})",
       AcpUpdateKind::kToolCallUpdate,
       Expected{"tool_result", std::nullopt, "call_1", std::nullopt, std::nullopt, std::nullopt,
                "12 passed\n0 failed", false}},
      {"failed update falls back to its raw output",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"call_1","status":"failed","content":[{"type":"diff","path":"a"}],"rawOutput":{"error":"denied"}})",
       AcpUpdateKind::kToolCallUpdate,
       Expected{"tool_result", std::nullopt, "call_1", std::nullopt, std::nullopt, std::nullopt,
                R"({"error":"denied"})", true}},
      {"completed update with empty text keeps it",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"completed","content":[{"type":"content","content":{"type":"text","text":""}}]})",
       AcpUpdateKind::kToolCallUpdate,
       Expected{"tool_result", std::nullopt, "c", std::nullopt, std::nullopt, std::nullopt, "", false}},
      {"large output is carried whole",
       (R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"completed","content":[{"type":"content","content":{"type":"text","text":")" +
        long_output + R"("}}]})"),
       AcpUpdateKind::kToolCallUpdate,
       Expected{"tool_result", std::nullopt, "c", std::nullopt, std::nullopt, std::nullopt, long_output, false}},
      {"update still running",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"in_progress","content":[{"type":"content","content":{"type":"text","text":"partial"}}]})",
       AcpUpdateKind::kToolCallUpdate, std::nullopt},
      {"completed differs only in case",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"Completed","rawOutput":{"a":1}})",
       AcpUpdateKind::kToolCallUpdate, std::nullopt},
      {"completed with no output", R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"completed"})",
       AcpUpdateKind::kToolCallUpdate, std::nullopt},
      {"completed with a raw output that is not an object",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"completed","rawOutput":"done"})",
       AcpUpdateKind::kToolCallUpdate, std::nullopt},
      {"plan", R"({"sessionUpdate":"plan","entries":[{"content":"Fix","priority":"high","status":"pending"}]})",
       AcpUpdateKind::kPlan, std::nullopt},
      {"commands", R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"init"}]})",
       AcpUpdateKind::kAvailableCommands, std::nullopt},
      {"session title", R"({"sessionUpdate":"session_info_update","title":"Fix flaky test"})",
       AcpUpdateKind::kSessionInfo, Expected{"session_title", "Fix flaky test"}},
      {"blank session title", R"({"sessionUpdate":"session_info_update","title":"   "})", AcpUpdateKind::kSessionInfo,
       std::nullopt},
      {"session info without a title", R"({"sessionUpdate":"session_info_update","title":null})",
       AcpUpdateKind::kSessionInfo, std::nullopt},
      {"usage", R"({"sessionUpdate":"usage_update","used":53000,"size":200000,"cost":{"amount":0.1}})",
       AcpUpdateKind::kUsageUpdate, Expected{.kind = "usage", .context_used = 53000, .context_window = 200000}},
      {"usage given as whole floating numbers", R"({"sessionUpdate":"usage_update","used":5.3e4,"size":2e5})",
       AcpUpdateKind::kUsageUpdate, Expected{.kind = "usage", .context_used = 53000, .context_window = 200000}},
      {"usage with nothing used yet", R"({"sessionUpdate":"usage_update","used":0,"size":200000})",
       AcpUpdateKind::kUnknown, std::nullopt},
      {"usage with a size in text", R"({"sessionUpdate":"usage_update","used":10,"size":"200000"})",
       AcpUpdateKind::kUnknown, std::nullopt},
      {"usage with a fraction", R"({"sessionUpdate":"usage_update","used":1.5,"size":10})", AcpUpdateKind::kUnknown,
       std::nullopt},
      {"usage beyond 64 bits", R"({"sessionUpdate":"usage_update","used":18446744073709551615,"size":10})",
       AcpUpdateKind::kUnknown, std::nullopt},
      {"a kind added later", R"({"sessionUpdate":"current_mode_update","currentModeId":"plan"})",
       AcpUpdateKind::kUnknown, std::nullopt},
      {"kind in another case", R"({"sessionUpdate":"Agent_Message_Chunk","content":{"text":"x"}})",
       AcpUpdateKind::kUnknown, std::nullopt},
      {"no kind", R"({"content":{"type":"text","text":"x"}})", AcpUpdateKind::kUnknown, std::nullopt},
      {"kind not a string", R"({"sessionUpdate":3})", AcpUpdateKind::kUnknown, std::nullopt},
      {"update an array", R"([{"sessionUpdate":"agent_message_chunk"}])", AcpUpdateKind::kUnknown, std::nullopt},
      {"update a string", R"("agent_message_chunk")", AcpUpdateKind::kUnknown, std::nullopt},
      {"update null", "null", AcpUpdateKind::kUnknown, std::nullopt},
  };
  for (const TranslationCase& c : cases) {
    // Names the case in each failure message below, since all cases share the same lines.
    SCOPED_TRACE(c.name);
    const json::JsonElement update = UpdateOf(Line(c.update));
    const AcpSessionUpdate reduced = AcpUpdateReducer::Reduce(update);
    EXPECT_EQ(reduced.kind, c.kind) << ToString(reduced);
    // ASSERT, because the next line dereferences raw. The source element must be kept for each
    // kind, even for a null update, as the logging of unknown updates reads it.
    ASSERT_TRUE(reduced.raw.has_value());
    EXPECT_EQ(*reduced.raw, update);

    // No logger is given, so the kUnknown cases also show that Translate accepts a null one. The
    // model is passed for each case, whether or not the envelope should carry it.
    const std::optional<AcpEventEnvelope> envelope =
        AcpEventTranslator::Translate(reduced, 0, kTime, std::nullopt, nullptr, false, "claude-sonnet-4");
    // If just one side has an envelope, the code below would read an empty optional. ASSERT leaves
    // the whole test, so later cases do not run after this failure.
    ASSERT_EQ(envelope.has_value(), c.envelope.has_value()) << ToString(reduced);
    if (!envelope) continue;
    // Starts from a default envelope, so a field that Translate fills without being expected to
    // makes the JSON differ.
    AcpEventEnvelope want;
    want.kind = c.envelope->kind;
    want.timestamp_iso = std::string(kTime);
    want.text = c.envelope->text;
    want.tool_call_id = c.envelope->tool_call_id;
    want.tool_name = c.envelope->tool_name;
    want.tool_input_json = c.envelope->tool_input_json;
    want.tool_kind = c.envelope->tool_kind;
    want.tool_result = c.envelope->tool_result;
    want.tool_is_error = c.envelope->tool_is_error;
    want.context_used_tokens = c.envelope->context_used;
    want.context_window_tokens = c.envelope->context_window;
    // Among these cases just the usage envelope carries the model; on the others the model given
    // to Translate must not appear.
    if (want.kind == "usage") want.model = "claude-sonnet-4";
    EXPECT_EQ(json::Write(*envelope).value(), json::Write(want).value());
  }
}

// An update is read by the rules its frame was read by: nesting to 64
// levels, numbers as the agent wrote them, a repeated member's last value.
TEST(AcpEventTranslatorTest, UpdatesAreReadByTheContractRules) {
  // Avoids UpdateOf on purpose: Boost would respell 1.50, merge the repeated title itself and,
  // with its default limit of 32 levels, refuse the deep nesting.
  const auto reduce = [](const std::string& text) {
    auto element = json::ParseElement(text);
    EXPECT_TRUE(element.has_value()) << text;
    return AcpUpdateReducer::Reduce(element ? *element : json::JsonElement());
  };
  // 60 arrays inside rawInput and the update object make 62 levels. The frame and its params would
  // add two more, so in a real line this input sits exactly at 64.
  const std::string deep = std::string(60, '[') + std::string(60, ']');
  const AcpSessionUpdate nested = reduce(R"({"sessionUpdate":"tool_call","toolCallId":"c","rawInput":{"deep":)" +
                                         deep + R"(,"timeout":1.50,"size":1e3}})");
  EXPECT_EQ(nested.kind, AcpUpdateKind::kToolCall);
  // Compared as exact text: 1.50 must not become 1.5, nor 1e3 become 1000, so the input has to be
  // carried over as written and not rebuilt from parsed numbers.
  EXPECT_EQ(nested.tool_input_json, R"({"deep":)" + deep + R"(,"timeout":1.50,"size":1e3})");

  const AcpSessionUpdate repeated =
      reduce(R"({"sessionUpdate":"session_info_update","title":"first","title":"second"})");
  EXPECT_EQ(repeated.kind, AcpUpdateKind::kSessionInfo);
  EXPECT_EQ(repeated.title, "second");
}

TEST(AcpEventTranslatorTest, TextOverrideReplacesChunkTextAndSequenceIsKept) {
  const AcpSessionUpdate chunk = AcpUpdateReducer::Reduce(
      UpdateOf(Line(R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"last piece"}})")));
  // The fourth argument is the text override. It wins over "last piece", so a caller can send text
  // gathered from many chunks by way of one of them.
  const auto envelope =
      AcpEventTranslator::Translate(chunk, 41, kTime, "whole run of text", nullptr, false, std::nullopt);
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->text, "whole run of text");
  EXPECT_EQ(envelope->seq, 41);
  EXPECT_EQ(envelope->contract_version, 1);

  // The override is only for chunks: a title keeps its own text.
  const AcpSessionUpdate title =
      AcpUpdateReducer::Reduce(UpdateOf(Line(R"({"sessionUpdate":"session_info_update","title":"T"})")));
  EXPECT_EQ(AcpEventTranslator::Translate(title, 0, kTime, "ignored", nullptr, false, std::nullopt)->text, "T");
}

TEST(AcpEventTranslatorTest, UnknownUpdatesAreLoggedByLengthUnlessFullLoggingIsOn) {
  testing_support::CapturedLog log;
  const Logger logger("test.acp.translator");
  // "é" is one UTF-16 unit in two bytes: the length counts units.
  const AcpSessionUpdate unknown =
      AcpUpdateReducer::Reduce(UpdateOf(Line(R"({"sessionUpdate":"current_mode_update","note":"é"})")));
  // Taken from the reduced update and not from the literal above, because the update was written
  // out again on the way and the log reports that text.
  const std::string raw(unknown.raw->text());

  EXPECT_FALSE(AcpEventTranslator::Translate(unknown, 0, kTime, std::nullopt, &logger, false, std::nullopt));
  // The raw text is 51 bytes, of which "é" takes two, so the line must say RawLength=50.
  EXPECT_TRUE(log.Contains("ACP: dropping unrecognized session/update kind (Unknown); RawLength=" +
                           std::to_string(raw.size() - 1) + " chars"))
      << raw;
  // Must come before the call with full logging: that one writes the raw text, kind included, into
  // the same captured log, and this check would then fail.
  EXPECT_FALSE(log.Contains("current_mode_update"));

  EXPECT_FALSE(AcpEventTranslator::Translate(unknown, 0, kTime, std::nullopt, &logger, true, std::nullopt));
  EXPECT_TRUE(log.Contains("ACP: dropping unrecognized session/update kind (Unknown); Raw=" + raw));

  // A default update counts as unknown and has no raw element; it must be logged with length 0 and
  // not dereferenced.
  AcpSessionUpdate without_raw;
  EXPECT_FALSE(AcpEventTranslator::Translate(without_raw, 0, kTime, std::nullopt, &logger, false, std::nullopt));
  EXPECT_TRUE(log.Contains("RawLength=0 chars"));

  // Known kinds that carry no envelope are not "unrecognized".
  const size_t before = log.Entries().size();
  const AcpSessionUpdate plan = AcpUpdateReducer::Reduce(UpdateOf(Line(R"({"sessionUpdate":"plan","entries":[]})")));
  // Full logging is on here, so silence comes from the kind being known and not from the setting.
  EXPECT_FALSE(AcpEventTranslator::Translate(plan, 0, kTime, std::nullopt, &logger, true, std::nullopt));
  // Counting entries catches a message of any wording, which a search for one phrase would miss.
  EXPECT_EQ(log.Entries().size(), before);
}

TEST(AcpEventTranslatorTest, FullLoggingCutsALongUnknownUpdate) {
  testing_support::CapturedLog log;
  const Logger logger("test.acp.translator");
  // 10000 letters put the update well past the limit for logged text. Only the log is cut: the
  // 70000-character tool output in the first test must stay whole.
  const AcpSessionUpdate unknown = AcpUpdateReducer::Reduce(UpdateOf(
      Line(R"({"sessionUpdate":"future_kind","blob":")" + std::string(10000, 'b') + R"("})")));
  AcpEventTranslator::Translate(unknown, 0, kTime, std::nullopt, &logger, true, std::nullopt);
  const std::vector<std::string> texts = log.Texts();
  // Calling back() on an empty vector is undefined, so the test stops here if nothing was logged.
  ASSERT_FALSE(texts.empty());
  EXPECT_NE(texts.back().find("chars truncated]"), std::string::npos);
  // The bound covers the whole log line, with its prefix and the truncation marker, so it is
  // looser than the cut itself.
  EXPECT_LT(texts.back().size(), 5000u);
}

// Matching is exact, with no trimming or case folding: "completed " and "FAILED" are not terminal.
// A missing status is not terminal either, so such an update gives no tool result.
TEST(AcpEventTranslatorTest, TerminalStatusesAreExactlyCompletedAndFailed) {
  for (const char* status : {"completed", "failed"}) EXPECT_TRUE(AcpEventTranslator::IsTerminalToolStatus(status));
  for (const char* status : {"pending", "in_progress", "Completed", "FAILED", "", "completed "}) {
    EXPECT_FALSE(AcpEventTranslator::IsTerminalToolStatus(status)) << status;
  }
  EXPECT_FALSE(AcpEventTranslator::IsTerminalToolStatus(std::nullopt));
}

TEST(AcpEventTranslatorTest, OpeningAndUserMessageEnvelopes) {
  const AcpEventEnvelope bare = AcpEventTranslator::BuildSessionStarted(0, kTime, "/work/repo", "gpt-5", "sess-1",
                                                                         "default", std::nullopt);
  // Pins the whole written form: member order, nulls written out instead of left out, and
  // contract_version 1. Adding, renaming or moving an envelope field breaks this text, so change
  // it only along with the readers of the contract.
  EXPECT_EQ(json::Write(bare).value(),
            R"({"contract_version":1,"seq":0,"kind":"session_started","text":null,"thinking_encrypted":false,)"
            R"("tool_call_id":null,"tool_name":null,"tool_input_json":null,"tool_kind":null,"tool_result":null,)"
            R"("tool_is_error":false,"model":"gpt-5","cwd":"/work/repo","raw_session_id":"sess-1",)"
            R"("session_mode":"default","end_reason":null,"context_used_tokens":null,"context_window_tokens":null,)"
            R"("timestamp_iso":"2026-03-01T10:00:00.0000000\u002B00:00","ephemeral":false,"item_id":null,)"
            R"("usage_input_tokens":null,"usage_cached_input_tokens":null,"usage_cache_write_input_tokens":null,)"
            R"("usage_output_tokens":null,"usage_reasoning_tokens":null,"repo_owner":null,"repo_name":null,)"
            R"("repo_remote_url":null,"repo_branch":null,"agent_id":null,"agent_type":null})");

  // The facts are given in the order owner, name, remote URL, branch. The URL is left empty to
  // show that one missing fact stays null without dropping the others.
  const AcpEventEnvelope with_repo = AcpEventTranslator::BuildSessionStarted(
      3, kTime, "/work/repo", std::nullopt, "sess-1", std::nullopt,
      AcpEventTranslator::RepositoryFacts{"acme", "widgets", std::nullopt, "main"});
  EXPECT_EQ(with_repo.seq, 3);
  EXPECT_EQ(with_repo.repo_owner, "acme");
  EXPECT_EQ(with_repo.repo_name, "widgets");
  EXPECT_EQ(with_repo.repo_remote_url, std::nullopt);
  EXPECT_EQ(with_repo.repo_branch, "main");
  EXPECT_EQ(with_repo.model, std::nullopt);

  const AcpEventEnvelope user = AcpEventTranslator::BuildUserMessage(0, kTime, "fix the build");
  EXPECT_EQ(user.kind, "user_message");
  EXPECT_EQ(user.text, "fix the build");
  EXPECT_EQ(user.timestamp_iso, std::string(kTime));
}

// An entry needs a non-blank string name to be kept; a blank or non-string description becomes
// null and the entry stays. Order follows the list. The sessionUpdate member is not checked, as
// the odd shapes case has none and still gives "compact" and "x". The input hint "dir" is not
// carried over: the third member stays empty.
TEST(AcpAvailableCommandsTest, KeepsNamedCommandsInOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> update;
    std::vector<HostedAgentCommand> commands;
  };
  const std::vector<Case> cases = {
      {"named commands",
       R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"init","description":"Set up","input":{"hint":"dir"}},{"name":"review","description":"Review changes"}]})",
       {{"init", "Set up", std::nullopt}, {"review", "Review changes", std::nullopt}}},
      {"odd shapes skipped",
       R"({"availableCommands":["plain",{"description":"no name"},{"name":"  "},{"name":5},{"name":"compact","description":"  "},{"name":"x","description":7}]})",
       {{"compact", std::nullopt, std::nullopt}, {"x", std::nullopt, std::nullopt}}},
      {"list not an array", R"({"availableCommands":{"name":"init"}})", {}},
      {"no list", R"({"sessionUpdate":"available_commands_update"})", {}},
      {"update an array", R"([{"name":"init"}])", {}},
      {"nothing", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<json::JsonElement> update;
    // Parsed without a frame around it, since Extract takes the update itself; an unset case
    // passes an empty optional instead.
    if (c.update) update = json::ParseElement(*c.update).value();
    EXPECT_EQ(AcpAvailableCommands::Extract(update), c.commands);
  }
}

// Answers can hold counts in two places: the usage object and a list of per-model entries under
// _meta. One entry beside a usage just lends its model name, so "fast" gets the usage's 10 and not
// its own 1. Two or more named entries replace the usage, each with its own envelope. A single
// entry is used by itself when there is no usage. Entries without a name are skipped, and a usage
// with no model name gives nothing.
TEST(AcpPromptUsageTest, ReadsTheTokenCountsOfAPromptAnswer) {
  struct Case {
    const char* name;
    std::optional<std::string> result;
    std::optional<std::string> model;
    std::vector<AcpEventEnvelope> envelopes;
  };
  // Shorthand for envelopes made from the usage object. There, missing cached counts are expected
  // as 0 while other missing counts stay null; envelopes from per-model entries leave missing
  // cached counts null.
  const auto usage = [](std::string model, std::optional<int64_t> input, std::optional<int64_t> cached_read,
                        std::optional<int64_t> cached_write, std::optional<int64_t> output,
                        std::optional<int64_t> reasoning) {
    return AcpPromptUsage::Envelope(model, input, cached_read, cached_write, output, reasoning);
  };
  // The total tells whether cached tokens are already in the input. With 100 input, 50 cached and
  // 20 output, a total of 170 equals their sum, so the input becomes 150; a total of 160 does not,
  // so it stays 100. The case with the largest 64-bit value checks that a sum which would overflow
  // leaves the input alone.
  const std::vector<Case> cases = {
      {"cached tokens outside the input are added to it",
       R"({"stopReason":"end_turn","usage":{"inputTokens":100,"cachedReadTokens":50,"outputTokens":20,"totalTokens":170}})",
       "m1", {usage("m1", 150, 50, 0, 20, std::nullopt)}},
      {"a total that already holds them leaves the input",
       R"({"usage":{"inputTokens":100,"cachedReadTokens":50,"outputTokens":20,"totalTokens":160}})", "m1",
       {usage("m1", 100, 50, 0, 20, std::nullopt)}},
      {"no cached tokens: no adjustment",
       R"({"usage":{"inputTokens":100,"outputTokens":20,"totalTokens":500,"thoughtTokens":7}})", "m1",
       {usage("m1", 100, 0, 0, 20, 7)}},
      {"counts that are not integers are left out",
       R"({"usage":{"inputTokens":1.5,"outputTokens":"20","cachedWriteTokens":3,"totalTokens":99}})", "m1",
       {usage("m1", std::nullopt, 0, 3, std::nullopt, std::nullopt)}},
      {"sums past 64 bits change nothing",
       R"({"usage":{"inputTokens":9223372036854775807,"cachedReadTokens":9223372036854775807,"totalTokens":9223372036854775807}})",
       "m1", {usage("m1", 9223372036854775807, 9223372036854775807, 0, std::nullopt, std::nullopt)}},
      {"one model entry names the model of the usage",
       R"({"usage":{"inputTokens":10},"_meta":{"quota":{"model_usage":[{"model":"fast","token_count":{"input_tokens":1}}]}}})",
       "m1", {usage("fast", 10, 0, 0, std::nullopt, std::nullopt)}},
      {"two model entries win over the usage",
       R"({"usage":{"inputTokens":10},"_meta":{"quota":{"model_usage":[{"model":"a","token_count":{"input_tokens":1,"output_tokens":2}},{"model":""},"x",{"model":"b"}]}}})",
       "m1",
       {AcpPromptUsage::Envelope("a", 1, std::nullopt, std::nullopt, 2, std::nullopt),
        AcpPromptUsage::Envelope("b", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt)}},
      {"one model entry without usage",
       R"({"_meta":{"quota":{"model_usage":[{"model":"a","token_count":{"input_tokens":4,"output_tokens":5}}]}}})",
       std::nullopt, {AcpPromptUsage::Envelope("a", 4, std::nullopt, std::nullopt, 5, std::nullopt)}},
      {"usage with no model known", R"({"usage":{"inputTokens":10}})", std::nullopt, {}},
      {"usage with an empty model", R"({"usage":{"inputTokens":10}})", "", {}},
      {"no usage at all", R"({"stopReason":"end_turn"})", "m1", {}},
      {"usage not an object", R"({"usage":[1,2]})", "m1", {}},
      {"result not an object", R"("done")", "m1", {}},
      {"no result", std::nullopt, "m1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<json::JsonElement> result;
    if (c.result) result = json::ParseElement(*c.result).value();
    const std::vector<AcpEventEnvelope> got = AcpPromptUsage::Read(result, c.model);
    // Guards the indexing in the loop below, which walks both lists by position; the order of the
    // envelopes therefore counts.
    ASSERT_EQ(got.size(), c.envelopes.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(json::Write(got[i]).value(), json::Write(c.envelopes[i]).value());
  }
  // Envelope itself sets no timestamp and leaves the sequence at 0, unlike Translate, which is
  // given both.
  const AcpEventEnvelope envelope = AcpPromptUsage::Envelope("m", 1, 2, 3, 4, 5);
  EXPECT_EQ(envelope.kind, "token_usage");
  EXPECT_EQ(envelope.seq, 0);
  EXPECT_EQ(envelope.timestamp_iso, std::nullopt);
}

}  // namespace
}  // namespace drav
