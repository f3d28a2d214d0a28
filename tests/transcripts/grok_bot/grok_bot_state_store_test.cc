#include "transcripts/grok_bot/grok_bot_state_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

// The time a file set aside is stamped with.
const std::chrono::system_clock::time_point kStoreNow{std::chrono::seconds(1797638400)};

class GrokBotStateStoreTest : public testing_support::ScratchDirTest {
 protected:
  ConfigRoot Root() const { return ConfigRoot((root_ / "config").string()); }
  static GrokBotStateStore::States Sample() {
    GrokBotStateStore::States states;
    states["chat-b"] = GrokBotBotState{3, std::nullopt};
    states["chat-a"] = GrokBotBotState{
        7, GrokBotOpenSession{"0123456789abcdef0123456789abcdef", "e8", 1797638400000, 8, 1797639000000}};
    return states;
  }
};

TEST_F(GrokBotStateStoreTest, OneDirectoryPerServerAndProfile) {
  const ConfigRoot root = Root();
  const std::string a = GrokBotStateStore::For(root, "https://drav.example", "default").path();
  EXPECT_EQ(GrokBotStateStore::For(root, "https://drav.example//", "default").path(), a);
  EXPECT_NE(GrokBotStateStore::For(root, "https://drav.example", "work").path(), a);
  EXPECT_NE(GrokBotStateStore::For(root, "https://other.example", "default").path(), a);
  const fs::path path(a);
  EXPECT_EQ(path.filename(), "state.json");
  EXPECT_EQ(path.parent_path().filename().string().size(), 16u);
  EXPECT_EQ(path.parent_path().parent_path(), root_ / "config" / "grok-bot");
  EXPECT_FALSE(fs::exists(path.parent_path()));  // For creates nothing
}

TEST_F(GrokBotStateStoreTest, StatesRoundTripAndTheFileIsOwnerOnly) {
  const GrokBotStateStore store = GrokBotStateStore::For(Root(), "https://drav.example", "default");
  auto empty = store.Load(kStoreNow);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->states.empty());
  ASSERT_TRUE(store.Save(Sample()));
  auto loaded = store.Load(kStoreNow);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->states, Sample());
  EXPECT_FALSE(loaded->set_aside);
  std::ifstream in(store.path());
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"({"bots":{"chat-a":{"lastSeq":7,"open":{"sessionId":"0123456789abcdef0123456789abcdef",)"
                  R"("firstEntryId":"e8","startedAtMs":1797638400000,"firstSeq":8,"lastEntryMs":1797639000000}},)"
                  R"("chat-b":{"lastSeq":3}}})");
  struct stat info {};
  ASSERT_EQ(::stat(fs::path(store.path()).parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(store.path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(GrokBotStateStoreTest, PartlyWrongStatesLoadWhatTheyCan) {
  const auto states = GrokBotStateStore::Parse(
      R"({"bots":{"a":{"lastSeq":2,"open":{"sessionId":"s","firstEntryId":"e","startedAtMs":1,"lastEntryMs":2}},)"
      R"("b":{"open":{}},"c":7,"d":{"lastSeq":"x"},"e":{"lastSeq":4}}})");
  ASSERT_TRUE(states);
  EXPECT_EQ(*states, (GrokBotStateStore::States{{"a", {2, std::nullopt}}, {"e", {4, std::nullopt}}}));
  EXPECT_TRUE(GrokBotStateStore::Parse(R"({"other":1})")->empty());
  EXPECT_FALSE(GrokBotStateStore::Parse("{\"bots\":"));
}

TEST_F(GrokBotStateStoreTest, AFileThatDoesNotParseIsSetAsideAndTheRunStartsEmpty) {
  const GrokBotStateStore store = GrokBotStateStore::For(Root(), "https://drav.example", "default");
  const std::string text = GrokBotStateStore::Text(Sample());
  // Every prefix of a good file: states or a clean set-aside, never a crash.
  for (size_t length = 0; length <= text.size(); ++length) {
    fs::create_directories(fs::path(store.path()).parent_path());
    std::ofstream(store.path(), std::ios::trunc) << text.substr(0, length);
    auto loaded = store.Load(kStoreNow);
    ASSERT_TRUE(loaded) << length;
    if (length == text.size()) {
      EXPECT_EQ(loaded->states, Sample());
      continue;
    }
    EXPECT_TRUE(loaded->states.empty()) << length;
    ASSERT_TRUE(loaded->set_aside) << length;
    EXPECT_TRUE(fs::exists(*loaded->set_aside));
    EXPECT_FALSE(fs::exists(store.path())) << length;
    fs::remove(*loaded->set_aside);
  }
}

}  // namespace
}  // namespace drav
