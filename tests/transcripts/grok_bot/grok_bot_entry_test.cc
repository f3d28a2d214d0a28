/*
 * Checks how chat entries are parsed and how a list of them is planned into sessions. Parsing
 * turns one JSON object into an entry with its rewritten line and its turn, streaming and awaiting
 * flags; planning takes entries, a saved state and the current time and returns start, send and
 * end actions. Every action carries the state that holds after it, and that state is the input of
 * the next plan, which is how entries already sent are kept from being sent again. Times are
 * passed in, so no test depends on the clock.
 */
#include "transcripts/grok_bot/grok_bot_entry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "transcripts/json_element_extensions.h"

namespace drav {
namespace {

using namespace std::chrono_literals;

constexpr char kBotChat[] = "chat-1";
// 2026-12-19T00:00:00Z in Unix milliseconds.
constexpr int64_t kBotDay = 1'797'638'400'000;
// Lets the tables give times as minutes of the day: 600 is 10:00 and 780 is 13:00.
constexpr int64_t kBotMinute = 60'000;

// Text that is not JSON and JSON that is refused as an entry both give nullopt. The document ends
// with this function, so an entry must not point into it.
std::optional<GrokBotEntry> ParseEntry(const std::string& text, std::string_view chat = kBotChat) {
  auto document = JsonDocument::Parse(text);
  if (!document) return std::nullopt;
  return GrokBotEntry::TryParse(document->Root(), chat);
}

// The id follows from the seq, so seq 3 is "e3" in the expected calls. `extra` adds root members
// and must start with a comma.
GrokBotEntry MakeBotEntry(int32_t seq, int64_t at_ms, std::string extra = "") {
  auto entry = ParseEntry(R"({"id":"e)" + std::to_string(seq) + R"(","seq":)" + std::to_string(seq) +
                          R"(,"timestampMs":)" + std::to_string(at_ms) + extra + "}");
  EXPECT_TRUE(entry) << seq;
  // A function that returns a value cannot use a fatal assertion, so a failed parse is reported
  // and a blank entry stands in.
  return entry.value_or(GrokBotEntry{});
}

TEST(GrokBotEntryTest, ParsesAnEntryAndSetsItsAgentIdInPlace) {
  // An existing agentId is replaced where it stands and the rest of the text is kept, down to 1.50
  // not becoming 1.5. When there is none, it is added as the last member.
  auto entry = ParseEntry(
      R"({"id":"e1","seq":3,"agentId":"old","timestampMs":1797638400000,"n":1.50,"kind":"message","role":"user",)"
      R"("isStreaming":true})");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->line,
            R"({"id":"e1","seq":3,"agentId":"chat-1","timestampMs":1797638400000,"n":1.50,"kind":"message",)"
            R"("role":"user","isStreaming":true})");
  EXPECT_TRUE(entry->starts_turn);
  EXPECT_TRUE(entry->is_streaming);
  EXPECT_FALSE(entry->is_awaiting_answer);
  EXPECT_EQ(ParseEntry(R"({"id":"e1","seq":3,"timestampMs":5})")->line,
            R"({"id":"e1","seq":3,"timestampMs":5,"agentId":"chat-1"})");

