// The "cursor" projector over lines written as Cursor's agent writes them:
// the shared and the Cursor rejections, the events of user and assistant
// blocks with their ids, times and metadata, and the person's words and time
// stamp unwrapped from Cursor's prompt wrappers.

#include "transcripts/cursor/cursor_transcript_events.h"

#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "schema/tolvane/agent/v2/events.pb.h"
#include "schema/tolvane/agent/v2/value_types.pb.h"
#include "tests/transcripts/canonical_event_payload.h"
#include "transcripts/cursor/cursor_user_query.h"
#include "transcripts/transcript_ids.h"
#include "transcripts/transcript_projection.h"

namespace drav {
namespace {

using testing_support::ArgumentsStruct;
using testing_support::PayloadOf;

const json::DateTimeOffset kCursorObserved = json::DateTimeOffset::Parse("2026-12-16T08:00:00+00:00").value();

std::shared_ptr<const ProjectionResult> ProjectCursor(std::string_view line, int32_t number = 3,
                                                      std::optional<std::string> session = "s1",
                                                      std::optional<std::string> agent = std::nullopt) {
  const auto& projector = CursorTranscriptEvents::Instance();
  auto context = projector.CreateContext(session, agent);
  return projector.Project(line, number, kCursorObserved, *context);
}

std::string CursorUserText(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\n') escaped += "\\n";
    else if (c == '\r') escaped += "\\r";
    else if (c == '"') escaped += "\\\"";
    else escaped += c;
  }
  return R"({"role":"user","message":{"content":[{"type":"text","text":")" + escaped + R"("}]}})";
}

TEST(CursorTranscriptEventsTest, RejectsOnlyEmptyNonJsonNonObjectAndUnscopedMessages) {
  struct Case {
    std::string line;
    std::optional<std::string> session;
    std::optional<std::string> rejected;  // none: no events and no rejection
  };
  const std::string user = CursorUserText("hi");
  const std::vector<Case> cases = {
      {"  \t", "s1", "empty line"},
      {"[1]", "s1", "not a JSON object"},
      {"{\"role\":", "s1", "not JSON: "},
      {user, "", "no session id to scope the line's ids"},
      {user, std::nullopt, "no session id to scope the line's ids"},
      {R"({"role":"user","message":{"content":[]}})", "", std::nullopt},
      {R"({"role":"user","message":{"content":"hi"}})", "s1", std::nullopt},
      {R"({"role":"system","message":{"content":[{"type":"text","text":"x"}]}})", "s1", std::nullopt},
      {R"({"message":{"content":[{"type":"text","text":"x"}]}})", "s1", std::nullopt},
      {R"({"role":"assistant","message":{"content":[5,{"type":1},{"type":"thinking","text":"t"}]}})", "s1",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto result = ProjectCursor(c.line, 3, c.session);
    EXPECT_TRUE(result->events().empty());
    if (!c.rejected) {
      EXPECT_FALSE(result->rejected());
    } else if (*c.rejected == "not JSON: ") {
      ASSERT_TRUE(result->rejected());
      EXPECT_TRUE(result->rejected()->starts_with(*c.rejected)) << *result->rejected();
    } else {
      EXPECT_EQ(result->rejected(), c.rejected);
    }
  }
}

TEST(CursorTranscriptEventsTest, AssistantBlocksBecomeTextAndToolCallsWithDerivedIds) {
  const std::string line =
      R"({"role":"assistant","message":{"content":[{"type":"text","text":"Looking."},{"type":"text","text":""},)"
      R"({"type":"tool_use","name":"Grep","input":{"pattern":"x"}},{"type":"tool_use","id":"t9","name":"Task","input":[1]}]}})";
  auto result = ProjectCursor(line, 7);
  ASSERT_EQ(result->events().size(), 3u);
  const CanonicalEvent& text = result->events()[0];
  EXPECT_EQ(PayloadOf<schema::AssistantTextGenerated>(text).content(), "Looking.");
  EXPECT_EQ(PayloadOf<schema::AssistantTextGenerated>(text).message_id(), "line:7");
  EXPECT_EQ(text.event_id, TranscriptIds::CursorBlock("s1", 7, "assistant_text", 0, text.event_type));
  EXPECT_EQ(text.timestamp, kCursorObserved);
  ASSERT_NE(text.vendor_metadata, nullptr);
  EXPECT_EQ(*text.vendor_metadata, (std::map<std::string, std::string>{{"$source", "cursor-live"}, {"line", "7"}}));

  const auto& grep = PayloadOf<schema::AssistantToolCallsGenerated>(result->events()[1]);
  ASSERT_EQ(grep.tool_calls_size(), 1);
  EXPECT_EQ(grep.tool_calls(0).call_id(), "line:7:2");
  EXPECT_EQ(grep.tool_calls(0).tool_kind(), "search");
  EXPECT_EQ(ArgumentsStruct(grep.tool_calls(0)).fields().at("pattern").string_value(), "x");
  EXPECT_EQ(result->events()[1].event_id,
            TranscriptIds::CursorBlock("s1", 7, "tool_use", 2, result->events()[1].event_type));
  const auto& task = PayloadOf<schema::AssistantToolCallsGenerated>(result->events()[2]);
  EXPECT_EQ(task.tool_calls(0).call_id(), "t9");
  EXPECT_EQ(task.tool_calls(0).tool_kind(), "other");
  EXPECT_FALSE(task.tool_calls(0).has_arguments()) << "input that is no object";

  // The same line gives the same ids again; another agent's scope others.
  auto again = ProjectCursor(line, 7);
  auto other = ProjectCursor(line, 7, "s1", "agent-2");
  std::set<std::string> ids;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(again->events()[i].event_id, result->events()[i].event_id);
    EXPECT_NE(other->events()[i].event_id, result->events()[i].event_id);
    ids.insert(result->events()[i].event_id.ToString());
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(other->events()[0].event_id, TranscriptIds::CursorBlock("s1:agent-2", 7, "assistant_text", 0,
                                                                    other->events()[0].event_type));
}

// The lines of one context share their metadata map only while no event
// of an earlier line still holds it.
TEST(CursorTranscriptEventsTest, EachLinesMetadataNamesItsOwnLineWhileItsEventsAreHeld) {
  const auto& projector = CursorTranscriptEvents::Instance();
  auto context = projector.CreateContext(std::string("s1"), std::nullopt);
  const std::string line = R"({"role":"assistant","message":{"content":[{"type":"text","text":"a"},)"
                           R"({"type":"text","text":"b"}]}})";
  using Metadata = std::map<std::string, std::string>;
  const auto metadata_of = [](int32_t number) {
    return Metadata{{"$source", "cursor-live"}, {"line", std::to_string(number)}};
  };
  std::vector<std::shared_ptr<const ProjectionResult>> held;
  for (int32_t number : {1, 2, 30, 400}) {
    held.push_back(projector.Project(line, number, kCursorObserved, *context));
    // Let go of every other line's events before the next line.
    if (number == 2) held.pop_back();
  }
  held.push_back(projector.Project(line, 5000, kCursorObserved, *context));
  const std::vector<int32_t> numbers = {1, 30, 400, 5000};
  ASSERT_EQ(held.size(), numbers.size());
  for (size_t i = 0; i < held.size(); ++i) {
    ASSERT_EQ(held[i]->events().size(), 2u);
    for (const CanonicalEvent& event : held[i]->events()) {
      ASSERT_NE(event.vendor_metadata, nullptr);
      EXPECT_EQ(*event.vendor_metadata, metadata_of(numbers[i])) << numbers[i];
    }
    EXPECT_EQ(held[i]->events()[0].vendor_metadata, held[i]->events()[1].vendor_metadata);
  }
}

TEST(CursorTranscriptEventsTest, UserLinesGiveTheFirstTextAndEveryToolResult) {
  const std::string line =
      R"({"role":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"a"}]},)"
      R"({"type":"text","text":""},{"type":"text","text":"first"},{"type":"text","text":"second"},)"
      R"({"type":"tool_result","content":"plain"},{"type":"tool_result","tool_use_id":"t3"}]}})";
  auto result = ProjectCursor(line, 4);
  ASSERT_EQ(result->events().size(), 4u);
  const auto& array = PayloadOf<schema::ToolResultReceived>(result->events()[0]);
  EXPECT_EQ(array.call_id(), "t1");
  EXPECT_EQ(array.result(), R"([{"type":"text","text":"a"}])");
  const auto& user = PayloadOf<schema::UserMessageReceived>(result->events()[1]);
  EXPECT_EQ(user.content(), "first");
  EXPECT_EQ(user.message_id(), "line:4");
  EXPECT_EQ(result->events()[1].event_id, TranscriptIds::CursorBlock("s1", 4, "user", 2, result->events()[1].event_type));
  const auto& plain = PayloadOf<schema::ToolResultReceived>(result->events()[2]);
  EXPECT_EQ(plain.call_id(), "");
  EXPECT_EQ(plain.result(), "plain");
  EXPECT_EQ(PayloadOf<schema::ToolResultReceived>(result->events()[3]).result(), "");
}

TEST(CursorTranscriptEventsTest, TheUserQueryIsUnwrappedAndItsTimeStampUsed) {
  struct Case {
    std::string text;
    std::string content;
    std::optional<std::string> time;  // none: the observed time
  };
  const std::vector<Case> cases = {
      {"<user_query>\nhello\n</user_query>", "hello", std::nullopt},
      {"<user_query>\r\nhello\r\n</user_query>", "hello", std::nullopt},
      {"[Image]\n<image_files>\n/tmp/a.png\n</image_files>\n<timestamp>Tuesday, Dec 15, 2026, 9:05 PM (UTC+1)"
       "</timestamp>\n\n<user_query>\nhi\n</user_query>",
       "hi", "2026-12-15T20:05:00+00:00"},
      {"<timestamp>Tuesday, December 15, 2026, 12:30 AM (UTC)</timestamp>\n<user_query>x</user_query>", "x",
       "2026-12-15T00:30:00+00:00"},
      {"<timestamp>Tuesday, Dec 15, 2026, 9:05 AM (UTC-05:30)</timestamp>\n<user_query>x</user_query>", "x",
       "2026-12-15T14:35:00+00:00"},
      {"<timestamp>Monday, Dec 15, 2026, 9:05 PM (UTC+1)</timestamp>\n<user_query>x</user_query>", "x",
       std::nullopt},
      {"<timestamp>Tuesday, Dec 15, 2026, 9:05 PM (UTC+14:30)</timestamp>\n<user_query>x</user_query>", "x",
       std::nullopt},
      {"<timestamp>Tuesday, Dec 15, 2026, 9:05 PM (UTC+15)</timestamp>\n<user_query>x</user_query>", "x",
       std::nullopt},
      {"<timestamp>Tuesday, Dec 15, 2026, 13:05 PM (UTC)</timestamp>\n<user_query>x</user_query>", "x",
       std::nullopt},
      {"<timestamp>2026-12-15T10:00:00+02:00</timestamp>\n<user_query>x</user_query>", "x",
       "2026-12-15T08:00:00+00:00"},
      {"<user_query>hello</user_query>\n", "<user_query>hello</user_query>\n", std::nullopt},
      {"[Image]<image_files></image_files>\n<user_query>x</user_query>",
       "[Image]<image_files></image_files>\n<user_query>x</user_query>", std::nullopt},
      {"just words", "just words", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = ProjectCursor(CursorUserText(c.text));
    ASSERT_EQ(result->events().size(), 1u);
    const CanonicalEvent& event = result->events()[0];
    const auto& user = PayloadOf<schema::UserMessageReceived>(event);
    EXPECT_EQ(user.content(), c.content);
    const json::DateTimeOffset expected = c.time ? json::DateTimeOffset::Parse(*c.time).value() : kCursorObserved;
    EXPECT_EQ(event.timestamp.utc_ticks, expected.utc_ticks);
    EXPECT_EQ(user.created_at().seconds(),
              (expected.utc_ticks - json::DateTimeOffset::kUnixEpochTicks) / json::DateTimeOffset::kTicksPerSecond);
  }
  // The event keeps the offset the time stamp named.
  const auto offset = CursorUserQuery::ParseTimestamp("Tuesday, Dec 15, 2026, 9:05 PM (UTC+1)");
  ASSERT_TRUE(offset);
  EXPECT_EQ(offset->offset_minutes, 60);
}

TEST(CursorTranscriptEventsTest, OffsetsStayWithinFourteenHours) {
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"", 0},        {"+1", 60},          {"-5", -300},        {"+05:30", 330},    {"-14", -840},
      {"+14:00", 840}, {"+14:30", std::nullopt}, {"+15", std::nullopt}, {"+1:60", std::nullopt},
  };
  for (const auto& [text, minutes] : cases) EXPECT_EQ(CursorUserQuery::ParseOffset(text), minutes) << text;
}

TEST(CursorTranscriptEventsTest, ToolNamesMapToKindsExactly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Read", "read"},       {"Write", "edit"},        {"StrReplace", "edit"}, {"EditNotebook", "edit"},
      {"Delete", "delete"},   {"Shell", "execute"},     {"Grep", "search"},     {"Glob", "search"},
      {"LS", "search"},       {"WebFetch", "fetch"},    {"WebSearch", "fetch"}, {"Task", "other"},
      {"read", "other"},      {"", "other"},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(CursorToolKinds::Of(name), kind) << name;
}

TEST(CursorTranscriptEventsTest, IsTheRegisteredCursorProjector) {
  CursorTranscripts::Register();
  EXPECT_EQ(TranscriptProjection::For("Cursor"), &CursorTranscriptEvents::Instance());
}

}  // namespace
}  // namespace drav
