/*
 * Checks the two steps that decide which login a vendor's child process uses: resolving an account
 * to a directory, then setting the vendor's home variable for that directory. The first test runs
 * a table through Resolve for launches and ResolveForResume for resumes; the second runs
 * VendorHomeEnv::Apply over a copy of an inherited environment. Both work on real directories and
 * links under the scratch root, because the results depend on which directories exist and where
 * links lead.
 */
#include "core/accounts/account_resolution.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/harness/vendor_process.h"
#include "core/harness/vendor_tables/vendor_homes.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

class AccountResolutionTest : public testing_support::ScratchDirTest {
 protected:
  // Only these entries exist. "deleted", "nowhere" and "removed" are used below without being
  // created, and cases about a missing directory fail if one of them is added here.
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(root_ / "home" / ".codex");
    fs::create_directories(root_ / "work");
    fs::create_directories(root_ / "Work-Case");
    fs::create_symlink(root_ / "work", root_ / "work-link");
  }
  // Resolution returns physical paths, so links in the scratch root itself must be resolved or the
  // expected strings would not match. Only the root goes through canonical, which throws on a
  // missing path; the name is appended as it stands and may be a link or not exist.
  std::string Path(const std::string& name) const { return (fs::canonical(root_) / name).string(); }
  VendorAccount Account(std::string id, HarnessId vendor, std::string directory, std::string label = "") const {
    VendorAccount account;
    account.id = std::move(id);
    account.vendor = vendor;
    account.directory = std::move(directory);
    account.label = std::move(label);
    return account;
  }
  static AccountResolutionOutcome Accepted(std::string directory, std::optional<std::string> id, std::string label) {
    return {ResolvedAccount{std::move(directory), std::move(id), std::move(label)}, std::nullopt};
  }
  static AccountResolutionOutcome Refused(std::string text) { return {std::nullopt, std::move(text)}; }
  // Marks an accepted or a refused outcome alike: the unregistered id is reported beside the
  // result and does not decide it.
  static AccountResolutionOutcome Unregistered(AccountResolutionOutcome outcome, std::string id) {
    outcome.unregistered_account = std::move(id);
    return outcome;
  }
};

