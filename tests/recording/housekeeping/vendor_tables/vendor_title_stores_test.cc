/*
 * Checks how a recorded session is matched to the place where its vendor keeps chat titles, using
 * files laid out in a scratch directory. For picks a store from the vendor and the transcript
 * path, or gives none when these do not lead to one; Read then looks at the files each time it is
 * called. Codex titles come from an index in the home above the transcript, Cursor titles from a
 * meta.json below the chats folder passed to the constructor. The tests rely on that split: a
 * store can be obtained first and its files created or changed afterwards.
 */
#include "recording/housekeeping/vendor_tables/vendor_title_stores.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

class VendorTitleStoresTest : public testing_support::ScratchDirTest {};

TEST_F(VendorTitleStoresTest, CodexSessionsReadTheIndexOfTheirOwnHome) {
  // The session id has no dashes, while the index and the file name carry the dashed form of the
  // same id, so the lookup has to treat the two as equal.
  const std::string session = "0199a1b2c3d47e5f8a9b0c1d2e3f4a5b";
  const fs::path home = root_ / "accounts" / "work";
  const fs::path rollout =
      home / "sessions" / "2026" / "12" / "19" / "rollout-2026-12-19T10-00-00-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl";
  fs::create_directories(rollout.parent_path());
  std::ofstream(rollout) << "{}\n";
  std::ofstream(home / "session_index.jsonl")
      << R"({"id":"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","thread_name":"Fix the build","updated_at":"x"})" "\n";
  // Another home's index is not read.
  std::ofstream(root_ / "session_index.jsonl")
      << R"({"id":"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","thread_name":"Wrong home","updated_at":"x"})" "\n";

  const VendorTitleStores stores((root_ / "chats").string());
  RecordedSource source{.session_id = session, .transcript_path = rollout.string(), .vendor = "codex"};
  const std::optional<Shared<const IHarnessTitleStore>> found = stores.For(source);
  ASSERT_TRUE(found);
  const Shared<const IHarnessTitleStore> store = *found;
  EXPECT_TRUE(store->RecordsChangeTime());
  ASSERT_TRUE(store->Read());
  EXPECT_EQ(store->Read()->title, "Fix the build");

  // Each copy differs from the working source in a single field, so that field alone explains why
  // no store is found.
  RecordedSource claude = source;
  claude.vendor = "claude";
  EXPECT_FALSE(stores.For(claude));
  RecordedSource subagent = source;
  subagent.subagent_id = "sub";
  EXPECT_FALSE(stores.For(subagent));
  RecordedSource loose = source;
  // A bare file name has no folders above it from which a home could be derived.
  loose.transcript_path = "rollout.jsonl";
  EXPECT_FALSE(stores.For(loose));
}

TEST_F(VendorTitleStoresTest, CursorChatsReadTheFirstWorkspaceThatHoldsTheChat) {
  const fs::path chats = root_ / "home" / ".cursor" / "chats";
  const VendorTitleStores stores(chats.string());
  // The chat is identified by the transcript's file name without its extension, chat-7, and not by
  // the session id s1.
  const RecordedSource source{.session_id = "s1",
                              .transcript_path = (root_ / "agent-transcripts" / "chat-7.jsonl").string(),
                              .vendor = "cursor"};
  const std::optional<Shared<const IHarnessTitleStore>> found = stores.For(source);
  ASSERT_TRUE(found);
  const Shared<const IHarnessTitleStore> store = *found;
  EXPECT_FALSE(store->RecordsChangeTime());
  // The store exists although its folder does not; a missing folder means no title yet and is not
  // an error.
  EXPECT_FALSE(store->Read()) << "no chats folder";
  fs::create_directories(chats / "ws-empty");
  EXPECT_FALSE(store->Read()) << "the chat in no workspace";

  struct Case {
    std::string meta;
    std::optional<std::string> title;
  };
  // Blanks around a title are trimmed. The text "New Agent", a blank title, a title that is not a
  // string and a file that does not parse all count as no title.
  const std::vector<Case> cases = {
      {R"({"title":"  Fix the login  "})", "Fix the login"},
      {R"({"title":"New Agent"})", std::nullopt},
      {R"({"title":"   "})", std::nullopt},
      {R"({"title":5})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meta);
    fs::remove_all(chats);
    fs::create_directories(chats / "ws-a" / "chat-7");
    // A second workspace with a different chat: its title must not be returned, even when chat-7
    // has none.
    fs::create_directories(chats / "ws-b" / "chat-8");
    std::ofstream(chats / "ws-a" / "chat-7" / "meta.json") << c.meta;
    std::ofstream(chats / "ws-b" / "chat-8" / "meta.json") << R"({"title":"Another chat"})";
    const std::optional<StoreTitle> read = store->Read();
    ASSERT_EQ(read.has_value(), c.title.has_value());
    if (!read) continue;
    EXPECT_EQ(read->title, *c.title);
    EXPECT_EQ(read->kind, HarnessTitleKind::kRename);
  }

  // Two workspaces hold the chat: the first listed decides, even with no title.
  fs::remove_all(chats);
  fs::create_directories(chats / "ws-a" / "chat-7");
  fs::create_directories(chats / "ws-b" / "chat-7");
  // The order of a directory listing is unspecified, so the test asks which workspace comes first
  // instead of assuming ws-a. The files written below go inside the chat folders and leave the
  // entries of chats itself unchanged.
  const fs::path first = fs::directory_iterator(chats)->path();
  for (const char* workspace : {"ws-a", "ws-b"}) {
    std::ofstream(chats / workspace / "chat-7" / "meta.json")
        << (chats / workspace == first ? R"({"title":"New Agent"})" : R"({"title":"Named later"})");
  }
  EXPECT_FALSE(store->Read());
}

}  // namespace
}  // namespace drav
