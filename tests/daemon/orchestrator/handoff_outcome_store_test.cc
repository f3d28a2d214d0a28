#include "daemon/orchestrator/handoff_outcome_store.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

class HandoffOutcomeStoreTest : public testing_support::ScratchDirTest {
 protected:
  HandoffOutcomeStore Open() { return HandoffOutcomeStore(root_.string(), clock_, Logger("test")); }
  std::vector<HandoffOutcomeEntry> FileEntries() const {
    std::ifstream in(root_ / "handoff-outcomes.json");
    return json::Read<std::vector<HandoffOutcomeEntry>>(std::string(std::istreambuf_iterator<char>(in), {})).value();
  }
  static HandoffOutcomeDto Outcome(std::string state, std::string title = "t") {
    return {.source_session_id = "s",
            .source_title = std::move(title),
            .state = std::move(state),
            .detail = std::nullopt,
            .items = std::vector<HandoffOutcomeItemDto>{{.kind = "k", .label = "l", .result = "ok", .detail = {}}}};
  }
  testing_support::ManualClock clock_;
};

TEST_F(HandoffOutcomeStoreTest, OneEntryPerSessionWhateverItsWrittenForm) {
  auto store = Open();
  ASSERT_TRUE(store.Put("0F8FAD5B-D9CB-469F-A165-70867728950E", Outcome("running", "first")));
  ASSERT_TRUE(store.Put("other", Outcome("done")));
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(store.Put(" 0f8fad5bd9cb469fa16570867728950e ", Outcome("done", "second")));
  ASSERT_TRUE(store.Put("   ", Outcome("done")));  // no canonical form: ignored
  const auto entries = FileEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].session_id, "0f8fad5bd9cb469fa16570867728950e");
  EXPECT_EQ(entries[1].outcome->source_title, "second");
  EXPECT_GT(entries[1].updated_at.utc_ticks, entries[0].updated_at.utc_ticks);
  EXPECT_EQ(store.Get("{0f8fad5b-d9cb-469f-a165-70867728950e}")->source_title, "second");
  EXPECT_EQ(store.Get(""), std::nullopt);
  EXPECT_EQ(fs::status(root_ / "handoff-outcomes.json").permissions() & fs::perms::all, fs::perms::owner_read |
                                                                                             fs::perms::owner_write);
}

TEST_F(HandoffOutcomeStoreTest, KeepsTheNewest200) {
  auto store = Open();
  for (int i = 0; i <= 200; ++i) ASSERT_TRUE(store.Put("s" + std::to_string(i), Outcome("done")));
  const auto entries = FileEntries();
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries.front().session_id, "s1");
  EXPECT_EQ(entries.back().session_id, "s200");
  EXPECT_EQ(store.Get("s0"), std::nullopt);
}

TEST_F(HandoffOutcomeStoreTest, AfterARestartARunningTakeoverReadsAsInterrupted) {
  {
    auto store = Open();
    ASSERT_TRUE(store.Put("a", Outcome("running")));
    ASSERT_TRUE(store.Put("b", Outcome("done")));
  }
  // An entry without items, and one without an outcome, are dropped.
  std::ifstream in(root_ / "handoff-outcomes.json");
  std::string text(std::istreambuf_iterator<char>(in), {});
  text.insert(text.size() - 1,
              R"(,{"session_id":"c","updated_at":"2025-01-01T00:00:00+00:00","outcome":{"state":"done","items":null}},)"
              R"({"session_id":"d","updated_at":"2025-01-01T00:00:00+00:00","outcome":null})");
  std::ofstream(root_ / "handoff-outcomes.json") << text;
  auto store = Open();
  EXPECT_EQ(store.Get("a")->state, "interrupted");
  EXPECT_EQ(store.Get("a")->source_title, "t");
  EXPECT_EQ(store.Get("b")->state, "done");
  EXPECT_EQ(store.Get("c"), std::nullopt);
  EXPECT_EQ(store.Get("d"), std::nullopt);
}

TEST_F(HandoffOutcomeStoreTest, AnUnreadableFileIsMovedAside) {
  std::ofstream(root_ / "handoff-outcomes.json") << "[{";
  auto store = Open();
  EXPECT_EQ(store.Get("a"), std::nullopt);
  ASSERT_TRUE(store.Put("a", Outcome("done")));
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(root_)) {
    aside += entry.path().filename().string().starts_with("handoff-outcomes.json.corrupt-");
  }
  EXPECT_EQ(aside, 1);
  EXPECT_EQ(FileEntries().size(), 1u);
}

}  // namespace
}  // namespace drav
