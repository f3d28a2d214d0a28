#include "transcripts/claude/user_messages.h"

#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include <string>

#include "schema/tolvane/agent/v2/events.pb.h"
#include "transcripts/canonical_event_json.h"
#include "transcripts/codex/codex_prelude.h"
#include "transcripts/cursor/cursor_user_query.h"
#include "transcripts/kiro/kiro_crew_prompt_envelope.h"

namespace drav {
namespace {

using Kind = UserMessageKind;

UserMessageOrigin Human() { return UserMessageOrigin{.kind = "human"}; }

TEST(UserMessageClassifierTest, FollowsTheStepsInOrder) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<UserMessageOrigin> origin;
    std::optional<std::string> vendor;
    UserMessageClass expected;
  };
  const std::string kiro_cut = "[AGENT SYSTEM PROMPT]\n" + std::string(32767, 'x');
  const Case cases[] = {
      {"plain prompt", "Fix the flaky test", std::nullopt, "claude", {}},
      {"interruption",
       "  [Request interrupted by user for tool use]\n",
       std::nullopt,
       "claude",
       {"Interrupted", Kind::kContinuation, false, true}},
      {"compact summary flag",
       "anything",
       UserMessageOrigin{.is_compact_summary = true},
       "claude",
       {"Conversation compacted", Kind::kContinuation}},
      {"continued text",
       "This session is being continued from a previous conversation that ran out",
       std::nullopt,
       "claude",
       {"Conversation compacted", Kind::kContinuation}},
      {"continued text typed by a person",
       "This session is being continued from a previous conversation",
       Human(),
       "claude",
       {}},
      {"local command origin",
       "<command-name>/x</command-name>",
       UserMessageOrigin{.local_command = "/compact now"},
       "claude",
       {"/compact now", Kind::kContinuation}},
      {"task notification origin",
       "whatever",
       UserMessageOrigin{.kind = "task-notification"},
       "claude",
       {"Background task finished", Kind::kContinuation}},
      {"task notification origin, known payload",
       "<task-notification><status>completed</status><summary>Lint</summary></task-notification>",
       UserMessageOrigin{.kind = "task-notification"},
       "claude",
       {"\u2713 Lint", Kind::kContinuation}},
      {"peer", "hi", UserMessageOrigin{.kind = "peer"}, "claude", {"Message from another session", Kind::kTrigger}},
      {"peer hand-back",
       "hi",
       UserMessageOrigin{.kind = "peer", .is_handback = true},
       "claude",
       {"Subagent reported back", Kind::kContinuation}},
      {"coordinator", "go on", UserMessageOrigin{.kind = "coordinator"}, "claude", {std::nullopt, Kind::kContinuation}},
      {"ci event",
       "<ci-monitor-event run=\"1\">failed</ci-monitor-event>",
       std::nullopt,
       "claude",
       {"CI event", Kind::kTrigger}},
      {"ci event typed by a person", "<ci-monitor-event run=\"1\">failed</ci-monitor-event>", Human(), "claude", {}},
      {"cross session",
       "<cross-session-message from=\"a\">hi</cross-session-message>",
       std::nullopt,
       "claude",
       {"Message from another session", Kind::kTrigger}},
      {"slash command",
       "<command-name>/review</command-name><command-args>12</command-args>",
       std::nullopt,
       "claude",
       {"/review 12", Kind::kPerson, true}},
      {"shell command", "<bash-input>ls -la</bash-input>", std::nullopt, "claude", {"$ ls -la", Kind::kPerson, true}},
      {"codex shell command",
       "<user_shell_command><command> make </command></user_shell_command>",
       std::nullopt,
       "codex",
       {"$ make", Kind::kPerson, true}},
      {"codex shell command without command",
       "<user_shell_command>x</user_shell_command>",
       std::nullopt,
       std::nullopt,
       {"Shell command", Kind::kPerson, true}},
      {"codex shell frame under claude", "<user_shell_command>x</user_shell_command>", std::nullopt, "claude", {}},
      {"review results",
       "<user_action>a</user_action>\n<user_action>b</user_action>",
       std::nullopt,
       "CODEX",
       {"Review results", Kind::kPerson, true}},
      {"meta",
       "some injected words",
       UserMessageOrigin{.is_meta = true},
       "claude",
       {std::nullopt, Kind::kContinuation}},
      {"skill load",
       "Base directory for this skill: /s/pdf\n",
       std::nullopt,
       "claude",
       {"Loaded skill: pdf", Kind::kContinuation}},
      {"only system instructions",
       "<system-reminder>be brief</system-reminder>",
       std::nullopt,
       "claude",
       {std::nullopt, Kind::kContinuation}},
      {"empty", "", std::nullopt, "claude", {}},
      {"stop hook", "Stop hook feedback: tests fail", std::nullopt, "claude", {"Stop hook", Kind::kContinuation}},
      {"continue from where",
       "Continue from where you left off.",
       std::nullopt,
       "claude",
       {std::nullopt, Kind::kContinuation}},
      {"continue from where, typed", "Continue from where you left off.", Human(), "claude", {}},
      {"codex turn aborted",
       "<turn_aborted>\nstopped</turn_aborted> then",
       std::nullopt,
       "codex",
       {"Interrupted", Kind::kContinuation, false, true}},
      {"turn aborted under claude", "<turn_aborted>\nstopped</turn_aborted> then", std::nullopt, "claude", {}},
      {"gemini hook context", "<hook_context>x", std::nullopt, "Gemini", {"Session context", Kind::kContinuation}},
      {"kiro subagent event",
       "[Subagent completion event]\nAgent `w` done",
       std::nullopt,
       "kiro",
       {"Subagent reported back", Kind::kContinuation}},
      {"codex prelude only",
       "<environment_context>cwd</environment_context>",
       std::nullopt,
       "codex",
       {"Session context", Kind::kContinuation}},
      {"codex user kinds",
       "Continue from where you left off.",
       UserMessageOrigin{.content_item_kinds = std::vector<std::string>{"user.text", "user.image"}},
       "codex",
       {}},
      {"kiro cut off", kiro_cut, std::nullopt, "kiro", {"Kiro Crew request (cut off)", Kind::kPerson}},
      {"cursor query",
       "<user_query>\nStop hook feedback: x\n</user_query>",
       std::nullopt,
       "cursor",
       {"Stop hook", Kind::kContinuation}},
  };
  for (const Case& c : cases) {
    const std::optional<std::string_view> vendor = c.vendor ? std::optional<std::string_view>(*c.vendor) : std::nullopt;
    EXPECT_EQ(UserMessageClassifier::Classify(c.text, c.origin, vendor), c.expected) << c.name;
  }
}

