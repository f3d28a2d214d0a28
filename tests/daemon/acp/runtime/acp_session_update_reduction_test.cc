/*
 * Drives the reducer and the aggregator that turn session updates into envelopes, and checks which
 * envelopes come out and in what order. A step's JSON is parsed, reduced and aggregated with an
 * optional subagent name; the aggregator then calls back into the harness, which stores each
 * envelope as one line of text. Text chunks gather into an open run and calls without useful input
 * are held, so output often appears only at a later step or a flush. The last tests call the input
 * check, the subagent signals and the session filters directly.
 */
#include "daemon/acp/runtime/acp_session_update_reduction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/json.h"

namespace drav {
namespace {

// One envelope as a line: kind, @agent, text, tool id, input, result.
std::string AggregationLine(const AcpEventEnvelope& e) {
  // Optional fields are printed only when set, so an expected line also proves that the others
  // printed here are absent. The model, the timestamp and a call's title are not printed, and a
  // change in them goes unnoticed by these tests.
  std::string line = e.kind;
  if (e.agent_id) line += "@" + *e.agent_id;
  if (e.text) line += " " + *e.text;
  if (e.tool_call_id) line += " id=" + *e.tool_call_id;
  if (e.tool_input_json) line += " in=" + *e.tool_input_json;
  if (e.tool_result) line += " out=" + *e.tool_result;
  if (e.context_used_tokens) line += " used=" + std::to_string(*e.context_used_tokens);
  return line;
}

// The harness is both the sink and the owner of the aggregator, which is given a reference to it.
// The aggregator is declared last, so the lines and the counter exist before it is built and
// outlive it.
struct AggregationHarness final : IAcpUpdateSink {
  void Emit(AcpEventEnvelope e) override { lines.push_back(AggregationLine(e)); }
  void Held() override { ++held; }
  std::string NowIso() const override { return "2026-01-02T03:04:05.0000000+00:00"; }
  std::optional<std::string> Model() const override { return "m1"; }

  std::vector<std::string> lines;
  int held = 0;
  AcpUpdateAggregator aggregator{*this, Logger("test.acp.aggregation"), false};

  // `step`: an update's JSON, optionally prefixed "<subagent> ", or "flush",
  // or "|" (a marker in the output).
  void Apply(const std::string& step) {
    // A flush stands for the end of a turn: it sends the open text run and any calls still held.
    // Without it, text from a case's last chunk would never reach the lines.
    if (step == "flush") {
      aggregator.FlushOpenRun();
      return;
    }
    // The marker goes straight into the lines without touching the aggregator, so it shows what
    // had already been sent by that step.
    if (step == "|") {
      lines.push_back("|");
      return;
    }
    std::optional<std::string> subagent;
    std::string text = step;
    // An update is a JSON object, so any other first character means a subagent name. Only the
    // first space splits the step: "X {...}" gives X and leaves spaces inside the JSON alone.
    if (text[0] != '{') {
      subagent = text.substr(0, text.find(' '));
      text = text.substr(text.find(' ') + 1);
    }
    auto element = json::ParseElement(text);
    // A failed assertion returns from Apply only; the calling test goes on with its next step.
    ASSERT_TRUE(element.has_value()) << text;
    aggregator.Aggregate(AcpUpdateReducer::Reduce(*element), subagent);
  }
};

// The text is pasted into the JSON unescaped, so it must not contain quotes, backslashes or
// control characters.
std::string Chunk(std::string_view kind, std::string_view text) {
  return std::string(R"({"sessionUpdate":")") + std::string(kind) + R"(","content":{"type":"text","text":")" +
         std::string(text) + R"("}})";
}
std::string Msg(std::string_view text) { return Chunk("agent_message_chunk", text); }
std::string Thought(std::string_view text) { return Chunk("agent_thought_chunk", text); }

