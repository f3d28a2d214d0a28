/*
 * Tests how Codex app-server notifications become envelopes, together with time formatting and
 * shell command unwrapping. A table maps single notifications through fresh mappers and compares
 * the envelopes as text, while the later mapper tests keep one mapper alive because its state
 * matters: text buffered per item, item types already warned about, and the last token totals. The
 * delta tests run twice, once with parsed params and once through the frame classifier, and both
 * routes must show the same text. In the tests that keep a mapper, the order of the calls is part
 * of what is checked.
 */
#include "daemon/vendors/codex/codex_notification_mapper.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/json/codec.h"
#include "core/json/element_access.h"
#include "daemon/acp/acp_frame.h"
#include "daemon/vendors/codex/codex_shell_command.h"
#include "tests/support/captured_log.h"

namespace drav {
namespace {

using json::JsonElement;

class FixedModel final : public ICodexModelSource {
 public:
  std::optional<std::string> CurrentModel() const override { return model; }
  std::optional<std::string> model = "gpt-5-codex";
};

std::optional<JsonElement> Params(std::string_view text) {
  auto parsed = json::ParseElement(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? std::optional<JsonElement>(*parsed) : std::nullopt;
}

// The envelope's members that are set, as its JSON line shows them (with
// the contract's conservative escaping), less the members every envelope
// has.
std::string Show(const AcpEventEnvelope& envelope) {
  auto text = json::Write(envelope);
  EXPECT_TRUE(text.has_value());
  auto object = json::ParseObject(*text);
  std::string shown;
  for (const auto& [name, value] : *object) {
    if (name == "contract_version" || name == "seq" || value.kind() == JsonElement::Kind::kNull) continue;
    // A false flag counts as unset here, so a case whose text lacks tool_is_error asserts that no
    // error was flagged.
    if ((name == "thinking_encrypted" || name == "tool_is_error" || name == "ephemeral") &&
        value.kind() == JsonElement::Kind::kFalse) {
      continue;
    }
    shown += (shown.empty() ? "" : " ") + name + "=" + std::string(value.text());
  }
  return shown;
}

std::vector<std::string> ShowAll(const std::vector<AcpEventEnvelope>& envelopes) {
  std::vector<std::string> shown;
  for (const auto& envelope : envelopes) shown.push_back(Show(envelope));
  return shown;
}

TEST(CodexNotificationMapperTest, EachNotificationGivesItsEnvelopes) {
  struct Case {
    const char* method;
    const char* params;
    std::vector<std::string> envelopes;
  };
  const std::vector<Case> cases = {
      {"item/started",
       R"({"item":{"type":"commandExecution","id":"c1","command":"/bin/bash -lc 'cat README.md'","cwd":"/repo"},"startedAtMs":1700000000123})",
       {R"(kind="tool_call" tool_call_id="c1" tool_name="shell" tool_input_json="{\"command\":\"cat README.md\",\"cwd\":\"/repo\"}" tool_kind="read" timestamp_iso="2023-11-14T22:13:20.1230000+00:00" item_id="c1")"}},
      {"item/started", R"({"item":{"type":"commandExecution","id":"c2"}})",
       {R"(kind="tool_call" tool_call_id="c2" tool_name="shell" tool_input_json="{\"command\":null,\"cwd\":null}" tool_kind="execute" item_id="c2")"}},
      {"item/started", R"({"item":{"type":"mcpToolCall","id":"m1","server":"docs","arguments":{"q":1.50}}})",
       {R"(kind="tool_call" tool_call_id="m1" tool_name="docs." tool_input_json="{\"q\":1.50}" tool_kind="other" item_id="m1")"}},
      {"item/started", R"({"item":{"type":"agentMessage","id":"a1"}})", {}},
      {"item/completed",
       R"({"item":{"type":"commandExecution","id":"c1","aggregatedOutput":"M a.c\n","exitCode":2,"status":"completed"},"completedAtMs":0})",
       {R"(kind="tool_result" tool_call_id="c1" tool_result="M a.c\u000A" tool_is_error=true timestamp_iso="1970-01-01T00:00:00.0000000+00:00" item_id="c1")"}},
      {"item/completed", R"({"item":{"type":"commandExecution","id":"c3","status":"completed","exitCode":0}})",
       {R"(kind="tool_result" tool_call_id="c3" tool_result="" item_id="c3")"}},
      {"item/completed",
       R"({"item":{"type":"fileChange","id":"f1","status":"declined","changes":[{"path":"a.txt","kind":"add","diff":"+x"},7]}})",
       {R"(kind="tool_call" tool_call_id="f1" tool_name="apply_patch" tool_input_json="{\"changes\":[{\"path\":\"a.txt\",\"kind\":\"add\",\"diff\":\"\\u002Bx\"},{\"path\":null,\"kind\":null,\"diff\":null}]}" tool_kind="edit" item_id="f1")",
        R"(kind="tool_result" tool_call_id="f1" tool_result="declined" tool_is_error=true item_id="f1")"}},
      {"item/completed", R"({"item":{"type":"webSearch","id":"w1","query":"asio","action":{"type":"search"}}})",
       {R"(kind="tool_call" tool_call_id="w1" tool_name="web_search" tool_input_json="{\"query\":\"asio\",\"action\":{\"type\":\"search\"}}" tool_kind="fetch" item_id="w1")",
        R"(kind="tool_result" tool_call_id="w1" tool_result="" item_id="w1")"}},
      {"item/completed", R"({"item":{"type":"mcpToolCall","id":"m1","status":"failed","result":{"content":[]}}})",
       {R"(kind="tool_result" tool_call_id="m1" tool_result="{\"content\":[]}" tool_is_error=true item_id="m1")"}},
      {"item/completed", R"({"item":{"type":"mcpToolCall","id":"m2","error":"gone","result":"ignored"}})",
       {R"(kind="tool_result" tool_call_id="m2" tool_result="gone" tool_is_error=true item_id="m2")"}},
      {"item/completed", R"({"item":{"type":"reasoning","id":"r1","content":[],"summary":["one","",7,"two"]}})",
       {R"(kind="assistant_thinking" text="one\u000Atwo" item_id="r1")"}},
      {"item/completed",
       R"({"item":{"type":"userMessage","id":"u1","content":[{"type":"text","text":"hi"},{"text":""},{"text":"there"}]},"turnId":"t1"})",
       {R"(kind="user_message" text="hi\u000Athere" item_id="u1" turn_id="t1")"}},
      {"item/completed", R"({"item":{"type":"plan","id":"p1"}})", {R"(kind="plan" text="" item_id="p1")"}},
      {"item/completed", R"({"item":{"id":"x1","data":[1, 2]}})",
       {R"(kind="tool_call" tool_call_id="x1" tool_name="unknown" tool_input_json="{\"id\":\"x1\",\"data\":[1,2]}" tool_kind="other" item_id="x1")"}},
      {"item/completed", R"({"item":"not an object"})", {}},
      {"item/fileChange/patchUpdated", R"({"itemId":"f2","changes":[{"path":"b","kind":"update","diff":"-"}]})",
       {R"(kind="tool_call" tool_call_id="f2" tool_name="apply_patch" tool_input_json="{\"changes\":[{\"path\":\"b\",\"kind\":\"update\",\"diff\":\"-\"}]}" tool_kind="edit" ephemeral=true item_id="f2")"}},
      {"item/fileChange/patchUpdated", R"({"itemId":"f2"})", {}},
      {"turn/plan/updated",
       R"({"explanation":"P","plan":[{"step":"A","status":"completed"},{"step":"B","status":"pending"},{"step":""}]})",
       {R"(kind="plan" text="P\u000A- [completed] A\u000A- [pending] B")"}},
      {"turn/plan/updated", R"({"explanation":"  ","plan":[]})", {}},
      // A no-break space is white space too: the explanation is left out.
      {"turn/plan/updated", R"({"explanation":"\u00a0","plan":[{"step":"A","status":"pending"}]})",
       {R"(kind="plan" text="- [pending] A")"}},
      {"item/agentMessage/delta", R"({"itemId":"d1"})", {}},
      {"turn/started", R"({"turn":{"id":"t1"}})", {}},
      {"no/such/method", "{}", {}},
  };
  testing_support::CapturedLog log;
  FixedModel model;
  for (const Case& c : cases) {
    // A new mapper for each case, so that no buffered text or remembered item type carries over.
    CodexNotificationMapper mapper(model, Logger("test.codex.mapper"));
    EXPECT_EQ(ShowAll(mapper.Map(c.method, Params(c.params))), c.envelopes) << c.method << " " << c.params;
  }
  CodexNotificationMapper mapper(model, Logger("test.codex.mapper"));
  EXPECT_TRUE(mapper.Map("item/completed", std::nullopt).empty());
}

TEST(CodexNotificationMapperTest, TimesOutsideAClockInstantAreLeftOut) {
  // The edge is that of a signed 64-bit count of nanoseconds, 9223372036854775807: 9223372036854
  // ms still fits when multiplied by 1000000, and one millisecond more does not.
  EXPECT_EQ(CodexRender::IsoFromMs(9223372036854), "2262-04-11T23:47:16.8540000+00:00");
  EXPECT_EQ(CodexRender::IsoFromMs(-9223372036854), "1677-09-21T00:12:43.1460000+00:00");
  EXPECT_EQ(CodexRender::IsoFromMs(9223372036855), std::nullopt);
  EXPECT_EQ(CodexRender::IsoFromMs(17000000001213000), std::nullopt);
  EXPECT_EQ(CodexRender::IsoFromMs(std::numeric_limits<int64_t>::min()), std::nullopt);
}

// Each delta mapped from its params, or (`with_line`) as the connection
// hands it over: with its text read out with the line, the notification
// the mapper's own.
class DeltasGrowTest : public ::testing::TestWithParam<bool> {};

// The calls share one mapper and build on each other, so a line moved or removed changes what
// later lines must expect. An ephemeral envelope carries all the text of its item so far, not just
// the new piece.
TEST_P(DeltasGrowTest, PerItemUntilTheItemCompletes) {
  const bool with_line = GetParam();
  FixedModel model;
  CodexNotificationMapper mapper(model, Logger("test.codex.mapper"));
  // Sends one notification and renders each envelope as kind:text, taking tool_result when text is
  // unset and adding ~ when the envelope is ephemeral. So He~ is a text still growing and Hello! a
  // final one.
  auto texts = [&](const char* method, const char* params) {
    std::vector<AcpEventEnvelope> envelopes;
    if (with_line) {
      // The classifier is told which member to read out and returns the params together with their
      // text; both are handed on to the mapper in the notification.
      AcpFrame frame = ClassifyAcpFrame(std::string(R"({"method":")") + method + R"(","params":)" + params + "}",
                                        CodexNotificationMapper::kDeltaMember);
      EXPECT_EQ(frame.kind, AcpFrameKind::kNotification) << params;
      AcpNotification notification;
      notification.method = method;
      notification.params = std::move(frame.params);
      notification.params_text = std::move(frame.params_text);
      envelopes = mapper.Map(std::move(notification));
    } else {
      envelopes = mapper.Map(method, Params(params));
    }
    std::vector<std::string> shown;
    for (const auto& envelope : envelopes) {
      shown.push_back(envelope.kind + ":" + envelope.text.value_or(envelope.tool_result.value_or("-")) +
                      (envelope.ephemeral ? "~" : ""));
    }
    return shown;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(texts("item/agentMessage/delta", R"({"itemId":"A","delta":"He"})"), V{"assistant_text:He~"});
  EXPECT_EQ(texts("item/agentMessage/delta", R"({"itemId":"A","delta":"ll"})"), V{"assistant_text:Hell~"});
  EXPECT_EQ(texts("item/agentMessage/delta", R"({"itemId":"B","delta":"x"})"), V{"assistant_text:x~"});
  EXPECT_EQ(texts("item/agentMessage/delta", R"({"itemId":"A","delta":"o"})"), V{"assistant_text:Hello~"});
  // The completed text replaces the buffered one: Hello! comes from the item, not from the deltas,
  // and it is not ephemeral.
  EXPECT_EQ(texts("item/completed", R"({"item":{"type":"agentMessage","id":"A","text":"Hello!"}})"),
            V{"assistant_text:Hello!"});
  // Completion dropped the buffer of A, so the same id starts again from nothing.
  EXPECT_EQ(texts("item/agentMessage/delta", R"({"itemId":"A","delta":"again"})"), V{"assistant_text:again~"});
  // Both reasoning streams of an item share its buffer.
  EXPECT_EQ(texts("item/reasoning/textDelta", R"({"itemId":"R","delta":"a"})"), V{"assistant_thinking:a~"});
  EXPECT_EQ(texts("item/reasoning/summaryTextDelta", R"({"itemId":"R","delta":"b"})"), V{"assistant_thinking:ab~"});
  EXPECT_EQ(texts("item/plan/delta", R"({"itemId":"P","delta":"1."})"), V{"plan:1.~"});
  EXPECT_EQ(texts("item/commandExecution/outputDelta", R"({"itemId":"C","delta":"out"})"), V{"tool_result:out~"});
  EXPECT_EQ(texts("item/commandExecution/outputDelta", R"({"itemId":"C","delta":"put"})"),
            V{"tool_result:output~"});
  EXPECT_EQ(texts("item/fileChange/outputDelta", R"({"itemId":"F","delta":"ok"})"), V{"tool_result:ok~"});
  // Long deltas with escapes, the second appended to the text of the first.
  std::string escaped;
  std::string text;
  while (escaped.size() < 5000) {
    escaped += "drwxr-xr-x src/module_\\n\\\"q\\\" \\u00e9\\ud83d\\ude00\\\\";
    text += "drwxr-xr-x src/module_\n\"q\" \xC3\xA9\xF0\x9F\x98\x80\\";
  }
  const std::string long_delta = R"({"itemId":"L","delta":")" + escaped + R"("})";
  EXPECT_EQ(texts("item/commandExecution/outputDelta", long_delta.c_str()), V{"tool_result:" + text + "~"});
  EXPECT_EQ(texts("item/commandExecution/outputDelta", long_delta.c_str()), V{"tool_result:" + text + text + "~"});
  EXPECT_EQ(texts("item/commandExecution/outputDelta", long_delta.c_str()),
            V{"tool_result:" + text + text + text + "~"});
  // The item brings no aggregatedOutput, so its result is empty; the buffered output is not used
  // in its place.
  EXPECT_EQ(texts("item/completed", R"({"item":{"type":"commandExecution","id":"L","status":"completed"}})"),
            V{"tool_result:"});
  EXPECT_EQ(texts("item/commandExecution/outputDelta", long_delta.c_str()), V{"tool_result:" + text + "~"});
  // Each member is read as a string or not at all; the last of a repeated
  // name counts; other members, nested or escaped, are passed over.
  const struct {
    const char* params;
    V shown;
  } reads[] = {
      {R"({"threadId":"t","turn":{"id":[1,{"delta":"no"}]},"itemId":"D","delta":"a\n\u00e9"})", {"assistant_text:a\né~"}},
      {R"({"itemId":"E","delta":"x","delta":7})", {}},
      {R"({"itemId":7,"itemId":"E","delta":"y"})", {"assistant_text:y~"}},
      // Escapes of every kind, in a text longer than the reader's blocks,
      // and in the id.
      {R"({"itemId":"\u0047","delta":"\"q\"\\\/\b\f\n\r\t\u0041\ud83d\ude00 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n"})",
       {"assistant_text:\"q\"\\/\b\f\n\r\tA\xF0\x9F\x98\x80 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n~"}},
      {R"({"delta":"z"})", {}},
      {R"({"itemId":"E"})", {}},
      {R"(["itemId","E","delta","z"])", {}},
      {R"("delta")", {}},
  };
  for (const auto& c : reads) EXPECT_EQ(texts("item/agentMessage/delta", c.params), c.shown) << c.params;
}

INSTANTIATE_TEST_SUITE_P(CodexNotificationMapperTest, DeltasGrowTest, ::testing::Bool());

TEST(CodexNotificationMapperTest, AnUnknownItemTypeIsWarnedOnceAndStillForwarded) {
  testing_support::CapturedLog log;
  FixedModel model;
  CodexNotificationMapper mapper(model, Logger("test.codex.mapper"));
  // Three rounds with one mapper: the envelope must come each time, the warning only once.
  for (int i = 0; i < 3; ++i) {
    const auto envelopes = mapper.Map("item/completed", Params(R"({"item":{"type":"imageView","id":"i","path":"p"}})"));
    ASSERT_EQ(envelopes.size(), 1u);
    EXPECT_EQ(envelopes[0].tool_name, "imageView");
    EXPECT_EQ(envelopes[0].tool_input_json, R"({"type":"imageView","id":"i","path":"p"})");
  }
  // An item without a type is forwarded under the name unknown but adds no warning, so the count
  // below stays at 1.
  mapper.Map("item/completed", Params(R"({"item":{"id":"n"}})"));
  int warnings = 0;
  for (const auto& entry : log.Entries()) warnings += entry.level == LogLevel::kWarning;
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(log.Contains("codex app-server: unmapped item type 'imageView' surfaced as a generic tool call"));
}

TEST(CodexNotificationMapperTest, TokenTotalsBecomePerStepDeltas) {
  FixedModel model;
  CodexNotificationMapper mapper(model, Logger("test.codex.mapper"));
  // Renders the five counts as input/cached/cache write/output/reasoning, or - when the mapper
  // sends nothing. A step passes running totals and gets back what was added since the last
  // reading.
  auto usage = [&](const std::string& total) {
    const auto envelopes =
        mapper.Map("thread/tokenUsage/updated", Params(R"({"threadId":"t","tokenUsage":{"total":)" + total + "}}"));
    if (envelopes.empty()) return std::string("-");
    const AcpEventEnvelope& e = envelopes.at(0);
    EXPECT_EQ(e.model, model.model);
    return std::to_string(*e.usage_input_tokens) + "/" + std::to_string(*e.usage_cached_input_tokens) + "/" +
           std::to_string(*e.usage_cache_write_input_tokens) + "/" + std::to_string(*e.usage_output_tokens) + "/" +
           std::to_string(*e.usage_reasoning_tokens);
  };
  auto total = [](int in, int cached, int write, int out, int reasoning, int all) {
    return R"({"inputTokens":)" + std::to_string(in) + R"(,"cachedInputTokens":)" + std::to_string(cached) +
           R"(,"cacheWriteInputTokens":)" + std::to_string(write) + R"(,"outputTokens":)" + std::to_string(out) +
           R"(,"reasoningOutputTokens":)" + std::to_string(reasoning) + R"(,"totalTokens":)" + std::to_string(all) +
           "}";
  };
  EXPECT_EQ(usage(total(100, 0, 0, 50, 0, 150)), "100/0/0/50/0");
  // 130 - 100 = 30 input, 80 - 50 = 30 output, 10 - 0 = 10 reasoning.
  EXPECT_EQ(usage(total(130, 0, 0, 80, 10, 220)), "30/0/0/30/10");
  EXPECT_EQ(usage(total(130, 0, 0, 80, 10, 220)), "-");
  // A smaller count anywhere is a reset: the reading passes whole.
  EXPECT_EQ(usage(total(5, 0, 0, 5, 0, 10)), "5/0/0/5/0");
  // Non-integer counts read 0: a reset to all zeros, which sends nothing.
  EXPECT_EQ(usage(R"({"inputTokens":"7","outputTokens":1.5})"), "-");
  // The zeros were stored as the last reading: had the earlier 5 and 5 been kept, this would give
  // 4/0/0/0/0.
  EXPECT_EQ(usage(total(9, 0, 0, 5, 0, 14)), "9/0/0/5/0");
  // After a resume the first reading is only the baseline.
  mapper.UsageConverter().baseline_pending = true;
  EXPECT_EQ(usage(total(1000, 10, 0, 500, 0, 1500)), "-");
  // The baseline was not sent but was remembered, so the cached count that stayed at 10 gives 0
  // and the output gives 520 - 500 = 20.
  EXPECT_EQ(usage(total(1010, 10, 0, 520, 1, 1531)), "10/0/0/20/1");
  EXPECT_TRUE(mapper.Map("thread/tokenUsage/updated", Params(R"({"tokenUsage":{}})")).empty());
}

TEST(CodexShellCommandTest, UnwrapsOnlyAThreeWordShellCommand) {
  struct Case {
    const char* command;
    const char* script;
  };
  // A command is unwrapped when it splits into exactly three words: an accepted shell, -c or -lc,
  // and a script. Otherwise it comes back unchanged. The shell name may have a path, but its case
  // counts. A space parts words and a tab does not. Single quotes keep $ and backquotes as plain
  // text, whereas in double quotes a $ or an escape such as \n stops the unwrapping, while \" is
  // accepted. An empty script is also left as it is.
  const std::vector<Case> cases = {
      {"/bin/zsh -lc 'git status --short'", "git status --short"},
      {"bash -c ls", "ls"},
      {"sh -c \"echo \\\"hi\\\"\"", "echo \"hi\""},
      {"/bin/bash -lc 'echo $HOME \"x\" `id`'", "echo $HOME \"x\" `id`"},
      {"/usr/local/bin/fish -c ls", "/usr/local/bin/fish -c ls"},
      {"bash -x ls", "bash -x ls"},
      {"Bash -c ls", "Bash -c ls"},
      {"bash\t-c ls", "bash\t-c ls"},
      {"bash -c \"echo $HOME\"", "bash -c \"echo $HOME\""},
      {"bash -c \"a\\nb\"", "bash -c \"a\\nb\""},
      {"bash -c ''", "bash -c ''"},
      {"bash -c 'unclosed", "bash -c 'unclosed"},
      {"bash -c ls -la", "bash -c ls -la"},
      {"bash  -c   ls", "ls"},
      {"bash -c ~/x", "bash -c ~/x"},
      {"bash -c café", "café"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(codex::CodexShellCommand::Script(c.command), c.script) << c.command;
  // A quoted empty string counts as a word, and quotes only group: they are not part of the word.
  EXPECT_EQ(codex::CodexShellCommand::Words("a ''  \"b c\""), (std::vector<std::string>{"a", "", "b c"}));
  // One character that may not stand bare voids the whole split, not just its own word.
  EXPECT_EQ(codex::CodexShellCommand::Words("a [b"), std::nullopt);
  // Characters a word may hold outside quotes. Letters beyond ASCII such as é belong to them,
  // which is why café needs no quotes above.
  for (char32_t bare : {U'@', U']', U'_', U'%', U'+', U',', U'-', U'.', U'/', U'=', U':', U'é', U'Z', U'0'}) {
    EXPECT_TRUE(codex::CodexShellCommand::IsBare(bare)) << static_cast<uint32_t>(bare);
  }
  // Most of these mean something to a shell, so a word holding one outside quotes cannot be taken
  // literally.
  for (char32_t quoted : {U'[', U'~', U'*', U'$', U'\\', U';', U'&', U'\t'}) {
    EXPECT_FALSE(codex::CodexShellCommand::IsBare(quoted)) << static_cast<uint32_t>(quoted);
  }
}

}  // namespace
}  // namespace drav
