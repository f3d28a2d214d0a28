/*
 * Runs the consent store against real files in a scratch directory and checks both the policy in
 * force and the bytes on disk. A typical test plants a consent.json, opens a store on it, makes a
 * change, then parses the file or opens another store to see what persisted. A missing file gives
 * the allow default, while an unreadable one gives a policy that prompts for every launch and is
 * moved aside by the next write. Quarantine names depend on the time, so the stores here share a
 * manual clock.
 */
#include "daemon/permissions/launch_consent_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

using Outcome = LaunchConsentStore::SeedOutcome;

// Builds a rule whose requester and repo are unset. Leaving kind unset differs from passing an
// empty string, which TryReplace refuses.
LaunchConsentRule ConsentStoreRule(std::string action, std::optional<std::string> kind = std::nullopt,
                                   std::optional<std::string> vendor = std::nullopt) {
  return {std::move(action), std::nullopt, std::move(kind), std::nullopt, std::move(vendor)};
}

class LaunchConsentStoreTest : public testing_support::ScratchDirTest {
 protected:
  // Two levels below the scratch root, and not created by the fixture: a test that opens a store
  // without planting a file relies on the store to make the directories.
  std::string StateDir() const { return (root_ / "state" / "box").string(); }
  std::string FilePath() const { return StateDir() + "/consent.json"; }