TEST(AcpUpdateAggregationTest, RunsHeldCallsAndUsageFoldAsTheTableSays) {
  // A working directory alone does not count as a call's input, so this call is held just like the
  // one below that has no input at all.
  const std::string pending_cwd =
      R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Run","kind":"execute","status":"pending","rawInput":{"cwd":"/w"}})";
  const std::string pending_bare = R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Run","status":"pending"})";
  const std::string pending_t2 = R"({"sessionUpdate":"tool_call","toolCallId":"t2","title":"Edit","status":"pending"})";
  // This one update brings both the missing command and the result, so a held t1 yields two
  // envelopes from it: first the call with its full input, then the result.
  const std::string full_update =
      R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","rawInput":{"cwd":"/w","command":"ls"},"content":[{"type":"content","content":{"type":"text","text":"a.txt"}}]})";
  // The status here is in_progress, with neither input nor output, so it gives the aggregator no
  // reason to release t1 or t2.
  const std::string t2_done_silent = R"({"sessionUpdate":"tool_call_update","toolCallId":"t2","status":"in_progress"})";
  const std::string t2_done_result =
      R"({"sessionUpdate":"tool_call_update","toolCallId":"t2","status":"completed","rawOutput":{"ok":true}})";
  // This call arrives with real input and is sent at once, closing the open text run before it.
  const std::string running_call =
      R"({"sessionUpdate":"tool_call","toolCallId":"t9","title":"Read","status":"in_progress","rawInput":{"path":"x"}})";

  struct Case {
    std::string name;
    std::vector<std::string> steps;
    std::vector<std::string> expected;
  };
  // Each row gives a name, the steps and the exact lines. Holding a call still closes the text
  // before it: in the cwd case "assistant_text x" comes before the marker, and the call after it.
  // Held calls leave in the order they were announced, so a result for t2 first sends t1, then t2,
  // then the result. In the last row, X's update for t1 releases the agent's own t1 without taking
  // over X's input.
  const std::vector<Case> cases = {
      {"three chunks then a call", {Msg("a"), Msg("b"), Msg("c"), running_call},
       {"assistant_text abc", R"(tool_call id=t9 in={"path":"x"})"}},
      {"kinds alternate", {Msg("a"), Thought("b"), Msg("c"), "flush"},
       {"assistant_text a", "assistant_thinking b", "assistant_text c"}},
      {"agent and subagent alternate", {Msg("a"), "X " + Msg("b"), Msg("c"), "flush"},
       {"assistant_text a", "assistant_text@X b", "assistant_text c"}},
      {"a call announcing only cwd waits for its input", {Msg("x"), pending_cwd, "|", full_update},
       {"assistant_text x", "|", R"(tool_call id=t1 in={"cwd":"/w","command":"ls"})", "tool_result id=t1 out=a.txt"}},
      {"a call without input goes out at the next text", {pending_bare, "|", Msg("y"), "flush"},
       {"|", "tool_call id=t1", "assistant_text y"}},
      {"a call without input goes out at the turn end", {pending_bare, "|", "flush"}, {"|", "tool_call id=t1"}},
      {"the second of two held calls ends silently: nothing released", {pending_bare, pending_t2, t2_done_silent, "|", "flush"},
       {"|", "tool_call id=t1", "tool_call id=t2"}},
      {"the second of two held calls ends with a result: both, then it", {pending_bare, pending_t2, t2_done_result},
       {"tool_call id=t1", "tool_call id=t2", R"(tool_result id=t2 out={"ok":true})"}},
      {"usage with used 0 says nothing",
       {R"({"sessionUpdate":"usage_update","used":0,"size":200000})", "flush"}, {}},
      {"usage does not disturb an open run",
       {Msg("h"), R"({"sessionUpdate":"usage_update","used":1200,"size":200000})", Msg("i"), "flush"},
       {"usage used=1200", "assistant_text hi"}},
      {"a subagent's usage and title are ignored",
       {"X " + std::string(R"({"sessionUpdate":"usage_update","used":5,"size":9})"),
        "X " + std::string(R"({"sessionUpdate":"session_info_update","title":"T"})")},
       {}},
      {"the same call id of another session is not the held one",
       {pending_bare, "X " + full_update, "|", "flush"},
       {"tool_call id=t1", "tool_result@X id=t1 out=a.txt", "|"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Open runs and held calls live in the aggregator, so each case needs a fresh one; otherwise a
    // call left over from one row would appear in the next.
    AggregationHarness harness;
    for (const std::string& step : c.steps) harness.Apply(step);
    // Comparing the full list also catches surplus envelopes, which is how the rows with an empty
    // expectation work.
    EXPECT_EQ(harness.lines, c.expected);
  }
}

TEST(AcpUpdateAggregationTest, AHeldCallCountsAsActivityWithoutAnEnvelope) {
  AggregationHarness harness;
  harness.Apply(R"({"sessionUpdate":"tool_call","toolCallId":"t1","status":"pending","rawInput":{}})");
  // The sink is told once that something was held, so a caller can see activity although no
  // envelope was sent. Empty input, {}, is treated like missing input.
  EXPECT_EQ(harness.held, 1);
  EXPECT_TRUE(harness.lines.empty());
  EXPECT_EQ(harness.aggregator.HeldCount(), 1u);
}

TEST(AcpUpdateAggregationTest, AwaitsInputOnlyForAbsentOrWorkingDirectoryInput) {
  // Input is awaited when there is none, or when it is an object whose keys are all
  // working-directory names. One other key is enough to end the wait, and so is a value that is
  // not an object or not JSON at all.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true},
      {"{}", true},
      {R"({"cwd":"/w"})", true},
      {R"({"workdir":"/w","cwd":"/w"})", true},
      {R"({"command":"ls"})", false},
      {R"({"cwd":"/w","x":1})", false},
      {"[1]", false},
      {R"("text")", false},
      {"not json", false},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(AcpUpdateAggregator::AwaitsInput(input), expected) << input.value_or("<none>");
  }
}

TEST(AcpUpdateAggregationTest, SubagentSignalsEmitOncePerChildSession) {
  AggregationHarness harness;
  harness.Apply(Msg("before"));
  // The first field tells a start (true) from an end (false). The start also closes the open run,
  // so "before" is sent ahead of it, and the repeated start adds nothing.
  harness.aggregator.HandleSubagentSignal({true, "child-1", "X", "reviewer"});
  harness.aggregator.HandleSubagentSignal({true, "child-1", "X", "reviewer"});
  // An end for a child that never started sends nothing and does not register the child, as the
  // last lookup below confirms.
  harness.aggregator.HandleSubagentSignal({false, "child-unknown", "Y", std::nullopt});
  harness.aggregator.HandleSubagentSignal({false, "child-1", "X", std::nullopt});
  harness.aggregator.HandleSubagentSignal({false, "child-1", "X", std::nullopt});
  EXPECT_EQ(harness.lines,
            (std::vector<std::string>{"assistant_text before", "subagent_started@X", "subagent_completed@X"}));
  // The name stays known after the child has completed, so later updates from that session can
  // still be attributed to X.
  EXPECT_EQ(harness.aggregator.SubagentOf(std::string("child-1")), "X");
  EXPECT_EQ(harness.aggregator.SubagentOf(std::string("child-unknown")), std::nullopt);
}

TEST(AcpUpdateAggregationTest, SessionFiltersReadTheStringSessionIdOnly) {
  auto notification = [](std::string_view params) {
    AcpNotification n;
    n.method = "session/update";
    n.params = json::ParseElement(params).value();
    return n;
  };
  // The two filters are not opposites: an empty, numeric or missing session id is not reported as
  // foreign, so a caller cannot take "not foreign" to mean "ours". With no session id of its own
  // yet, even a well-formed notification is not a match.
  const std::optional<std::string> mine = "s1";
  EXPECT_TRUE(IsThisAcpSession(notification(R"({"sessionId":"s1"})"), mine));
  EXPECT_FALSE(IsThisAcpSession(notification(R"({"sessionId":"s1"})"), std::nullopt));
  EXPECT_TRUE(IsForeignAcpSession(notification(R"({"sessionId":"s2"})"), mine));
  EXPECT_FALSE(IsForeignAcpSession(notification(R"({"sessionId":""})"), mine));
  EXPECT_FALSE(IsForeignAcpSession(notification(R"({"sessionId":7})"), mine));
  EXPECT_FALSE(IsForeignAcpSession(notification(R"({})"), mine));
}

}  // namespace
}  // namespace drav