TEST(UserMessageClassifierTest, PersonTextExcludesCommandsAndInterruptions) {
  EXPECT_TRUE(PersonRows::IsPersonText("Please add a test", "claude"));
  EXPECT_TRUE(PersonRows::IsPersonText("Continue from where you left off.", "claude"));
  EXPECT_FALSE(PersonRows::IsPersonText("<command-name>/clear</command-name>", "claude"));
  EXPECT_FALSE(PersonRows::IsPersonText("[Request interrupted by user]", "claude"));
  EXPECT_TRUE(PersonRows::IsPersonText("[AGENT SYSTEM PROMPT]\n" + std::string(40000, 'y'), "kiro"));
}

TEST(UserPromptDisplayTest, RecognisesHarnessPayloads) {
  struct Case {
    std::string text;
    bool payload;
    std::string label;
  };
  const Case cases[] = {
      {"[Request interrupted by user]", true, "Interrupted"},
      {"<task-notification>\n<status>failed</status>\n<summary>x</summary>\n</task-notification>\n", true, "\u2717 x"},
      {"<task-notification><summary>x</summary></task-notification> and more", false, ""},
      {"<agent-message from=\"p\">hi</agent-message>", true, "Message from another agent"},
      {"<system-reminder>r</system-reminder>\n<local-command-stdout>ok</local-command-stdout>", true, "ok"},
      {"<bash-stdout>out</bash-stdout><bash-stderr></bash-stderr>", true, "out"},
      {"<bash-input>ls</bash-input> please", false, ""},
      {"   ", false, ""},
      {"hello", false, ""},
  };
  for (const Case& c : cases) {
    std::string label = "stale";
    EXPECT_EQ(UserPromptDisplay::IsHarnessPayload(c.text, label), c.payload) << c.text;
    EXPECT_EQ(label, c.label) << c.text;
  }
}

