// Which directory a vendor keeps its transcripts under, from real files and
// links in a scratch home.

#include "core/harness/vendor_tables/recording_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/harness_registry_fixture.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

// Checks how a transcript path is turned into the folder that holds a vendor's recordings, by
// creating small files and links in a scratch home and comparing the answer. One test covers
// vendors whose store is read out of the shape of the transcript path, the other a vendor whose
// store is a fixed folder under the home. Both build a registry over the scratch home and then ask
// it through RecordingStore::Of.
void TouchTranscript(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "{}\n";
}

using RecordingStoreTest = testing_support::ScratchDirTest;

TEST_F(RecordingStoreTest, ClaudeAndCodexStoresComeFromTheTranscriptPath) {
  // Resolved once because the scratch folder may itself lie behind a link. The transcripts below
  // are passed unresolved, so a match also shows that the store comes back in resolved form.
  const std::string root = fs::canonical(root_).string();
  struct Case {
    HarnessId vendor;
    std::optional<std::string> transcript;  // relative to the scratch root
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {HarnessId::kClaude, std::nullopt, std::nullopt},
      {HarnessId::kClaude, "claude/projects/-w-r/s.jsonl", "claude"},
      {HarnessId::kClaude, "claude/projects/s.jsonl", std::nullopt},  // one level too shallow
      {HarnessId::kClaude, "claude/projects/-w-r/s.json", std::nullopt},
      {HarnessId::kCodex, std::nullopt, std::nullopt},
      {HarnessId::kCodex, "codex/sessions/2025/01/31/rollout-x.jsonl", "codex"},
      {HarnessId::kCodex, "codex/sessions/2025/1/31/rollout-x.jsonl", std::nullopt},
      {HarnessId::kCodex, "codex/archive/2025/01/31/rollout-x.jsonl", std::nullopt},
      {HarnessId::kCodex, "codex/sessions/2025/01/31/other-x.jsonl", std::nullopt},
      {HarnessId::kPi, "pi/s.jsonl", std::nullopt},
      {HarnessId::kMuse, std::nullopt, std::nullopt},
  };
  const auto registry = testing_support::TestHarnessRegistry(
      std::make_shared<const BinaryProbe>(std::vector<std::string>{}), (root_ / "home").string());
  for (const Case& c : cases) {
    std::optional<std::string> transcript;
    if (c.transcript) {
      // The file is created for the rejected shapes too, so an empty answer comes from the path's
      // shape and not from a missing file.
      TouchTranscript(root_ / *c.transcript);
      transcript = (root_ / *c.transcript).string();
    }
    const std::optional<std::string> expected = c.expected ? std::optional(root + "/" + *c.expected) : std::nullopt;
    EXPECT_EQ(RecordingStore::Of(c.vendor, transcript, *registry), expected) << c.transcript.value_or("none");
  }
}

TEST_F(RecordingStoreTest, RootedStoresFollowLinksAndCompareExactly) {
  const std::string home = (root_ / "home").string();
  const auto registry = testing_support::TestHarnessRegistry(
      std::make_shared<const BinaryProbe>(std::vector<std::string>{}), home);
  // The folder does not exist yet and canonical would throw; weakly_canonical resolves the part
  // that does exist.
  const std::string cursor = fs::weakly_canonical(root_ / "home/.cursor").string();
  EXPECT_EQ(RecordingStore::Of(HarnessId::kCursor, std::nullopt, *registry), cursor);
  TouchTranscript(root_ / "home/.cursor/chats/a/s.jsonl");
  TouchTranscript(root_ / "outside/s.jsonl");
  EXPECT_EQ(RecordingStore::Of(HarnessId::kCursor, (root_ / "home/.cursor/chats/a/s.jsonl").string(), *registry),
            cursor);
  EXPECT_EQ(RecordingStore::Of(HarnessId::kCursor, (root_ / "outside/s.jsonl").string(), *registry), std::nullopt);
  // Reached through a link into the store, the transcript is in it.
  fs::create_directory_symlink(root_ / "home/.cursor/chats", root_ / "shortcut");
  EXPECT_EQ(RecordingStore::Of(HarnessId::kCursor, (root_ / "shortcut/a/s.jsonl").string(), *registry), cursor);
  // Letter case is not folded.
  TouchTranscript(root_ / "home/.CURSOR/chats/s.jsonl");
  // The differently cased folder really exists here, so the refusal rests on the comparison of
  // names.
  EXPECT_EQ(RecordingStore::Of(HarnessId::kCursor, (root_ / "home/.CURSOR/chats/s.jsonl").string(), *registry),
            std::nullopt);
  // Without a root there is no store, whether the root is absent or an empty string.
  EXPECT_EQ(RecordingStore::Rooted(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(RecordingStore::Rooted(std::string(), std::nullopt), std::nullopt);
  EXPECT_TRUE(RecordingStore::Digits("2025", 4));
  // The second character is the letter O, so the length fits but one character is no digit.
  EXPECT_FALSE(RecordingStore::Digits("2O25", 4));
}

}  // namespace
}  // namespace drav
