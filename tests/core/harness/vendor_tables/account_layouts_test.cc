// The table of account layouts: each harness's row, a directory read only by
// the layout of its account's vendor, where each layout keeps the files
// that change its wiring and its session files, and which vendor's accounts
// keep a model catalog of their own.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/harness/account_layout.h"
#include "core/harness/claude/claude_account_layout.h"
#include "core/harness/codex/codex_account_layout.h"
#include "core/harness/codex/codex_hook_trust.h"
#include "core/harness/codex/codex_paths.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

class AccountLayoutsTest : public testing_support::ScratchDirTest {};

TEST(AccountLayoutsTableTest, OnlyClaudeCodeAndCodexAccountsHaveALayout) {
  for (const HarnessNameRow& names : kHarnessNameRows) {
    SCOPED_TRACE(std::string(names.vendor_id));
    const IAccountLayout& layout = AccountLayouts::For(names.id);
    if (names.id == HarnessId::kClaude) {
      EXPECT_EQ(&layout, &kClaudeAccountLayout);
    } else if (names.id == HarnessId::kCodex) {
      EXPECT_EQ(&layout, &kCodexAccountLayout);
    } else {
      EXPECT_NE(dynamic_cast<const NoAccountLayout*>(&layout), nullptr);
    }
  }
}

TEST(AccountLayoutsTableTest, OnlyCodexAccountsKeepAModelCatalog) {
  EXPECT_EQ(AccountLayouts::ModelCatalogVendor(), HarnessId::kCodex);
  struct Case {
    std::string_view vendor_id;
    bool keeps;
  };
  for (const Case& c : {Case{"codex", true}, Case{"claude", false}, Case{"cursor", false}, Case{"muse", false},
                        Case{"Codex", false}, Case{"", false}, Case{"codex-app", false}}) {
    EXPECT_EQ(AccountLayouts::KeepModelCatalogs(c.vendor_id), c.keeps) << c.vendor_id;
  }
}

// One directory holding both vendors' wired files: each account reads only
// its own vendor's, and an account of a vendor without a layout is not
// wired whatever the directory holds.
TEST_F(AccountLayoutsTest, ADirectoryIsReadByTheLayoutOfItsAccountsVendor) {
  const fs::path directory = root_ / "shared-home";
  fs::create_directories(directory);
  std::ofstream(directory / "hooks.json")
      << R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"drav hook --codex"}]}]}})";
  std::ofstream(directory / "settings.json") << "{not json";
  const std::string home = (root_ / "person").string();
  const std::string dir = directory.string();

  struct Case {
    HarnessId vendor;
    RecordingState state;
    std::vector<std::string> wiring_files;
    std::optional<std::string> sessions;
  };
  const Case cases[] = {
      {HarnessId::kClaude, RecordingState::kBroken, {}, std::nullopt},
      {HarnessId::kCodex, RecordingState::kInstalled, {dir + "/hooks.json", dir + "/config.toml"}, dir + "/sessions"},
      {HarnessId::kCursor, RecordingState::kNotWired, {}, std::nullopt},
      {HarnessId::kMuse, RecordingState::kNotWired, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(HarnessNames::VendorId(c.vendor)));
    const VendorAccount account{.id = "a", .vendor = c.vendor, .directory = dir};
    const IAccountLayout& layout = AccountLayouts::For(c.vendor);
    EXPECT_EQ(layout.State(account, home), c.state);
    EXPECT_EQ(layout.WiringFiles(account, home), c.wiring_files);
    EXPECT_EQ(layout.SessionsDirectory(account, home), c.sessions);
  }
}

// A Codex account records only while the trust it last observed is
// "trusted" under the fingerprint of its configuration as it now stands.
TEST_F(AccountLayoutsTest, CodexAccountRecordsOnlyUnderTheTrustedFingerprint) {
  const fs::path directory = root_ / "codex-home";
  fs::create_directories(directory);
  std::ofstream(directory / "hooks.json")
      << R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"drav hook --codex"}]}]}})";
  const std::string home = (root_ / "person").string();
  VendorAccount account{.id = "a", .vendor = HarnessId::kCodex, .directory = directory.string()};
  const IAccountLayout& layout = AccountLayouts::For(HarnessId::kCodex);
  EXPECT_EQ(layout.State(account, home), RecordingState::kInstalled);
  account.hook_trust = "trusted";
  account.hook_trust_fingerprint = "not the fingerprint";
  EXPECT_EQ(layout.State(account, home), RecordingState::kInstalled);
  account.hook_trust_fingerprint = CodexTrustFingerprint::Of(CodexPaths(home, account.directory));
  ASSERT_TRUE(account.hook_trust_fingerprint);
  EXPECT_EQ(layout.State(account, home), RecordingState::kRecording);
  account.hook_trust = "untrusted";
  EXPECT_EQ(layout.State(account, home), RecordingState::kInstalled);
  account.hook_trust = "trusted";
  // An edit of the configuration leaves the observed trust behind.
  std::ofstream(directory / "config.toml") << "model = \"o3\"\n";
  EXPECT_EQ(layout.State(account, home), RecordingState::kInstalled);
  std::ofstream(directory / "hooks.json", std::ios::trunc) << "\xEF\xBB\xBF{}";
  EXPECT_EQ(layout.State(account, home), RecordingState::kBroken);
}

}  // namespace
}  // namespace drav
