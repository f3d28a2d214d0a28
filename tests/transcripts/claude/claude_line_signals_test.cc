/*
 * Checks, by tables, the readers that take facts from a single transcript line: ClaudeLineSignals
 * for identity, titles and turn ends, and ClaudeTitleLine for whether a line carries a title of
 * the given session. Both match session ids by canonical form, so the rows spell one id in several
 * ways. The last test covers HarnessTitleText, whose collapsing and 200-unit cap also show in the
 * titles the first table expects.
 */
#include "transcripts/claude/claude_line_signals.h"

#include <gtest/gtest.h>

#include <string>

namespace drav {
namespace {

// Rows write this id in braces, in upper case or without hyphens, and it must still match. The id
// "other" must not.
constexpr std::string_view kSignalsSession = "5b0d4c1e-7a2f-4e35-9c61-0f8d2a4b6e17";

TEST(ClaudeLineSignalsTest, ReadsIdentityTitlesAndTurnEnds) {
  struct Case {
    std::string line;
    std::optional<std::string> agent;
    LineSignals expected;
  };
  // Longer than the cap of 200, so the row using it expects 200 letters back.
  const std::string title300(300, 't');
  // A member of the wrong kind is left out while the rest of the line still counts: "uuid":7 gives
  // no uuid but the turn end stays. With an agent id, the record type is read but titles and turn
  // ends are withheld. A summary may lack a session id and is then marked legacy, whereas a custom
  // title without one is ignored. Text that is not one whole valid object, such as one with the
  // number 01, gives nothing.
  const Case cases[] = {
      {"not json", std::nullopt, {}},
      {"[1]", std::nullopt, {}},
      {R"({"type":"user","uuid":"u1","parentUuid":"p1","timestamp":"2026-03-01T09:00:00Z"})", std::nullopt,
       {.uuid = "u1", .parent_uuid = "p1", .record_type = "user", .timestamp = "2026-03-01T09:00:00Z"}},
      {R"({"type":"system","subtype":"turn_duration","uuid":7})", std::nullopt,
       {.record_type = "system", .ends_turn = true}},
      {R"({"type":"system","subtype":"turn_duration","isSidechain":true})", std::nullopt, {.record_type = "system"}},
      {R"({"type":"system","subtype":"turn_duration"})", "agent-1", {.record_type = "system"}},
      {R"({"type":"custom-title","customTitle":"  My\ttitle ","sessionId":"{5B0D4C1E-7A2F-4E35-9C61-0F8D2A4B6E17}"})",
       std::nullopt,
       {.record_type = "custom-title", .title = TitleSighting{.kind = "rename", .title = "My title"}}},
      {R"({"type":"custom-title","customTitle":"x"})", std::nullopt, {.record_type = "custom-title"}},
      {R"({"type":"summary","summary":"Old summary"})", std::nullopt,
       {.record_type = "summary", .title = TitleSighting{.kind = "auto", .title = "Old summary", .legacy = true}}},
      {R"({"type":"summary","summary":"Old summary","sessionId":"other"})", std::nullopt, {.record_type = "summary"}},
      {R"({"type":"ai-title","aiTitle":"  ","sessionId":"5b0d4c1e7a2f4e359c610f8d2a4b6e17"})", std::nullopt,
       {.record_type = "ai-title"}},
      {R"({"type":"ai-title","aiTitle":")" + title300 + R"(","sessionId":"5b0d4c1e-7a2f-4e35-9c61-0f8d2a4b6e17"})",
       std::nullopt, {.record_type = "ai-title", .title = TitleSighting{.kind = "auto", .title = std::string(200, 't')}}},
      {R"({"type":"ai-title","aiTitle":"T","sessionId":"5b0d4c1e-7a2f-4e35-9c61-0f8d2a4b6e17"})", "agent-1",
       {.record_type = "ai-title"}},
      {R"({"type":"user","message":{"content":"write a \"summary\" please"}})", std::nullopt, {.record_type = "user"}},
      // A later duplicate wins, one of another kind counts as none; escaped
      // names and values are read unescaped; nested members never count.
      {R"({"uuid":"u1","uuid":5,"type":"x","type":"user","parentUuid":"p\u0031","message":{"uuid":"inner"}})",
       std::nullopt, {.parent_uuid = "p1", .record_type = "user"}},
      {R"({"typ\u0065":"system","subtype":"turn_duration","isSidechain":true,"isSidechain":"yes"})", std::nullopt,
       {.record_type = "system", .ends_turn = true}},
      {R"({"type":"system","subtype":"turn_duration","isSidechain":false,"data":[{"type":"user"}]})", std::nullopt,
       {.record_type = "system", .ends_turn = true}},
      {R"({"type":"user","uuid":"u1"} x)", std::nullopt, {}},
      {R"({"type":"user","uuid":"u1","n":01})", std::nullopt, {}},
      {R"("text")", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    auto signals = ClaudeLineSignals::Instance().Read(c.line, std::string(kSignalsSession), c.agent);
    EXPECT_EQ(*signals, c.expected) << c.line;
  }
  // Compared without the dereference used in the loop, against what LineSignals::Empty() itself
  // returns.
  EXPECT_EQ(ClaudeLineSignals::Instance().Read("{", std::string(kSignalsSession), std::nullopt), LineSignals::Empty());
}

TEST(ClaudeTitleLineTest, CarriesTitleChecksTypeSessionAndText) {
  struct Case {
    std::string line;
    bool carries;
    bool ai;
  };
  // The word "summary" inside a user's text must not count, and a space before the colon after
  // "type" must not hide a title, so matching one fixed byte sequence would fail these rows. A
  // numeric session id matches nothing.
  const Case cases[] = {
      {R"({"type":"ai-title","aiTitle":"A","sessionId":"5B0D4C1E7A2F4E359C610F8D2A4B6E17"})", true, true},
      {R"({"type":"custom-title","customTitle":"C","sessionId":"5b0d4c1e-7a2f-4e35-9c61-0f8d2a4b6e17"})", true, false},
      {R"({"type":"custom-title","customTitle":"C","sessionId":42})", false, false},
      {R"({"type":"summary","summary":"S"})", true, false},
      {R"({"type":"user","text":"\"summary\""})", false, false},
      {R"({"type":"ai-title","aiTitle":"A"})", false, false},
      {R"({"type" : "ai-title","aiTitle":"A","sessionId":"5b0d4c1e-7a2f-4e35-9c61-0f8d2a4b6e17"})", true, true},
      {R"({"type":"x-title","aiTitle":"A"})", false, false},
      {R"({"type":"ai-title",)", false, false},
  };
  for (const Case& c : cases) {
    // Starts as true so that the rows expecting false prove CarriesTitle writes the flag even when
    // it answers no.
    bool ai = true;
    EXPECT_EQ(ClaudeTitleLine::CarriesTitle(c.line, std::string(kSignalsSession), ai), c.carries) << c.line;
    EXPECT_EQ(ai, c.ai) << c.line;
  }
  // A GUID loses braces, hyphens and upper case. Text that is no GUID comes back untouched, so
  // "plain-id" keeps its hyphen, and a missing id stays missing.
  EXPECT_EQ(ClaudeTitleLine::Canonical("{5B0D4C1E-7A2F-4E35-9C61-0F8D2A4B6E17}"), "5b0d4c1e7a2f4e359c610f8d2a4b6e17");
  EXPECT_EQ(ClaudeTitleLine::Canonical("plain-id"), "plain-id");
  EXPECT_EQ(ClaudeTitleLine::Canonical(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace drav

#include "transcripts/harness_title_text.h"

namespace drav {
namespace {

// Runs of whitespace and control characters become one space, the ends are trimmed, and text with
// nothing left gives nullopt rather than an empty title.
TEST(HarnessTitleTextTest, CollapsesSeparatorsCapsAndTrims) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> expected;
  };
  // The cap counts UTF-16 units and the emoji takes two. After 199 letters it would end at 201 and
  // is dropped whole; after 198 it ends at exactly 200 and stays, while the b behind it goes.
  const Case cases[] = {
      {"  a\tb\n\nc  ", "a b c"},
      {"x\x01\x7f y\u0085z", "x y z"},
      {std::string(300, 'q'), std::string(200, 'q')},
      {std::string(199, 'a') + "\U0001F600b", std::string(199, 'a')},
      {std::string(198, 'a') + "\U0001F600b", std::string(198, 'a') + "\U0001F600"},
      {" \t\n", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The view points into c.text, which outlives the call.
    EXPECT_EQ(HarnessTitleText::Normalize(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt),
              c.expected)
        << c.text.value_or("(none)");
  }
}

}  // namespace
}  // namespace drav