TEST(UserPromptDisplayTest, WholeTaskNotificationAndWholeFrames) {
  EXPECT_TRUE(UserPromptDisplay::IsWhollyTaskNotification("  <task-notification>open"));
  EXPECT_TRUE(UserPromptDisplay::IsWhollyTaskNotification("<task-notification/>"));
  EXPECT_FALSE(UserPromptDisplay::IsWhollyTaskNotification("<task-notificationx>"));
  EXPECT_FALSE(UserPromptDisplay::IsWhollyTaskNotification("<task-notification>a</task-notification> more"));

  EXPECT_TRUE(
      WholeFrame::Is("<user_action>a</user_action>\n<user_action>b</user_action>", "<user_action>", "</user_action>"));
  EXPECT_FALSE(WholeFrame::Is("x <user_action>a</user_action>", "<user_action>", "</user_action>"));
  EXPECT_FALSE(
      WholeFrame::Is("<user_action>a</user_action> x <user_action>b</user_action>", "<user_action>", "</user_action>"));
  EXPECT_FALSE(WholeFrame::Is("<user_action>a</user_action> tail", "<user_action>", "</user_action>"));
  EXPECT_TRUE(WholeFrame::Is("<user_action>unterminated", "<user_action>", "</user_action>"));
  EXPECT_TRUE(WholeFrame::OpensWith("<ci-monitor-event id=\"1\">", "<ci-monitor-event"));
  EXPECT_FALSE(WholeFrame::OpensWith("<ci-monitor-events>", "<ci-monitor-event"));
  EXPECT_FALSE(WholeFrame::Is(std::nullopt, "<a>", "</a>"));
}

TEST(UserPromptDisplayTest, AskTextUnwrapsKiroAndCursorEnvelopes) {
  const std::string kiro = "[RUNTIME] KiroCrew 1.4\n[CURRENT USER REQUEST -- respond to this]\nShip it";
  EXPECT_EQ(UserPromptDisplay::AskText(kiro), "Ship it");
  EXPECT_EQ(UserPromptDisplay::AskText("[Image]\n<image_files>\na.png\n</image_files>\n<timestamp>Tuesday</timestamp>"
                                       "\n\n<user_query>\nlook at this\n</user_query>"),
            "look at this");
  EXPECT_EQ(UserPromptDisplay::AskText("plain"), "plain");
  EXPECT_FALSE(UserPromptDisplay::AskRange("plain").found);
}

TEST(KiroCrewPromptEnvelopeTest, RequestStartAndCutOff) {
  const std::string envelope =
      "[AGENT SYSTEM PROMPT]\nrules\n[RUNTIME] KiroCrew 2\n[CURRENT USER REQUEST -- respond to this]\ngo";
  EXPECT_EQ(KiroCrewPromptEnvelope::RequestStart(envelope), std::optional<size_t>(envelope.size() - 2));
  EXPECT_FALSE(
      KiroCrewPromptEnvelope::RequestStart("[AGENT SYSTEM PROMPT]\n[CURRENT USER REQUEST -- respond to this]\ngo"));
  EXPECT_FALSE(
      KiroCrewPromptEnvelope::RequestStart("[RUNTIME] KiroCrew 1\n[CURRENT USER REQUEST -- respond to this]\n \n"));
  EXPECT_FALSE(KiroCrewPromptEnvelope::RequestStart("hello [CURRENT USER REQUEST -- respond to this]\ngo"));
  const std::string head = "[AGENT SYSTEM PROMPT]";
  EXPECT_FALSE(KiroCrewPromptEnvelope::IsCutOff(head + std::string(32766 - head.size(), 'a')));
  EXPECT_TRUE(KiroCrewPromptEnvelope::IsCutOff(head + std::string(32767 - head.size(), 'a')));
  EXPECT_FALSE(KiroCrewPromptEnvelope::IsCutOff("[RUNTIME] other" + std::string(40000, 'a')));
}

TEST(CursorUserQueryTest, FindsTheQuery) {
  CursorUserQuery::Found found;
  const std::string text = "<user_query>\r\nhi\n</user_query>";
  ASSERT_TRUE(CursorUserQuery::TryFindQuery(text, found));
  EXPECT_EQ(text.substr(found.start, found.length), "hi");
  EXPECT_FALSE(CursorUserQuery::TryFindQuery("<user_query>hi</user_query> trailing", found));
  EXPECT_FALSE(CursorUserQuery::TryFindQuery("[Image]<image_files></image_files>\n<user_query>x</user_query>", found));
}

