// Which registered account a session file belongs to: only an account whose
// vendor's layout keeps its session files in a directory that holds the
// file, as written or through a symbolic link.

#include "core/accounts/account_paths.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

class AccountPathsTest : public testing_support::ScratchDirTest {};

TEST_F(AccountPathsTest, ASessionFileBelongsToTheAccountThatKeepsItsSessions) {
  // Every account gets a sessions directory, so the null results for claude and cursor below
  // cannot come from a missing one.
  for (const char* name : {"claude", "cursor", "codex", "codex-2"}) fs::create_directories(root_ / name / "sessions");
  // The registry names only the real directory. The path through codex-link therefore matches only
  // if the link is resolved, not by comparing text.
  fs::create_symlink(root_ / "codex", root_ / "codex-link");
  const AccountRegistry registry{
      .revision = 1,
      .accounts = {
          VendorAccount{.id = "claude", .vendor = HarnessId::kClaude, .directory = (root_ / "claude").string()},
          VendorAccount{.id = "cursor", .vendor = HarnessId::kCursor, .directory = (root_ / "cursor").string()},
          VendorAccount{.id = "codex", .vendor = HarnessId::kCodex, .directory = (root_ / "codex").string()},
          VendorAccount{.id = "codex-2", .vendor = HarnessId::kCodex, .directory = (root_ / "codex-2").string()}}};
  const std::string home = (root_ / "person").string();
  struct Case {
    std::string file;
    const char* account;  // null: none
  };
  // None of these files is created, nor the 2026/01/02 directories, so a match cannot depend on
  // the file existing. The codex and codex-2 pair guards against a plain prefix test, which would
  // put codex-2's file under codex. rollout-4 lies in the account's directory but outside its
  // sessions, so it belongs to nobody.
  const Case cases[] = {
      {(root_ / "codex" / "sessions" / "2026" / "01" / "02" / "rollout-1.jsonl").string(), "codex"},
      {(root_ / "codex-2" / "sessions" / "rollout-2.jsonl").string(), "codex-2"},
      {(root_ / "codex-link" / "sessions" / "rollout-3.jsonl").string(), "codex"},
      {(root_ / "codex" / "rollout-4.jsonl").string(), nullptr},
      {(root_ / "claude" / "sessions" / "rollout-5.jsonl").string(), nullptr},
      {(root_ / "cursor" / "sessions" / "rollout-6.jsonl").string(), nullptr},
      {"", nullptr},
      {"   ", nullptr},
  };
  for (const Case& c : cases) {
    const VendorAccount* found = AccountPaths::AccountForSessionFile(c.file, registry, home);
    if (c.account == nullptr) {
      EXPECT_EQ(found, nullptr) << c.file;
    } else {
      // Must be an ASSERT: the next line dereferences the pointer.
      ASSERT_NE(found, nullptr) << c.file;
      EXPECT_EQ(found->id, c.account) << c.file;
    }
  }
}

}  // namespace
}  // namespace drav
