/*
 * Checks the decision rules of recording by calling them directly, mostly over tables of inputs:
 * when an idle transcript ends, when and how titles are made, how long waits are sliced, when
 * repository data is sent again, and which transcript lines count as conversation. No loop or
 * manual clock takes part; times are fixed time points and the environment is a lookup passed in.
 * The line tests share a log and a once-only log within a test, so an earlier call there can
 * silence a later one.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/recording/watch_state.h"
#include "recording/idle_end.h"
#include "recording/recorder_beats.h"
#include "recording/recorder_titles.h"
#include "recording/transcript_line_text.h"
#include "recording/transcript_recorder.h"
#include "tests/recording/redaction/capture_test_util.h"
#include "tests/support/environment_lookup.h"

namespace drav {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// A value that is zero or not a number falls back to the default as an unset variable does, so "0"
// and "ten" both give 60 minutes here and never a window of no length.
TEST(IdleEndTest, WindowsComeFromTheVendorsVariableOrTheirDefault) {
  const auto env = testing_support::EnvironmentOf({{"DRAV_CURSOR_IDLE_CEILING_MINUTES", "5"},
                                                   {"DRAV_COPILOT_IDLE_MINUTES", "0"},
                                                   {"DRAV_OPENCODE_IDLE_MINUTES", "ten"},
                                                   {"DRAV_CODEX_SUBAGENT_REAP_MINUTES", "7"}});
  struct Case {
    std::string vendor;
    bool main;
    minutes window;
  };
  // The rows with 5 and 7 take the variable's value. Of the defaults, a claude subagent's is six
  // hours, where the main transcripts listed get 60 minutes.
  for (const Case& c : std::vector<Case>{{"cursor", true, minutes(5)},
                                         {"copilot", true, minutes(60)},
                                         {"opencode", true, minutes(60)},
                                         {"codex", false, minutes(7)},
                                         {"claude", false, hours(6)},
                                         {"claude", true, minutes(60)},
                                         {"antigravity", true, minutes(60)},
                                         {"gemini", true, minutes(60)}}) {
    SCOPED_TRACE(c.vendor);
    EXPECT_EQ(IdleEnd::ResolveIdleWindow(c.vendor, c.main, env), c.window);
  }
}

// The variables are the users' settings: which one each vendor reads for
// its main transcripts and for its subagents', every vendor and an id the
// daemon does not know, read as the vendor's windows are resolved.
TEST(IdleEndTest, EachVendorReadsItsOwnWindowVariables) {
  struct Case {
    std::string vendor;
    std::string main;
    std::string subagents;
  };
  const std::string shared = "DRAV_CODEX_IDLE_MINUTES";
  // Ids are matched with their case: "Cursor" is treated like an unknown vendor and reads the
  // shared variable.
  const std::vector<Case> cases = {
      {"claude", shared, "DRAV_CLAUDE_SUBAGENT_IDLE_MINUTES"},
      {"codex", shared, "DRAV_CODEX_SUBAGENT_REAP_MINUTES"},
      {"cursor", "DRAV_CURSOR_IDLE_CEILING_MINUTES", "DRAV_CURSOR_IDLE_CEILING_MINUTES"},
      {"copilot", "DRAV_COPILOT_IDLE_MINUTES", "DRAV_COPILOT_IDLE_MINUTES"},
      {"gemini", shared, shared},
      {"kiro", shared, shared},
      {"pi", shared, shared},
      {"opencode", "DRAV_OPENCODE_IDLE_MINUTES", "DRAV_OPENCODE_IDLE_MINUTES"},
      {"antigravity", "DRAV_ANTIGRAVITY_IDLE_MINUTES", "DRAV_ANTIGRAVITY_IDLE_MINUTES"},
      {"mistral-vibe", shared, shared},
      {"grok", shared, shared},
      {"muse", shared, shared},
      {"Cursor", shared, shared},
      {"no-such-vendor", shared, shared},
  };
  // Twelve known vendors plus the two unknown ids. A vendor added to the harness list fails here
  // until it gets a row of its own.
  ASSERT_EQ(cases.size(), static_cast<size_t>(kHarnessCount) + 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vendor);
    for (const bool main : {true, false}) {
      std::vector<std::string> asked;
      // Records each name it is asked for and answers 9 to all of them, a value unlike the
      // 60-minute and six-hour defaults above, so a window of nine minutes proves that the answer
      // was used.
      const IdleEnd::EnvironmentLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
        asked.emplace_back(name);
        return "9";
      };
      EXPECT_EQ(IdleEnd::ResolveIdleWindow(c.vendor, main, lookup), minutes(9));
      // One name exactly: a vendor with its own variable does not consult the shared one as well.
      EXPECT_EQ(asked, std::vector<std::string>{main ? c.main : c.subagents});
    }
  }
  // Each variable is named once to the daemon's start-up check.
  std::vector<std::string> named;
  for (const IdleEnd::WindowSetting& setting : IdleEnd::WindowSettings()) named.emplace_back(setting.variable);
  // Seven distinct names, compared in order. The shared variable serves many vendors yet is listed
  // once, so a new setting has to be added here at its place.
  EXPECT_EQ(named, (std::vector<std::string>{"DRAV_ANTIGRAVITY_IDLE_MINUTES", "DRAV_CURSOR_IDLE_CEILING_MINUTES",
                                             "DRAV_COPILOT_IDLE_MINUTES", "DRAV_OPENCODE_IDLE_MINUTES",
                                             "DRAV_CLAUDE_SUBAGENT_IDLE_MINUTES", "DRAV_CODEX_SUBAGENT_REAP_MINUTES",
                                             shared}));
}

TEST(IdleEndTest, WhoEndsOnIdleByVendorAndTranscript) {
  // A fixed point, so the arithmetic below does not depend on when the test runs.
  const auto now = std::chrono::system_clock::time_point(hours(1000));
  struct Case {
    std::string vendor;
    bool main;
    bool real_turn;
    // Can stand in for a real turn: the copilot and opencode rows end with it although real_turn
    // is false. It does not help gemini, which stays open even with both.
    bool live;
    bool tool;
    // Time subtracted from the idle span; an empty initializer means none.
    std::chrono::nanoseconds paused;
    bool ends;
  };
  // Idle for 61 minutes against a 60-minute window.
  for (const Case& c : std::vector<Case>{
           {"codex", true, true, false, false, {}, true},
           {"codex", true, false, false, false, {}, false},          // no real turn yet
           {"codex", true, true, false, true, {}, false},            // a tool call in flight
           {"codex", true, true, false, false, minutes(2), false},   // two minutes paused
           {"cursor", true, true, false, false, {}, true},
           {"claude", true, true, false, false, {}, false},          // a main Claude transcript never
           {"claude", false, false, false, false, {}, true},         // a subagent does
           {"antigravity", true, true, false, false, {}, true},
           {"antigravity", false, true, false, false, {}, false},
           {"copilot", true, true, false, false, {}, false},         // only with the live signal
           {"copilot", true, false, true, false, {}, true},
           {"opencode", true, false, true, false, {}, true},
           {"gemini", true, true, true, false, {}, false}}) {
    SCOPED_TRACE(c.vendor + (c.main ? " main" : " subagent"));
    IdleEnd::Facts facts;
    facts.main_transcript = c.main;
    facts.real_turn = c.real_turn;
    // One minute past the window, so a row that does not end is held back by its own condition.
    // Two paused minutes leave 61 - 2 = 59, which is under 60.
    facts.last_activity = now - minutes(61);
    facts.now = now;
    facts.idle_window = minutes(60);
    facts.tool_in_flight = c.tool;
    facts.paused_total = c.paused;
    facts.live_signal = c.live;
    EXPECT_EQ(IdleEnd::ShouldEndOnIdle(c.vendor, facts), c.ends);
  }
}

TEST(IdleEndTest, ALaterHeartbeatCountsAsActivityForCursorAndOpenCodeOnly) {
  const auto at = std::chrono::system_clock::time_point(hours(10));
  const auto later = at + minutes(5);
  EXPECT_EQ(IdleEnd::ResolveIdleClock("cursor", at, later), later);
  EXPECT_EQ(IdleEnd::ResolveIdleClock("opencode", at, later), later);
  // The later of the two times wins, so an old heartbeat cannot move the idle clock backwards.
  EXPECT_EQ(IdleEnd::ResolveIdleClock("cursor", later, at), later);
  // For codex the heartbeat is ignored even when it is newer.
  EXPECT_EQ(IdleEnd::ResolveIdleClock("codex", at, later), at);
}

TEST(RecorderTitlesTest, TruncateForTitleKeepsTheFirstLineAndBreaksAtAWordPastHalf) {
  const std::string seventy(70, 'a');
  // 70 + 1 + 49 = 120 characters. The blank at 70 lies past half of the limit of 80, so the cut
  // falls there and no part of the second word is kept.
  const std::string long_words = seventy + " " + std::string(49, 'b');            // blank at index 70
  // Also 120 characters, but the blank at 30 lies before the halfway mark of 40. Cutting there
  // would lose too much, so the text is cut hard at 80: 30 + 1 + 49.
  const std::string early_blank = std::string(30, 'c') + " " + std::string(89, 'd');  // blank at index 30
  struct Case {
    std::string text;
    std::string title;
  };
  // The limit covers the kept text only; the three dots come on top, so the second title is 83
  // characters long. In the last row the emoji would fill units 80 and 81, so it is dropped whole
  // and 79 letters remain. Text that fits gets no dots.
  for (const Case& c : std::vector<Case>{
           {long_words, seventy + "..."},
           {early_blank, std::string(30, 'c') + " " + std::string(49, 'd') + "..."},
           {"  short first line  \nsecond line that is long", "short first line"},
           {"", ""},
           // 79 letters and an emoji (two UTF-16 units) never split the pair.
           {std::string(79, 'e') + "\xF0\x9F\x98\x80" + "tail", std::string(79, 'e') + "..."}}) {
    EXPECT_EQ(RecorderTitles::TruncateForTitle(c.text, 80), c.title);
  }
  // A missing text is treated like an empty one.
  EXPECT_EQ(RecorderTitles::TruncateForTitle(std::nullopt, 80), "");
}

// The state is carried from check to check, so the order of the lines matters: each step changes
// one condition and the ones before it stay in force.
TEST(RecorderTitlesTest, AGeneratedTitleWaitsForItsConditions) {
  WatchState state;
  state.real_turn_seen = true;
  state.first_user_text = "Fix the bug";
  EXPECT_FALSE(RecorderTitles::ShouldGenerateLlmTitle(&state, std::nullopt));  // no agent text, 0 events
  // Enough events make up for the missing agent text; nothing else changed since the refusal
  // above.
  state.event_count = 5;
  EXPECT_TRUE(RecorderTitles::ShouldGenerateLlmTitle(&state, std::nullopt));
  EXPECT_FALSE(RecorderTitles::ShouldGenerateLlmTitle(&state, std::string("a7")));  // never for a subagent
  state.title_line_seen = true;
  EXPECT_TRUE(RecorderTitles::ShouldGenerateLlmTitle(&state, std::nullopt));  // unknown whether the server records
  // A title line blocks generation once the server is known to record such titles. While that is
  // unknown, as in the check before, a title is still generated.
  state.harness_titles_recorded = true;
  EXPECT_FALSE(RecorderTitles::ShouldGenerateLlmTitle(&state, std::nullopt));
  // Taken back so that the used-up attempts alone explain the next refusal.
  state.harness_titles_recorded = false;
  state.title_attempts = RecorderTitles::kMaxAttempts;
  EXPECT_FALSE(RecorderTitles::ShouldGenerateLlmTitle(&state, std::nullopt));
  // Reset for the same reason: only the vendor's own title is left to refuse.
  state.title_attempts = 0;
  state.vendor_generated_title = true;
  EXPECT_FALSE(RecorderTitles::ShouldGenerateLlmTitle(&state, std::nullopt));
  // A null state is answered with no, not dereferenced.
  EXPECT_FALSE(RecorderTitles::ShouldGenerateLlmTitle(nullptr, std::nullopt));
}

TEST(RecorderTitlesTest, TheShutdownBudgetDependsOnTheLinkAndWhoStopped) {
  // The first flag off gives no time at all, whatever the default for the second.
  EXPECT_EQ(RecorderTitles::ShutdownTitleBudget(false, true, seconds(1)), std::chrono::nanoseconds::zero());
  // The last argument is taken off a whole that depends on the second flag: 4 - 1 = 3 seconds when
  // it is set, 30 - 1 = 29 when it is not.
  EXPECT_EQ(RecorderTitles::ShutdownTitleBudget(true, true, seconds(1)), seconds(3));
  EXPECT_EQ(RecorderTitles::ShutdownTitleBudget(true, false, seconds(1)), seconds(29));
  // 4 - 6 = -2: the result is not clamped at zero, so a caller has to expect a negative budget.
  EXPECT_EQ(RecorderTitles::ShutdownTitleBudget(true, true, seconds(6)), seconds(-2));
}

TEST(RecorderBeatsTest, HeartbeatSlicesCutALongWaitIntoPiecesOfAtMostTheSlice) {
  using Slices = std::vector<std::chrono::nanoseconds>;
  // Full slices come first and the remainder last: 5 + 5 + 2 = 12.
  EXPECT_EQ(HeartbeatSlices(seconds(12), seconds(5)), (Slices{seconds(5), seconds(5), seconds(2)}));
  // An exact fit gives one slice, with no empty slice after it.
  EXPECT_EQ(HeartbeatSlices(seconds(5), seconds(5)), (Slices{seconds(5)}));
  EXPECT_TRUE(HeartbeatSlices(seconds(0), seconds(5)).empty());
  // A negative wait yields no slices, so a caller that loops over them simply does not wait.
  EXPECT_TRUE(HeartbeatSlices(seconds(-3), seconds(5)).empty());
}

// The first argument is the current payload and the second the one last sent.
TEST(RecorderRulesTest, ARepositoryGoesOutAgainOnlyWhenWhatTheServerShowsChanged) {
  RepositoryPayload sent;
  sent.owner = "acme";
  sent.repo_name = "api";
  sent.branch = "main";
  // Having no current payload is no change, even though one was sent before; the reverse case
  // below, with nothing sent yet, is.
  EXPECT_FALSE(RepoPayloadChanged(std::nullopt, sent));
  EXPECT_TRUE(RepoPayloadChanged(sent, std::nullopt));
  // The email address and the remote URL are left out of the comparison, so these two differences
  // cause no new send.
  RepositoryPayload same = sent;
  same.user_email = "me@example.com";
  same.remote_url = "git@example.com:acme/api.git";
  EXPECT_FALSE(RepoPayloadChanged(same, sent));
  // Built from a fresh copy of what was sent, so the pull request number is the only difference;
  // the branch case below does the same.
  RepositoryPayload pr = sent;
  pr.pr_number = 7;
  EXPECT_TRUE(RepoPayloadChanged(pr, sent));
  RepositoryPayload branch = sent;
  branch.branch = "feature";
  EXPECT_TRUE(RepoPayloadChanged(branch, sent));
}

class LineTextTest : public ::testing::Test {
 protected:
  testing_support::LineLog log_;
  // Holds on to log_, which must therefore be declared first. GoogleTest builds a new fixture for
  // each test, so what was already logged once is forgotten between tests.
  OnceLog once_{log_};
};

TEST_F(LineTextTest, RealTurnsByVendor) {
  struct Case {
    std::string vendor;
    std::string line;
    bool real;
  };
  // A user line counts only if something the user wrote is left: meta lines, slash commands,
  // command output and text made up of a system reminder do not, while an image alone does.
  // Elsewhere a synthetic part, an agentId, a session context or a blank request body disqualifies
  // the line in the same way. Assistant text counts as a turn too.
  for (const Case& c : std::vector<Case>{
           {"claude", R"({"type":"user","message":{"content":"hello"}})", true},
           {"claude", R"({"type":"user","isMeta":true,"message":{"content":"hello"}})", false},
           {"claude", R"({"type":"user","message":{"content":"<command-name>/clear</command-name>"}})", false},
           {"claude", R"({"type":"user","message":{"content":"<local-command-stdout>x</local-command-stdout>"}})", false},
           {"claude", R"({"type":"user","message":{"content":"<system-reminder>a</system-reminder>  "}})", false},
           {"claude", R"({"type":"user","message":{"content":[{"type":"image","source":{}}]}})", true},
           {"claude", R"({"type":"assistant","message":{"content":[{"type":"text","text":" ok "}]}})", true},
           {"claude", R"({"type":"system","content":"started"})", false},
           {"claude", "not json", false},
           {"codex", R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"fix it"}]}})", true},
           {"codex", R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"done"}]}})", true},
           {"codex", R"({"type":"event_msg","payload":{}})", false},
           {"copilot", R"({"type":"user.message","data":{"content":"go"}})", true},
           {"copilot", R"({"type":"user.message","agentId":"x","data":{"content":"go"}})", false},
           {"pi", R"({"type":"message","message":{"role":"user","content":"hi"}})", true},
           {"grok", R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"yo"}}}})", true},
           {"opencode", R"({"info":{"role":"user"},"parts":[{"type":"text","text":"a","synthetic":true}]})", false},
           {"opencode", R"({"info":{"role":"user"},"parts":[{"type":"text","text":"a"}]})", true},
           {"antigravity", R"({"type":"USER_INPUT","content":"<USER_REQUEST> </USER_REQUEST>"})", false},
           {"antigravity", R"({"type":"USER_INPUT","content":"x <USER_REQUEST>do it</USER_REQUEST>"})", true},
           {"kiro", R"({"kind":"Prompt","data":{"content":[{"kind":"text","data":"hey"}]}})", true},
           {"gemini", R"({"type":"gemini","content":"x"})", true},
           {"gemini", R"({"type":"user","content":"<session_context>x"})", false},
           {"gemini", R"({"type":"user","content":[{"text":"real"}]})", true},
           {"gemini", R"({"$set":{"a":1},"type":"gemini"})", false}}) {
    SCOPED_TRACE(c.vendor + " " + c.line);
    // A line that does not parse is simply no real turn; the caller gets false and no error.
    EXPECT_EQ(TranscriptLineText::IsRealTurnLine(c.line, c.vendor, once_), c.real);
  }
}

TEST_F(LineTextTest, ParseFailuresAreLoggedOncePerRecorder) {
  EXPECT_FALSE(TranscriptLineText::TryExtractUserText("{broken", "claude", once_));
  // Another vendor, but the same once_, so this second failure adds no line to the log.
  EXPECT_FALSE(TranscriptLineText::TryExtractUserText("{broken", "codex", once_));
  ASSERT_EQ(log_.Lines().size(), 1u);
  // A search from position 0 that returns 0 is a prefix check; the parser's own message follows
  // and is not pinned.
  EXPECT_EQ(log_.Lines()[0].rfind("TryExtractUserText parse error (further errors suppressed): ", 0), 0u);
}

TEST_F(LineTextTest, ASlashCommandIsNeverTheFirstUserText) {
  WatchState state;
  TranscriptLineText::SetFirstUserText(state, "<command-name>/init</command-name>", log_);
  // The field stays unset, not empty, so the next real prompt can still become the first user
  // text.
  EXPECT_FALSE(state.first_user_text);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"Skipping slash command //init for title generation"});
  TranscriptLineText::SetFirstUserText(state, "add tests", log_);
  EXPECT_EQ(state.first_user_text, "add tests");
}

TEST_F(LineTextTest, TenHeldLinesOrOneRealTurnReleaseTheBuffer) {
  const std::string system = R"({"type":"system"})";
  // Nine lines without a real turn are held and the tenth releases them, so a transcript of system
  // lines alone is delayed but not withheld for good.
  EXPECT_FALSE(TranscriptLineText::ShouldFlushBuffer(std::vector<std::string>(9, system), "claude", once_));
  EXPECT_TRUE(TranscriptLineText::ShouldFlushBuffer(std::vector<std::string>(10, system), "claude", once_));
  // Two lines are far below ten; the assistant's text alone releases the buffer, together with the
  // system line held before it.
  EXPECT_TRUE(TranscriptLineText::ShouldFlushBuffer(
      {system, R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]}})"}, "claude", once_));
}

TEST_F(LineTextTest, EventsCountConversationLinesOnly) {
  // The type is enough: this user line carries no message and still counts.
  EXPECT_TRUE(TranscriptLineText::IsEvent(R"({"type":"user"})", "claude"));
  EXPECT_FALSE(TranscriptLineText::IsEvent(R"({"type":"summary"})", "claude"));
  EXPECT_TRUE(TranscriptLineText::IsEvent(R"({"kind":"AssistantMessage"})", "kiro"));
  // A tool call with an empty id is not counted; the line below differs only in having an id, and
  // is.
  EXPECT_FALSE(TranscriptLineText::IsEvent(
      R"({"type":"message","message":{"role":"assistant","content":[{"type":"toolCall","id":"","name":"x"}]}})", "pi"));
  EXPECT_TRUE(TranscriptLineText::IsEvent(
      R"({"type":"message","message":{"role":"assistant","content":[{"type":"toolCall","id":"1","name":"x"}]}})", "pi"));
}

}  // namespace
}  // namespace drav
