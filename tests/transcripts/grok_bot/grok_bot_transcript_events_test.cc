#include "transcripts/grok_bot/grok_bot_transcript_events.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "schema/tolvane/agent/v2/events.pb.h"
#include "tests/transcripts/canonical_event_payload.h"
#include "transcripts/transcript_ids.h"
#include "transcripts/transcript_projection.h"

namespace drav {
namespace {

using testing_support::PayloadOf;

struct BotItem {
  std::string type;
  std::string text;
};

std::vector<BotItem> BotItems(const std::vector<CanonicalEvent>& events) {
  std::vector<BotItem> items;
  for (const CanonicalEvent& event : events) {
    if (event.event_type == "UserMessageReceived") {
      items.push_back({"user", PayloadOf<schema::UserMessageReceived>(event).content()});
    } else {
      items.push_back({"bot", PayloadOf<schema::AssistantTextGenerated>(event).content()});
    }
  }
  return items;
}

class GrokBotLog {
 public:
  explicit GrokBotLog(std::optional<std::string> session = "sess")
      : context_(GrokBotTranscriptEvents::Instance().CreateContext(std::move(session), "chat-1")) {}
  std::shared_ptr<const ProjectionResult> Project(const std::string& line) {
    return GrokBotTranscriptEvents::Instance().Project(line, 1, now_, *context_);
  }
  json::DateTimeOffset now_{json::DateTimeOffset::kUnixEpochTicks + 7, 0};

 private:
  std::unique_ptr<TranscriptContext> context_;
};

bool operator==(const BotItem& a, const BotItem& b) { return a.type == b.type && a.text == b.text; }
void PrintTo(const BotItem& item, std::ostream* out) { *out << item.type << ": " << item.text; }

TEST(GrokBotTranscriptEventsTest, EntriesReadAsTheConversation) {
  struct Case {
    std::string line;
    std::vector<BotItem> items;
  };
  const std::string head = R"({"id":"e1","timestampMs":1797638400000,)";
  const std::vector<Case> cases = {
      {head + R"("kind":"message","role":"user","content":"hello"})", {{"user", "hello"}}},
      {head + R"("kind":"message","role":"user","content":"hi","fromAgent":{"name":""}})",
       {{"user", "From another Bot:\nhi"}}},
      {head + R"("kind":"message","role":"assistant","content":"hi","toAgent":{"name":"Planner"}})",
       {{"bot", "To Planner:\nhi"}}},
      {head + R"("kind":"message","role":"assistant","content":"own reply"})", {}},
      {head + R"("kind":"send-message","message":{"type":"text","content":"Done."}})", {{"bot", "Done."}}},
      {head + R"("kind":"send-message","respondedValue":"Blue","message":{"type":"widget","widget":)"
              R"({"prompt":"  Which colour?","options":[{"label":"Red"},{"label":""},{"label":"Blue"}]}}})",
       {{"bot", "Which colour?\n- Red\n- Blue"}, {"user", "Blue"}}},
      {head + R"("kind":"send-message","message":{"type":"connector","connector":"Gmail","variant":"connect"}})",
       {{"bot", "Asked to connect Gmail."}}},
      {head + R"("kind":"send-message","message":{"type":"connector","connector":"Gmail","variant":"manage"}})",
       {{"bot", "Showed the Gmail connector card (manage)."}}},
      {head + R"("kind":"send-message","message":{"type":"scm-connect","provider":"GitHub"}})",
       {{"bot", "Asked to connect GitHub."}}},
      {head + R"("kind":"send-message","message":{"type":"scm-connect","provider":"GitHub","intent":"pick"}})",
       {{"bot", "Showed the GitHub source-control card (pick)."}}},
      {head + R"("kind":"send-message","message":{"type":"local-tool-permission","ask":{"action":"read",)"
              R"("target":"~/notes.txt"}}})",
       {{"bot", "Asked permission to read ~/notes.txt on the user's computer: unanswered."}}},
      {head +
           R"("kind":"send-message","message":{"type":"local-tool-permission","ask":{"action":"run","status":"allowed"}}})",
       {{"bot", "Asked permission to run on the user's computer: allowed."}}},
      {head + R"("kind":"send-message","message":{"type":"attachment","alt":"photo"}})",
       {{"bot", "Shared a file: photo"}}},
      {head + R"("kind":"send-message","message":{"type":"attachment","file_name":"","alt":"photo"}})", {}},
      {head + R"("kind":"send-message","message":{"type":"tool-call","name":"x"}})", {}},
      {R"({"kind":"message","role":"user","content":"no id"})", {}},
  };
  for (const Case& c : cases) {
    GrokBotLog log;
    auto result = log.Project(c.line);
    EXPECT_FALSE(result->rejected()) << c.line;
    EXPECT_EQ(BotItems(result->events()), c.items) << c.line;
  }
}

TEST(GrokBotTranscriptEventsTest, IdsTimesAndRejections) {
  GrokBotLog log;
  const std::string widget = R"({"id":"w1","timestampMs":1700000000000,"kind":"send-message","respondedValue":"A",)"
                             R"("message":{"type":"widget","widget":{"prompt":"Pick","options":[{"label":"A"}]}}})";
  auto events = log.Project(widget)->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event_id, TranscriptIds::GrokBotEntry("sess:chat-1", "w1", "AssistantTextGenerated"));
  EXPECT_EQ(events[1].event_id, TranscriptIds::GrokBotEntry("sess:chat-1", "w1:response", "UserMessageReceived"));
  EXPECT_EQ(events[1].timestamp.utc_ticks - events[0].timestamp.utc_ticks, 1);
  EXPECT_EQ(events[0].record_timestamp, "2023-11-14T22:13:20.0000000+00:00");
  EXPECT_EQ(log.Project(widget)->events()[0].event_id, events[0].event_id);

  events = log.Project(R"({"id":"u","kind":"message","role":"user","content":"x"})")->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].timestamp, log.now_);
  EXPECT_FALSE(events[0].record_timestamp);

  EXPECT_EQ(*log.Project(" ")->rejected(), "empty line");
  EXPECT_EQ(*log.Project("[]")->rejected(), "not a JSON object");
  EXPECT_TRUE(log.Project("{")->rejected()->starts_with("not JSON: "));
  // Without a session there is no key: nothing, not a rejection.
  EXPECT_TRUE(GrokBotTranscriptEvents::Instance()
                  .Project(R"({"id":"u","kind":"message","role":"user","content":"x"})", 1, log.now_,
                           *GrokBotTranscriptEvents::Instance().CreateContext(std::nullopt, std::nullopt))
                  ->events()
                  .empty());
  GrokBotTranscripts::Register();
  EXPECT_EQ(TranscriptProjection::For("grok-bot"), &GrokBotTranscriptEvents::Instance());
  TranscriptProjection::Register("grok-bot", nullptr);
}

}  // namespace
}  // namespace drav