  void WriteConsentFile(const std::string& text) {
    std::filesystem::create_directories(StateDir());
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // a store opens it. Earlier content is truncated.
    std::ofstream(FilePath()) << text;
  }
  // A file that cannot be opened reads as an empty string, so a test that must tell absent from
  // empty uses StateFiles.
  std::string ReadConsentFile() const {
    std::ifstream in(FilePath());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Sorted because directory order is unspecified. consent.json is a prefix of its quarantine name
  // and therefore comes first. The iterator throws if the directory does not exist.
  std::vector<std::string> StateFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(StateDir())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Each call loads the file anew, so a second Open shows what was persisted and not what an
  // earlier store holds in memory.
  LaunchConsentStore Open() {
    return LaunchConsentStore(StateDir(), Logger("drav.Permissions.ConsentStore"), SystemAtomicWriteCalls(), clock_);
  }

  // No test here moves the clock, so a quarantine name computed after a write equals the one the
  // store used.
  testing_support::ManualClock clock_;
};

TEST_F(LaunchConsentStoreTest, WithoutAFileTheUpgradeSafePolicyHoldsAndNothingIsWritten) {
  LaunchConsentStore store = Open();
  EXPECT_EQ(store.Current(), LaunchConsentPolicy::UpgradeSafe());
  EXPECT_EQ(store.Current().prompt_timeout_seconds, 45);
  EXPECT_FALSE(store.SteeringOn());
  EXPECT_TRUE(StateFiles().empty());
  struct stat facts {};
  // Opening creates the directory even though it writes no policy. The mask drops the file type
  // bits and leaves the permissions, which admit the owner alone.
  ASSERT_EQ(::stat(StateDir().c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 0777, 0700u);
}

TEST_F(LaunchConsentStoreTest, FilesLoadAsTheirPolicy) {
  struct Case {
    const char* label;
    std::string text;
    LaunchConsentPolicy expected;
    bool steering = false;
  };
  // A file that is there but cannot be read prompts for every launch.
  const LaunchConsentPolicy closed = LaunchConsentStore::FailClosed();
  // Timeouts are clamped to 5 through 300 (2 becomes 5, 900 becomes 300) and an absent one becomes
  // 45. Loading is laxer than TryReplace about an unknown kind, which it keeps. A repeated key is
  // damage in the document or in a rule, yet tolerated inside steering, where any value other than
  // the string "on" in these cases leaves the switch off.
  const Case cases[] = {
      {"deny, clamped up", R"({"default":"deny","prompt_timeout_seconds":2,"rules":[]})",
       {LaunchConsentDefault::kDeny, 5, {}}},
      {"prompt, clamped down", R"({"default":"prompt","prompt_timeout_seconds":900})",
       {LaunchConsentDefault::kPrompt, 300, {}}},
      {"a rule of an unknown kind is kept and matches no launch",
       R"({"default":"deny","rules":[{"action":"deny","kind":"nonsense","vendor":"codex"}]})",
       {LaunchConsentDefault::kDeny, 45, {ConsentStoreRule("deny", "nonsense", "codex")}}},
      // Words the document may not say are damage, never the allow they used to read as.
      {"unknown default", R"({"default":"maybe"})", closed},
      {"default in capitals", R"({"default":"DENY"})", closed},
      {"default with a blank", R"({"default":"deny "})", closed},
      {"no default", R"({"rules":[]})", closed},
      {"empty object", "{}", closed},
      {"null default", R"({"default":null})", closed},
      {"a rule that asks", R"({"default":"deny","rules":[{"action":"ask"}]})", closed},
      {"a rule in capitals", R"({"default":"prompt","rules":[{"action":"DENY"}]})", closed},
      {"a rule without an action", R"({"default":"prompt","rules":[{"vendor":"codex"}]})", closed},
      {"a default given twice", R"({"default":"deny","default":"allow"})", closed},
      {"a rule's action given twice", R"({"default":"prompt","rules":[{"action":"deny","action":"allow"}]})", closed},
      {"steering holds what it likes", R"({"default":"deny","steering":{"a":1,"a":2}})", {LaunchConsentDefault::kDeny, 45, {}}},
      {"steering not a string", R"({"default":"deny","steering":{"on":[1,2]}})", {LaunchConsentDefault::kDeny, 45, {}}},
      {"steering on", R"({"default":"deny","steering":"on","other":1})", {LaunchConsentDefault::kDeny, 45, {}}, true},
      {"timeout a string", R"({"default":"deny","prompt_timeout_seconds":"45"})", closed},
      {"null rule", R"({"default":"deny","rules":[null]})", closed},
      {"null document", "null", closed},
      {"trailing comma", R"({"default":"deny",})", closed},
      {"camelCase names", R"({"Default":"deny"})", closed},
  };
  for (const Case& c : cases) {
    WriteConsentFile(c.text);
    LaunchConsentStore store = Open();
    EXPECT_EQ(store.Current(), c.expected) << c.label;
    EXPECT_EQ(store.SteeringOn(), c.steering) << c.label;
    // Loading does not rewrite the file, even when the timeout in force was clamped or the
    // document was rejected.
    EXPECT_EQ(ReadConsentFile(), c.text) << c.label;
  }
}

// A link whose target is gone stands where the file would: not "no file".
TEST_F(LaunchConsentStoreTest, ADanglingLinkFailsClosed) {
  std::filesystem::create_directories(StateDir());
  // The target is never created. An existence check that follows links would report no file here,
  // and the store would fall back to the allow default.
  std::filesystem::create_symlink(std::filesystem::path(StateDir()) / "gone.json", FilePath());
  LaunchConsentStore store = Open();
  EXPECT_EQ(store.Current(), LaunchConsentStore::FailClosed());
}

TEST_F(LaunchConsentStoreTest, CorruptFileFailsClosedAndIsLeftInPlace) {
  WriteConsentFile("{not json");
  // The capture has to start before Open, because the message is logged while the store loads.
  testing_support::CapturedLog log;
  LaunchConsentStore store = Open();
  EXPECT_EQ(store.Current(), (LaunchConsentPolicy{LaunchConsentDefault::kPrompt, 45, {}}));
  EXPECT_TRUE(log.Contains("Corrupt consent policy at " + FilePath() +
                           "; prompting for every launch until it is replaced"));
  // Opening alone does not quarantine; the bytes stay under their own name until something is
  // written.
  EXPECT_EQ(StateFiles(), std::vector<std::string>{"consent.json"});
}

// The quarantine name: the path, ".quarantined-" and the 18-digit count of
// 100 ns ticks since 0001-01-01 UTC on the store's clock.
std::string QuarantineName(std::chrono::system_clock::time_point now) {
  // Nanoseconds divided by 100 give ticks since 1970, and the constant is the tick count from year
  // 1 to 1970. One second after the Unix epoch is 10,000,000 ticks, which gives the suffix
  // 621355968010000000.
  const int64_t since_unix_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() / 100;
  return "consent.json.quarantined-" + std::to_string(621'355'968'000'000'000 + since_unix_epoch);
}

// Neither a replacement nor a steering change writes over bytes that could
// not be read, and toggling steering keeps a damaged policy closed.
TEST_F(LaunchConsentStoreTest, WritesOverADamagedFileSetItAsideFirst) {
  const std::string damaged = R"({"default":)";
  WriteConsentFile(damaged);
  {
    LaunchConsentStore store = Open();
    ASSERT_TRUE(store.TryReplace({LaunchConsentDefault::kDeny, 30, {}}));
    EXPECT_EQ(StateFiles(), (std::vector<std::string>{"consent.json", QuarantineName(clock_.UtcNow())}));
    std::ifstream aside(StateDir() + "/" + QuarantineName(clock_.UtcNow()));
    // The file set aside holds the original bytes unchanged, so nothing of the damaged policy is
    // lost.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), damaged);
    // TryReplace marks the default as the operator's, the mark that makes BootSeed leave an allow
    // alone.
    EXPECT_EQ(LaunchConsentStore::Parse(ReadConsentFile())->default_source, "operator");
    EXPECT_EQ(store.Current(), (LaunchConsentPolicy{LaunchConsentDefault::kDeny, 30, {}}));
  }
  // The clock stands still, so the second half would produce the same quarantine name; clearing
  // the directory keeps the two apart.
  std::filesystem::remove_all(StateDir());
  WriteConsentFile(damaged);
  LaunchConsentStore store = Open();
  // Only the switch changes here, but the whole document is rewritten. The new file is valid and
  // spells out the prompt policy, so later stores load it as a normal file and do not fall back to
  // allow.
  ASSERT_TRUE(store.TrySetSteering(true));
  EXPECT_EQ(StateFiles(), (std::vector<std::string>{"consent.json", QuarantineName(clock_.UtcNow())}));
  EXPECT_EQ(store.Current(), LaunchConsentStore::FailClosed());
  EXPECT_EQ(Open().Current(), LaunchConsentStore::FailClosed());
  EXPECT_TRUE(Open().SteeringOn());
}

TEST_F(LaunchConsentStoreTest, ReplacementIsWrittenWholeAndKeepsTheSteeringSwitch) {
  WriteConsentFile(R"({"default":"allow","steering":"on"})");
  LaunchConsentStore store = Open();
  const LaunchConsentPolicy policy{
      LaunchConsentDefault::kPrompt,
      1000,
      {{"allow", "alice", "review", "/src/*", std::nullopt}, ConsentStoreRule("deny", std::nullopt, "co+dex")}};
  ASSERT_TRUE(store.TryReplace(policy));
  LaunchConsentPolicy stored = policy;
  // The clamp from 1000 to 300 applies to the policy in memory as well as to the file, so the two
  // cannot disagree.
  stored.prompt_timeout_seconds = 300;
  EXPECT_EQ(store.Current(), stored);
  EXPECT_TRUE(store.SteeringOn());
  // The exact text is fixed: field order, two-space indent, unset fields written as null, the plus
  // sign escaped, and no newline at the end. The steering value comes from the previous file,
  // since the policy passed in has no such field.
  EXPECT_EQ(ReadConsentFile(), R"({
  "default": "prompt",
  "prompt_timeout_seconds": 300,
  "rules": [
    {
      "action": "allow",
      "requester": "alice",
      "kind": "review",
      "repo": "/src/*",
      "vendor": null
    },
    {
      "action": "deny",
      "requester": null,
      "kind": null,
      "repo": null,
      "vendor": "co\u002Bdex"
    }
  ],
  "default_source": "operator",
  "steering": "on"
})");
  struct stat facts {};
  ASSERT_EQ(::stat(FilePath().c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 0777, 0600u);
  // A leftover temporary file from the write would show up here as a second name.
  EXPECT_EQ(StateFiles(), std::vector<std::string>{"consent.json"});
  // What is written reads back as what is in force.
  EXPECT_EQ(Open().Current(), stored);
}

// Every prefix of a file the store wrote (a write cut short) reads as the
// whole policy or fails closed, never as a more permissive policy, and is
// left in place; the next write sets those bytes aside and writes whole.
TEST_F(LaunchConsentStoreTest, EveryTruncationFailsClosedAndTheNextWriteSetsItAside) {
  const LaunchConsentPolicy policy{LaunchConsentDefault::kDeny, 60, {ConsentStoreRule("deny", "review", "codex")}};
  {
    LaunchConsentStore store = Open();
    ASSERT_TRUE(store.TryReplace(policy));
    // Steering is turned on so that the tail of the file carries a value too; a shortened file
    // that still parsed without it would be caught below.
    ASSERT_TRUE(store.TrySetSteering(true));
  }
  const std::string whole = ReadConsentFile();
  // Both ends are included: length 0 is an empty file, which must fail closed and not count as
  // absent, and the full length is the one intact document.
  for (size_t length = 0; length <= whole.size(); ++length) {
    // Each round would quarantine under the same name, so the directory is emptied first.
    std::filesystem::remove_all(StateDir());
    const std::string prefix = whole.substr(0, length);
    WriteConsentFile(prefix);
    LaunchConsentStore store = Open();
    // Parse decides which expectation applies. The document ends with its closing brace, so a
    // shorter prefix is not complete JSON and takes the path below.
    if (LaunchConsentStore::Parse(prefix)) {
      ASSERT_EQ(store.Current(), policy) << prefix;
      ASSERT_TRUE(store.SteeringOn()) << prefix;
      continue;
    }
    ASSERT_EQ(store.Current(), LaunchConsentStore::FailClosed()) << prefix;
    ASSERT_EQ(ReadConsentFile(), prefix);
    ASSERT_TRUE(store.TryReplace(policy)) << prefix;
    ASSERT_EQ(StateFiles(), (std::vector<std::string>{"consent.json", QuarantineName(clock_.UtcNow())})) << prefix;
    ASSERT_EQ(Open().Current(), policy) << prefix;
  }
}

TEST_F(LaunchConsentStoreTest, RefusedRulesWriteNothing) {
  LaunchConsentStore store = Open();
  struct Case {
    std::vector<LaunchConsentRule> rules;
    std::string error;
  };
  // One bad rule refuses the whole list, as in the first case, where a valid allow precedes the
  // ask. Words are matched by exact case, so "Deny" is refused.
  const Case cases[] = {
      {{ConsentStoreRule("allow"), ConsentStoreRule("ask")}, "invalid rule action 'ask' (allow|deny)"},
      {{ConsentStoreRule("")}, "invalid rule action '' (allow|deny)"},
      {{ConsentStoreRule("Deny")}, "invalid rule action 'Deny' (allow|deny)"},
      {{ConsentStoreRule("deny", "")}, "invalid rule kind '' (agent|review|review-flow)"},
      // The action is looked at before the kind.
      {{ConsentStoreRule("ask", "bogus")}, "invalid rule action 'ask' (allow|deny)"},
  };
  for (const Case& c : cases) {
    auto replaced = store.TryReplace({LaunchConsentDefault::kDeny, 30, c.rules});
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message, c.error);
  }
  // The rules are checked before anything is stored, so a refusal leaves both the policy in force
  // and the empty directory as they were.
  EXPECT_EQ(store.Current(), LaunchConsentPolicy::UpgradeSafe());
  EXPECT_TRUE(StateFiles().empty());
  // Empty requester, repo and vendor are fine.
  EXPECT_TRUE(store.TryReplace({LaunchConsentDefault::kDeny, 30, {{"allow", "", "agent", "", ""}}}));
}

TEST_F(LaunchConsentStoreTest, FailedWriteKeepsWhatIsInForce) {
  LaunchConsentStore store = Open();
  ASSERT_TRUE(store.TryReplace({LaunchConsentDefault::kDeny, 30, {}}));
  // A directory where the file should be cannot be replaced, even by root.
  std::filesystem::remove(FilePath());
  // The child directory makes the obstacle non-empty, so it cannot be removed as an empty
  // directory either.
  std::filesystem::create_directories(FilePath() + "/inside");
  testing_support::CapturedLog log;
  auto replaced = store.TryReplace({LaunchConsentDefault::kAllow, 30, {}});
  ASSERT_FALSE(replaced);
  // Only the prefix is compared, because the rest is the cause of the failure and depends on the
  // system.
  EXPECT_TRUE(replaced.error().message.starts_with("failed to persist consent policy: ")) << replaced.error().message;
  EXPECT_TRUE(log.Contains("Failed to persist consent policy to " + FilePath()));
  // The new policy takes effect only once it is on disk. Here the refused change was an allow, and
  // the earlier deny stays in force.
  EXPECT_EQ(store.Current(), (LaunchConsentPolicy{LaunchConsentDefault::kDeny, 30, {}}));
}

TEST_F(LaunchConsentStoreTest, SteeringIsWrittenBesideThePolicy) {
  // No file: the allow default is written with the switch.
  {
    LaunchConsentStore store = Open();
    ASSERT_TRUE(store.TrySetSteering(true));
    EXPECT_TRUE(store.SteeringOn());
    // default_source stays unset: flipping the switch does not count as choosing the policy, so a
    // later boot seed may still tighten this allow.
    EXPECT_EQ(LaunchConsentStore::Parse(ReadConsentFile()),
              (LaunchConsentPolicyDoc{"allow", 45, std::vector<LaunchConsentRuleDoc>{}, std::nullopt, "on"}));
  }
  // A file that cannot be read is set aside first.
  WriteConsentFile("{broken");
  LaunchConsentStore store = Open();
  testing_support::CapturedLog log;
  // Turning steering off is a write like any other, so the damaged bytes are moved aside even
  // though the switch already read as off.
  ASSERT_TRUE(store.TrySetSteering(false));
  EXPECT_FALSE(store.SteeringOn());
  EXPECT_TRUE(log.Contains("Unparseable consent policy at " + FilePath() + " moved to "));
  const std::vector<std::string> files = StateFiles();
  ASSERT_EQ(files.size(), 2u);
  // Index 1 is the quarantined file because the names are sorted.
  EXPECT_EQ(files[1], QuarantineName(clock_.UtcNow()));
  EXPECT_EQ(LaunchConsentStore::Parse(ReadConsentFile())->steering, "off");
  // A kept policy keeps its rules and source.
  ASSERT_TRUE(store.TryReplace({LaunchConsentDefault::kDeny, 30, {ConsentStoreRule("allow")}}));
  ASSERT_TRUE(store.TrySetSteering(true));
  EXPECT_EQ(Open().Current(), (LaunchConsentPolicy{LaunchConsentDefault::kDeny, 30, {ConsentStoreRule("allow")}}));
  // The operator mark written by TryReplace survives the later switch change, so that change does
  // not reopen the policy to boot seeding.
  EXPECT_EQ(LaunchConsentStore::Parse(ReadConsentFile())->default_source, "operator");
}

// BootSeed rewrites an allow only if it has no rules and no operator mark. A stricter default, a
// rule or the mark means the file is respected.
TEST_F(LaunchConsentStoreTest, BootSeedTightensOnlyAnAllowNobodyChose) {
  struct Case {
    const char* label;
    std::optional<std::string> file;  // none: no file
    std::optional<std::string_view> directive;
    LaunchConsentStore::SeedResult result;
    std::optional<LaunchConsentPolicyDoc> after;  // none: the file is as it was
  };
  // What seeding writes when there is no usable file. The source is "seed" and not "operator",
  // which keeps it distinct from an owner's choice.
  const LaunchConsentPolicyDoc fresh{"prompt", 45, std::vector<LaunchConsentRuleDoc>{}, "seed", std::nullopt};
  // A missing or deny directive is refused and the file is left alone. The implicit allow keeps
  // its timeout of 60 and its steering, changing just the default and the source. A rule of
  // unknown kind is quarantined here, although a plain load keeps such a rule.
  const Case cases[] = {
      {"no file", std::nullopt, "prompt", {Outcome::kSeeded, std::nullopt}, fresh},
      {"deny directive", R"({"default":"allow"})", "deny",
       {Outcome::kRefusedInvalidDirective, "consent_seed_invalid"}, std::nullopt},
      {"no directive", std::nullopt, std::nullopt, {Outcome::kRefusedInvalidDirective, "consent_seed_invalid"},
       std::nullopt},
      {"implicit allow", R"({"default":"allow","prompt_timeout_seconds":60,"rules":[],"steering":"on"})", "prompt",
       {Outcome::kRewritten, std::nullopt},
       LaunchConsentPolicyDoc{"prompt", 60, std::vector<LaunchConsentRuleDoc>{}, "seed", "on"}},
      {"allow the owner chose", R"({"default":"allow","rules":[],"default_source":"operator"})", "prompt",
       {Outcome::kRespected, std::nullopt}, std::nullopt},
      {"allow with a rule", R"({"default":"allow","rules":[{"action":"deny"}]})", "prompt",
       {Outcome::kRespected, std::nullopt}, std::nullopt},
      {"deny", R"({"default":"deny"})", "prompt", {Outcome::kRespected, std::nullopt}, std::nullopt},
      {"unknown default", R"({"default":"maybe"})", "prompt", {Outcome::kQuarantined, std::nullopt}, fresh},
      {"invalid rule", R"({"default":"deny","rules":[{"action":"deny","kind":"x"}]})", "prompt",
       {Outcome::kQuarantined, std::nullopt}, fresh},
      {"broken", "{", "prompt", {Outcome::kQuarantined, std::nullopt}, fresh},
  };
  for (const Case& c : cases) {
    // Starting from nothing keeps the file count at the end specific to this case.
    std::filesystem::remove_all(StateDir());
    if (c.file) WriteConsentFile(*c.file);
    LaunchConsentStore store = Open();
    EXPECT_EQ(store.BootSeed(c.directive), c.result) << c.label;
    if (c.after) {
      EXPECT_EQ(LaunchConsentStore::Parse(ReadConsentFile()), c.after) << c.label;
      // The seeded document must also load as the matching policy in a fresh store, not merely
      // parse.
      EXPECT_EQ(Open().Current(), LaunchConsentStore::ToPolicy(*c.after)) << c.label;
    } else if (c.file) {
      EXPECT_EQ(ReadConsentFile(), *c.file) << c.label;
    } else {
      EXPECT_TRUE(StateFiles().empty()) << c.label;
    }
    // Quarantining leaves the old bytes and a new document, so 2. A file that was planted or
    // seeded gives 1. The case without file or directive gives 0.
    const size_t expected_files = c.result.outcome == Outcome::kQuarantined ? 2 : (c.file || c.after ? 1 : 0);
    EXPECT_EQ(StateFiles().size(), expected_files) << c.label;
  }
}

}  // namespace
}  // namespace drav