TEST_F(AccountResolutionTest, LaunchesAndResumesFindTheirDirectory) {
  const std::string default_codex = Path("home/.codex");
  AccountRegistry registry;
  // The entries are awkward on purpose: a trailing separator, a repeated id, an id of another
  // vendor, a directory that does not exist, and a link without a label.
  registry.accounts = {Account("work", HarnessId::kCodex, Path("work") + "/", "Work"),
                       Account("work", HarnessId::kCodex, Path("Work-Case"), "second of the id"),
                       Account("claude-only", HarnessId::kClaude, Path("work"), "claude"),
                       Account("gone", HarnessId::kCodex, Path("deleted"), "gone"),
                       Account("linked", HarnessId::kCodex, Path("work-link")),
                       Account("home", HarnessId::kCodex, default_codex, "Home")};
  // `recorded` has three states. Unset means a launch, a path means a resume there, and an empty
  // string means a resume with no directory on record.
  struct Case {
    const char* name;
    // Unset is not the same as a registry that lacks the id. Only a loaded registry can show that
    // an account was removed, so a resume without one is refused even though its recorded
    // directory exists.
    std::optional<AccountRegistry> registry;
    std::optional<std::string> id;
    // Set: a resume with this recorded directory.
    std::optional<std::string> recorded;
    std::string default_directory;
    AccountResolutionOutcome outcome;
  };
  // Directories are compared after links and trailing separators are resolved: a resume in
  // "work-link/" finds the entry "work/" and returns "work". An empty label becomes the last part
  // of the resolved path, so "linked" is labelled "work" and not "work-link". A missing directory
  // refuses a registered account, yet the unregistered default is accepted without existing. A
  // removed account's recorded directory may now belong to another entry; the result then carries
  // that entry's id, with "removed" kept as the unregistered one.
  const Case cases[] = {
      {"no id, unregistered default that does not exist", std::nullopt, std::nullopt, std::nullopt,
       Path("nowhere/.codex"), Accepted(Path("nowhere/.codex"), std::nullopt, ".codex")},
      {"no id, registered default", registry, std::nullopt, std::nullopt, default_codex,
       Accepted(default_codex, "home", "Home")},
      {"no id, the default spelled with another case is another directory", registry, std::nullopt, std::nullopt,
       Path("home/.CODEX"), Accepted(Path("home/.CODEX"), std::nullopt, ".CODEX")},
      {"the first entry of an id wins, made physical", registry, "work", std::nullopt, default_codex,
       Accepted(Path("work"), "work", "Work")},
      {"through a link, labelled by its directory", registry, "linked", std::nullopt, default_codex,
       Accepted(Path("work"), "linked", "work")},
      {"an id of the other vendor only", registry, "claude-only", std::nullopt, default_codex,
       Refused("account_unavailable: no Codex account claude-only")},
      {"ids are compared with case", registry, "WORK", std::nullopt, default_codex,
       Refused("account_unavailable: no Codex account WORK")},
      {"no registry", std::nullopt, "work", std::nullopt, default_codex,
       Refused("account_unavailable: no Codex account work")},
      {"a deleted directory, quoted as registered", registry, "gone", std::nullopt, default_codex,
       Refused("account_unavailable: " + Path("deleted") + " is missing")},
      {"resume in the recorded directory", registry, "work", Path("work-link") + "/", default_codex,
       Accepted(Path("work"), "work", "Work")},
      {"resume of a removed account stays in its recorded directory, on no account", registry, "removed", Path("home"),
       default_codex, Unregistered(Accepted(Path("home"), std::nullopt, "home"), "removed")},
      {"resume of a removed account in a directory registered to another", registry, "removed", Path("work"),
       default_codex, Unregistered(Accepted(Path("work"), "work", "Work"), "removed")},
      {"resume of a removed account in a deleted directory", registry, "removed", Path("deleted"), default_codex,
       Unregistered(Refused("account_unavailable: " + Path("deleted") + " is missing"), "removed")},
      {"resume of a removed account without a recorded directory is never the default login", registry, "removed", "",
       default_codex, Refused("account_unavailable: no Codex account removed")},
      {"resume with no registry cannot tell its account gone", std::nullopt, "work", Path("work"), default_codex,
       Refused("account_unavailable: no Codex account work")},
      {"resume in a deleted directory", registry, "work", Path("deleted"), default_codex,
       Refused("account_unavailable: " + Path("deleted") + " is missing")},
      {"resume without an id finds the registered directory", registry, std::nullopt, Path("home/.codex"),
       default_codex, Accepted(default_codex, "home", "Home")},
      {"resume without a recorded directory is a launch", registry, "work", "", default_codex,
       Accepted(Path("work"), "work", "Work")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Chosen by whether `recorded` is set, not by whether it is empty, so the cases with "" do go
    // through ResolveForResume.
    const AccountResolutionOutcome got =
        c.recorded ? AccountResolution::ResolveForResume(c.registry, HarnessId::kCodex, c.id, c.recorded,
                                                         c.default_directory)
                   : AccountResolution::Resolve(c.registry, HarnessId::kCodex, c.id, c.default_directory);
    EXPECT_EQ(got, c.outcome);
    EXPECT_EQ(got.Refused(), c.outcome.refusal.has_value());
  }
}

TEST_F(AccountResolutionTest, TheHomeVariablePointsAChildAtItsAccount) {
  const std::string home = Path("home");
  fs::create_directories(root_ / "home" / ".claude");
  // The link lies outside the home directory and leads to the default, so a path with quite
  // different text must still count as the default.
  fs::create_symlink(root_ / "home" / ".codex", root_ / "codex-link");
  struct Case {
    const char* name;
    std::string vendor;
    std::string directory;
    // The environment expected after the call, followed by the variable names the call reports as
    // removed.
    std::map<std::string, std::string> environment;
    std::vector<std::string> removed;
  };
  // Both variables start with the daemon's own values. A child given its vendor's default
  // directory must lose that variable, or it would use the daemon's directory, while the other
  // vendor's variable stays untouched.
  const std::map<std::string, std::string> inherited = {{"CODEX_HOME", "/daemon/own"},
                                                        {"CLAUDE_CONFIG_DIR", "/daemon/claude"}};
  // A directory other than the default is written exactly as given, trailing separator included;
  // links and separators are resolved only for the comparison with the default. A vendor without a
  // home variable here leaves the environment as it was and removes nothing.
  const Case cases[] = {
      {"claude default", "claude", home + "/.claude", {{"CODEX_HOME", "/daemon/own"}}, {"CLAUDE_CONFIG_DIR"}},
      {"codex default with a trailing separator", "codex", home + "/.codex/",
       {{"CLAUDE_CONFIG_DIR", "/daemon/claude"}}, {"CODEX_HOME"}},
      {"codex default through a link", "codex", Path("codex-link"), {{"CLAUDE_CONFIG_DIR", "/daemon/claude"}},
       {"CODEX_HOME"}},
      {"another directory, as given", "codex", Path("work") + "/",
       {{"CODEX_HOME", Path("work") + "/"}, {"CLAUDE_CONFIG_DIR", "/daemon/claude"}}, {}},
      {"the default with another case is another directory", "claude", home + "/.Claude",
       {{"CODEX_HOME", "/daemon/own"}, {"CLAUDE_CONFIG_DIR", home + "/.Claude"}}, {}},
      {"a vendor without accounts", "cursor", home + "/.cursor", inherited, {}},
      {"an unknown vendor", "nobody", home, inherited, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, since Apply edits the map in place. The comparison of the map
    // has to come after the call.
    std::map<std::string, std::string> environment = inherited;
    EXPECT_EQ(VendorHomeEnv::Apply(environment, c.vendor, c.directory, home), c.removed);
    EXPECT_EQ(environment, c.environment);
  }
  EXPECT_TRUE(AccountDirectory::Same(Path("work"), Path("work-link") + "/"));
  EXPECT_FALSE(AccountDirectory::Same(Path("work"), Path("WORK")));
}

}  // namespace
}  // namespace drav
