// Kiro's usage brought into a drained batch from the session's metadata
// file beside the transcript: backfill lines for turns not sent yet, with
// their numbers and pending anchors, and the enrichment of assistant lines
// (the batch left alone, file unread, when no line is an assistant message).

#include "recording/kiro/kiro_live_usage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/recording/watch_state.h"
#include "recording/kiro/kiro_session_title.h"
#include "recording/recorder_beats.h"
#include "tests/support/recorder_doubles.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::LineLog;

constexpr std::string_view kKiroTwoTurns =
    R"({"session_state":{"conversation_metadata":{"user_turn_metadatas":[)"
    R"({"message_ids":["p1","m1"],"metering_usage":[{"unit":"credit","value":0.8}],"context_usage_percentage":12.5},)"
    R"({"message_ids":["m2"],"input_token_count":5},{"message_ids":["m3"],"context_usage_percentage":3}]}}})";

class KiroLiveUsageTest : public testing_support::ScratchDirTest {
 protected:
  std::string Transcript() const { return (root_ / "s1.jsonl").string(); }
  void WriteMetadata(std::string_view text) const { std::ofstream(root_ / "s1.json") << text; }
};

TEST_F(KiroLiveUsageTest, TurnsNotSentYetAreAppendedOnceTheirAnchorsAreEmitted) {
  WriteMetadata(kKiroTwoTurns);
  KiroRecorderState state;
  state.pending_anchors = {"stale"};
  std::vector<std::string> lines = {"real"};
  std::vector<int32_t> numbers = {4};
  LineLog log;
  EXPECT_EQ(KiroLiveUsage::AppendKiroUsageBackfillLines(state, lines, numbers, Transcript(), log), 2);
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          "real",
          R"({"kind":"KiroUsageBackfilled","data":{"message_id":"m1","credits":0.8,"context_usage_percentage":12.5}})",
          R"({"kind":"KiroUsageBackfilled","data":{"message_id":"m3","credits":0,"context_usage_percentage":3}})"}));
  EXPECT_EQ(numbers, (std::vector<int32_t>{4, 2'000'000'000, 2'000'000'002}));
  EXPECT_EQ(state.pending_anchors, (std::vector<std::string>{"m1", "m3"}));

  state.emitted_anchors = {"m1", "m3"};
  EXPECT_EQ(KiroLiveUsage::AppendKiroUsageBackfillLines(state, lines, numbers, Transcript(), log), 0);
  EXPECT_TRUE(state.pending_anchors.empty());
  EXPECT_TRUE(log.Lines().empty());

  WriteMetadata("not json");
  state.emitted_anchors.clear();
  EXPECT_EQ(KiroLiveUsage::AppendKiroUsageBackfillLines(state, lines, numbers, Transcript(), log), 0);
  fs::remove(root_ / "s1.json");
  EXPECT_EQ(KiroLiveUsage::AppendKiroUsageBackfillLines(state, lines, numbers, Transcript(), log), 0);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(KiroLiveUsageTest, AnUnreadableMetadataFileIsLoggedAndAddsNothing) {
  fs::create_directories(root_ / "s1.json");
  KiroRecorderState state;
  std::vector<std::string> lines;
  std::vector<int32_t> numbers;
  LineLog log;
  EXPECT_EQ(KiroLiveUsage::AppendKiroUsageBackfillLines(state, lines, numbers, Transcript(), log), 0);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_TRUE(log.Lines()[0].starts_with("Kiro usage backfill poll failed: ")) << log.Lines()[0];
  std::vector<std::string> batch = {R"({"kind":"AssistantMessage","data":{"message_id":"m1"}})"};
  OnceLog once(log);
  KiroLiveUsage::EnrichKiroContextUsage(batch, Transcript(), once);
  KiroLiveUsage::EnrichKiroContextUsage(batch, Transcript(), once);
  EXPECT_EQ(log.Count("Kiro context-% enrichment failed (further failures suppressed): "), 1u);
}

TEST_F(KiroLiveUsageTest, OnlyAnchorLinesOfABatchMentioningAssistantMessagesAreEnriched) {
  WriteMetadata(kKiroTwoTurns);
  LineLog log;
  OnceLog once(log);
  std::vector<std::string> batch = {R"({"kind":"Prompt","data":{"message_id":"p1"}})",
                                    R"({"kind":"AssistantMessage","data":{"message_id":"m1"}})",
                                    R"({"kind":"AssistantMessage","data":{"message_id":"p1"}})"};
  KiroLiveUsage::EnrichKiroContextUsage(batch, Transcript(), once);
  EXPECT_EQ(batch[0], R"({"kind":"Prompt","data":{"message_id":"p1"}})");
  EXPECT_EQ(
      batch[1],
      R"({"kind":"AssistantMessage","data":{"message_id":"m1","_drav_usage":{"credits":0.8,"context_usage_percentage":12.5}}})");
  EXPECT_EQ(batch[2], R"({"kind":"AssistantMessage","data":{"message_id":"p1"}})");

  // No line names an assistant message: the file is not even read.
  fs::remove(root_ / "s1.json");
  fs::create_directories(root_ / "s1.json");
  std::vector<std::string> prompts = {R"({"kind":"Prompt","data":{"message_id":"m1"}})"};
  KiroLiveUsage::EnrichKiroContextUsage(prompts, Transcript(), once);
  EXPECT_FALSE(once.Written());
}

TEST_F(KiroLiveUsageTest, TheMetadataGivesTheSessionsFactsAndTitle) {
  struct Case {
    std::string metadata;  // empty: no file
    std::optional<KiroSessionMeta> meta;
    std::optional<std::string> title;
  };
  const std::vector<Case> cases = {
      {R"({"cwd":"/w","title":"  Fix it \t","created_at":"2026-12-20T08:00:00Z","updated_at":"soon",)"
       R"("session_state":{"rts_model_state":{"model_info":{"model_id":"claude-x"}}}})",
       KiroSessionMeta{.cwd = "/w",
                       .title = "  Fix it \t",
                       .model = "claude-x",
                       .created_at = json::DateTimeOffset::Parse("2026-12-20T08:00:00Z")},
       "Fix it"},
      {R"({"title":"t","session_state":{}})", KiroSessionMeta{.title = "t"}, "t"},
      {R"({"title":"   "})", KiroSessionMeta{.title = "   "}, std::nullopt},
      {R"({"title":5})", std::nullopt, std::nullopt},
      {"[]", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    fs::remove(root_ / "s1.json");
    if (!c.metadata.empty()) WriteMetadata(c.metadata);
    const std::string path = (root_ / "s1.json").string();
    EXPECT_EQ(KiroSessionMeta::TryRead(path), c.meta) << c.metadata;
    const std::optional<StoreTitle> title = KiroSessionTitle(path).Read();
    EXPECT_EQ(title ? std::optional<std::string>(title->title) : std::nullopt, c.title) << c.metadata;
    if (title) EXPECT_EQ(title->kind, HarnessTitleKind::kAuto);
  }
}

}  // namespace
}  // namespace drav