TEST(CodexPreludeTest, StripsCompleteBlocksOnly) {
  EXPECT_EQ(CodexPrelude::StripLeading("<environment_context>x</environment_context>\nrequest"), "request");
  EXPECT_EQ(CodexPrelude::StripLeading("<environment_context> open"), "");
  EXPECT_TRUE(CodexPrelude::IsMatch("<environment_context> open"));
  EXPECT_EQ(CodexPrelude::StripLeading("  user text <turn_aborted>x</turn_aborted>"),
            "user text <turn_aborted>x</turn_aborted>");
  EXPECT_FALSE(CodexPrelude::IsMatch("   "));
  EXPECT_TRUE(CodexPrelude::StartsWithPrelude("   <turn_aborted>"));
  const std::vector<std::string> user = {"user.text", "user.image"};
  EXPECT_FALSE(CodexPrelude::HasHarnessPart(user));
  const std::vector<std::string> mixed = {"user.text", "system.note"};
  EXPECT_TRUE(CodexPrelude::HasHarnessPart(mixed));
}

TEST(SystemInstructionParserTest, SplitsBlocksFromText) {
  auto [rest, blocks] = SystemInstructionParser::Parse("  no blocks  ");
  EXPECT_EQ(rest, "  no blocks  ");
  EXPECT_TRUE(blocks.empty());
  std::tie(rest, blocks) = SystemInstructionParser::Parse(
      "<System-Reminder a=1>\n one \n</System-Reminder>\n ask <SYSTEM_INSTRUCTIONS>two</SYSTEM_INSTRUCTIONS> ");
  EXPECT_EQ(rest, "ask");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], (SystemInstructionParser::InstructionBlock{"System-Reminder", "one"}));
  EXPECT_EQ(blocks[1], (SystemInstructionParser::InstructionBlock{"SYSTEM_INSTRUCTIONS", "two"}));
}

TEST(UserMessageOriginTest, ReadsClaudeAndCodexExtensions) {
  auto message = std::make_shared<schema::UserMessageReceived>();
  EXPECT_EQ(UserMessageOrigin::Of(message), std::nullopt);
  auto codex = StructFromJsonText(R"({"content_item_kinds":["user.text",3,"harness.ctx"]})");
  ASSERT_TRUE(codex);
  (*message->mutable_extensions())["codex"] = *codex;
  EXPECT_EQ(UserMessageOrigin::Of(message),
            (UserMessageOrigin{.content_item_kinds = std::vector<std::string>{"user.text", "harness.ctx"}}));
  auto claude = StructFromJsonText(
      R"({"is_meta":true,"origin_kind":"peer","is_handback":"yes","is_compact_summary":true,"local_command":"/x"})");
  (*message->mutable_extensions())["claude_code"] = *claude;
  EXPECT_EQ(UserMessageOrigin::Of(message),
            (UserMessageOrigin{.is_meta = true,
                               .kind = "peer",
                               .is_compact_summary = true,
                               .local_command = "/x",
                               .content_item_kinds = std::vector<std::string>{"user.text", "harness.ctx"}}));
}

}  // namespace
}  // namespace drav

#include "transcripts/claude/claude_transcript_events.h"

namespace drav {
namespace {

TEST(PersonRowsTest, TextOfClaudeRows) {
  const PersonRows rows(ClaudeTranscriptEvents::Instance(), "5b0d4c1e-7a2f-4e35-9c61-0f8d2a4b6e17");
  struct Case {
    std::string line;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {R"({"type":"user","uuid":"1b000000-0000-4000-8000-00000000001b","message":{"content":"Rename the helper"}})",
       "Rename the helper"},
      {R"({"type":"user","message":{"content":"<command-name>/clear</command-name>\n<command-message>clear</command-message>\n<command-args></command-args>"}})",
       "/clear"},
      {R"({"type":"system","subtype":"local_command","commandRun":{"command":"model","args":" haiku "}})",
       "/model haiku"},
      {R"({"type":"user","isSidechain":true,"message":{"content":"Rename the helper"}})", std::nullopt},
      {R"({"type":"user","isMeta":true,"message":{"content":"Rename the helper"}})", std::nullopt},
      {R"({"type":"user","message":{"content":"[Request interrupted by user]"}})", std::nullopt},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":"x"}]}})",
       std::nullopt},
      {R"({"type":"attachment","attachment":{"type":"queued_command","commandMode":"task-notification","prompt":"<task-notification>x</task-notification>"}})",
       std::nullopt},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]}})", std::nullopt},
      {R"({"type":"user","message":)", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(rows.Text(c.line, 7), c.text) << c.line;
}

}  // namespace
}  // namespace drav