  struct Case {
    std::string text;
    bool entry;
    bool awaiting = false;
  };
  // The seq 3000000000 does not fit in an int32, and the accepted timestamp is the last
  // millisecond of year 9999. A widget awaits an answer until it has a respondedValue other than
  // null or is marked skipped. A permission request awaits one while its status is "requested" or
  // it has no ask at all.
  const std::vector<Case> cases = {
      {R"({"id":"","seq":1,"timestampMs":5})", false},
      {R"({"id":"e","seq":3000000000,"timestampMs":5})", false},
      {R"({"id":"e","seq":1,"timestampMs":"5"})", false},
      {R"({"id":"e","seq":1,"timestampMs":253402300800000})", false},
      {R"({"id":"e","seq":1,"timestampMs":253402300799999})", true},
      {R"({"id":"e","seq":1,"timestampMs":5,"message":{"type":"widget"}})", true, true},
      {R"({"id":"e","seq":1,"timestampMs":5,"message":{"type":"widget"},"respondedValue":null})", true, true},
      {R"({"id":"e","seq":1,"timestampMs":5,"message":{"type":"widget"},"respondedValue":"a"})", true, false},
      {R"({"id":"e","seq":1,"timestampMs":5,"message":{"type":"widget"},"widgetSkipped":true})", true, false},
      {R"({"id":"e","seq":1,"timestampMs":5,"message":{"type":"local-tool-permission"}})", true, true},
      {R"({"id":"e","seq":1,"timestampMs":5,"message":{"type":"local-tool-permission","ask":{"status":"requested"}}})",
       true, true},
      {R"({"id":"e","seq":1,"timestampMs":5,"message":{"type":"local-tool-permission","ask":{"status":"allowed"}}})",
       true, false},
  };
  for (const Case& c : cases) {
    auto parsed = ParseEntry(c.text);
    EXPECT_EQ(parsed.has_value(), c.entry) << c.text;
    if (parsed) EXPECT_EQ(parsed->is_awaiting_answer, c.awaiting) << c.text;
  }
}

// The calls of a plan in a compact form: "start e1", "send 1,2", "end 605".
std::vector<std::string> Calls(const std::vector<GrokBotAction>& actions) {
  std::vector<std::string> calls;
  for (const GrokBotAction& action : actions) {
    if (const auto* start = std::get_if<GrokBotStartSession>(&action)) {
      // Relies on the state after a start having an open session.
      calls.push_back("start " + start->after.open->first_entry_id);
    } else if (const auto* send = std::get_if<GrokBotSendLines>(&action)) {
      std::string seqs;
      for (int32_t seq : send->seqs) seqs += (seqs.empty() ? "" : ",") + std::to_string(seq);
      calls.push_back("send " + seqs);
    } else {
      // Gives the end as a minute of the day. It is the time of the session's last entry, not the
      // moment the gap was noticed.
      calls.push_back("end " +
                      std::to_string((std::get<GrokBotEndSession>(action).ended_at_ms - kBotDay) / kBotMinute));
    }
  }
  return calls;
}

// With a gap of 120 minutes, entries 1 and 2 at 600 and 605 share a session, and entry 3 at 780
// comes 175 minutes later and opens another.
TEST(GrokBotSessionizerTest, PlansSessionsBetweenQuietGaps) {
  const std::vector<GrokBotEntry> day = {MakeBotEntry(1, kBotDay + 600 * kBotMinute),
                                         MakeBotEntry(2, kBotDay + 605 * kBotMinute),
                                         MakeBotEntry(3, kBotDay + 780 * kBotMinute)};
  struct Case {
    const char* name;
    std::vector<GrokBotEntry> entries;
    int64_t now_minute;
    bool from_start = true;
    bool running = false;
    std::vector<std::string> calls;
  };
  std::vector<GrokBotEntry> with_streaming = day;
  // Written one minute before the planning time of 900, so it may still be growing.
  with_streaming.push_back(MakeBotEntry(4, kBotDay + 899 * kBotMinute, R"(,"isStreaming":true)"));
  std::vector<GrokBotEntry> with_widget = day;
  with_widget.push_back(MakeBotEntry(4, kBotDay + 890 * kBotMinute, R"(,"message":{"type":"widget"})"));
  std::vector<GrokBotEntry> widget_then_user = with_widget;
  widget_then_user.push_back(MakeBotEntry(5, kBotDay + 895 * kBotMinute, R"(,"kind":"message","role":"user")"));
  std::vector<GrokBotEntry> duplicated = {day[0], day[0], day[1]};
  // At 900 the gap after entry 3 has just been reached, since 780 + 120 = 900, yet the held cases
  // expect no "end 780": an entry held back keeps its session open. At 1070 the widget is 180
  // minutes old, so it is sent and the session ends at its time, 890. Without the beginning,
  // entries ahead of the first gap are skipped, because the start of their session is not known.
  const std::vector<Case> cases = {
      {"two sessions, both ended",
       day,
       930,
       true,
       false,
       {"start e1", "send 1,2", "end 605", "start e3", "send 3", "end 780"}},
      {"the last one still open", day, 840, true, false, {"start e1", "send 1,2", "end 605", "start e3", "send 3"}},
      {"a running turn keeps it open", day, 930, true, true, {"start e1", "send 1,2", "end 605", "start e3", "send 3"}},
      {"a streaming entry a minute old is held",
       with_streaming,
       900,
       true,
       false,
       {"start e1", "send 1,2", "end 605", "start e3", "send 3"}},
      {"an unanswered widget ten minutes old is held",
       with_widget,
       900,
       true,
       false,
       {"start e1", "send 1,2", "end 605", "start e3", "send 3"}},
      {"the same widget three hours old is sent",
       with_widget,
       1070,
       true,
       false,
       {"start e1", "send 1,2", "end 605", "start e3", "send 3,4", "end 890"}},
      {"a widget followed by a user message is sent",
       widget_then_user,
       900,
       true,
       false,
       {"start e1", "send 1,2", "end 605", "start e3", "send 3,4,5"}},
      {"without its beginning: from the first gap on", day, 930, false, false, {"start e3", "send 3", "end 780"}},
      {"without its beginning and no gap: nothing", {day[0], day[1]}, 930, false, false, {}},
      {"a duplicate seq once", duplicated, 606, true, false, {"start e1", "send 1,2"}},
  };
  for (const Case& c : cases) {
    // The final 100 is the most lines one send may carry.
    const auto actions =
        GrokBotSessionizer::Plan(kBotChat, GrokBotBotState::Initial(), c.entries, kBotDay + c.now_minute * kBotMinute,
                                 c.running, 120min, c.from_start, 100);
    EXPECT_EQ(Calls(actions), c.calls) << c.name;
  }
}

TEST(GrokBotSessionizerTest, EachActionCarriesTheStateAfterIt) {
  const std::vector<GrokBotEntry> day = {MakeBotEntry(1, kBotDay + 600 * kBotMinute),
                                         MakeBotEntry(3, kBotDay + 780 * kBotMinute)};
  auto actions = GrokBotSessionizer::Plan(kBotChat, GrokBotBotState::Initial(), day, kBotDay + 840 * kBotMinute, false,
                                          120min, true, 100);
  // At 840 the second session is only 60 minutes quiet, so the plan is start, send, end, start,
  // send with no closing end.
  ASSERT_EQ(actions.size(), 5u);
  const auto& start = std::get<GrokBotStartSession>(actions[0]);
  EXPECT_EQ(start.session_id, GrokBotSessionizer::SessionId(kBotChat, "e1"));
  // A start does not advance the seq, only a send does. A state saved between the two still has
  // entry 1 ahead of it.
  EXPECT_EQ(start.after.last_seq, -1);
  EXPECT_EQ(std::get<GrokBotSendLines>(actions[1]).after.last_seq, 1);
  EXPECT_FALSE(std::get<GrokBotEndSession>(actions[2]).after.open);
  const GrokBotBotState open = std::get<GrokBotSendLines>(actions[4]).after;
  EXPECT_EQ(open.last_seq, 3);
  ASSERT_TRUE(open.open);
  EXPECT_EQ(open.open->last_entry_ms, kBotDay + 780 * kBotMinute);
  EXPECT_EQ(open.open->first_seq, 3);
  EXPECT_EQ(GrokBotSessionizer::SessionId(kBotChat, "e1").size(), 32u);

  // Nothing new: the open session ends once the gap has passed; entries at
  // or below the last seq are never planned again.
  EXPECT_FALSE(GrokBotSessionizer::NeedsRead(open, false, kBotDay + 899 * kBotMinute, 120min));
  // The limit is inclusive: 780 + 120 = 900 is due, 899 is not.
  EXPECT_TRUE(GrokBotSessionizer::NeedsRead(open, false, kBotDay + 900 * kBotMinute, 120min));
  EXPECT_TRUE(
      GrokBotSessionizer::Plan(kBotChat, open, day, kBotDay + 899 * kBotMinute, false, 120min, true, 100).empty());
  EXPECT_EQ(Calls(GrokBotSessionizer::Plan(kBotChat, open, day, kBotDay + 900 * kBotMinute, false, 120min, true, 100)),
            std::vector<std::string>{"end 780"});

  // 250 new entries of one session go in sends of 100, 100 and 50.
  std::vector<GrokBotEntry> many;
  // Numbering from 0 shows that the initial state lies below seq 0. The entries span 249 seconds
  // and the plan is made at minute 10, so there is no gap and no end: one start and three sends.
  for (int32_t seq = 0; seq < 250; ++seq) many.push_back(MakeBotEntry(seq, kBotDay + seq * 1000));
  actions = GrokBotSessionizer::Plan(kBotChat, GrokBotBotState::Initial(), many, kBotDay + 10 * kBotMinute, false,
                                     120min, true, 100);
  ASSERT_EQ(actions.size(), 4u);
  EXPECT_EQ(std::get<GrokBotSendLines>(actions[1]).lines.size(), 100u);
  EXPECT_EQ(std::get<GrokBotSendLines>(actions[2]).lines.size(), 100u);
  EXPECT_EQ(std::get<GrokBotSendLines>(actions[3]).lines.size(), 50u);
  // The last line sent is that of the last entry, so the short final send drops nothing from its
  // tail.
  EXPECT_EQ(std::get<GrokBotSendLines>(actions[3]).lines.back(), many.back().line);
}

}  // namespace
}  // namespace drav
