/*
 * Checks that a Codex session's title is read from the index in the home that holds its
 * transcript, and that other sources get no store. The stores object needs no setup here; For
 * works from the source alone and returns a null pointer when nothing fits.
 */
#include "recording/housekeeping/vendor_title_stores.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

class VendorTitleStoresTest : public testing_support::ScratchDirTest {};

TEST_F(VendorTitleStoresTest, CodexSessionsReadTheIndexOfTheirOwnHome) {
  // The same id as in the index and the file name, only without dashes; a plain text comparison
  // would not match them.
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

  const VendorTitleStores stores;
  RecordedSource source{.session_id = session, .transcript_path = rollout.string(), .vendor = "codex"};
  const std::shared_ptr<const IHarnessTitleStore> store = stores.For(source);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->RecordsChangeTime());
  ASSERT_TRUE(store->Read());
  EXPECT_EQ(store->Read()->title, "Fix the build");

  // One field is changed per copy: another vendor, a subagent, or a path with no folders to find a
  // home in. Each is enough for a null result.
  RecordedSource claude = source;
  claude.vendor = "claude";
  EXPECT_FALSE(stores.For(claude));
  RecordedSource subagent = source;
  subagent.subagent_id = "sub";
  EXPECT_FALSE(stores.For(subagent));
  RecordedSource loose = source;
  loose.transcript_path = "rollout.jsonl";
  EXPECT_FALSE(stores.For(loose));
}

}  // namespace
}  // namespace drav
