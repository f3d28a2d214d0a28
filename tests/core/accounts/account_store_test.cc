/*
 * Exercises the account registry on disk, the host id kept beside it, and the snapshots built from
 * registry contents. The fixture points a store at a directory that does not exist yet, so a test
 * can tell which calls create files and which merely read. Tests change state either through
 * Mutate, which hands a callback the loaded registry and stores what it returns, or by writing raw
 * text that stands for damaged or foreign files. The snapshot tests build their input in memory
 * and check both the contents and the rule for when two snapshots count as equal. The last tests
 * cover what a write does about leftovers and locks of other processes.
 */
#include "core/accounts/account_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/accounts/account_snapshot_builder.h"
#include "core/base/ascii_text.h"
#include "core/config/config_file_lock.h"
#include "tests/support/flock_holder.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

// Nothing is written during set-up. Tests that need a file or directory make it themselves or let
// the store make it, which is what gives the checks for absent paths their meaning.
class AccountStoreTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // The base class sets up first, because the store's path is built from its root_ member.
    store_.emplace((root_ / "config" / "accounts").string(), SystemAtomicWriteCalls());
  }
  // Goes around the store: no lock is taken and no revision is raised, so the text can be
  // malformed or carry whatever revision a test needs. The stream is a temporary, closed at the
  // end of the statement, so the text is in the file before the next Load.
  void WriteRegistry(const std::string& text) const {
    fs::create_directories(store_->Directory());
    std::ofstream(store_->RegistryPath(), std::ios::trunc) << text;
  }
  // A file that cannot be opened gives an empty string, so a missing registry shows up as a failed
  // text check and not as an exception.
  std::string Read(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Builds a path without creating it. Accounts may therefore name directories that do not exist.
  std::string Dir(const char* name) const { return (root_ / name).string(); }

  // Optional because the store can be constructed only once root_ is known, in SetUp.
  std::optional<AccountStore> store_;
};

TEST_F(AccountStoreTest, LivesBesideTheDaemonsDirectory) {
  // The last path component is replaced by a sibling: daemons gives way to accounts under the same
  // parent.
  EXPECT_EQ(AccountStore::Beside(DaemonStore("/home/u/.config/drav/daemons"), SystemAtomicWriteCalls()).Directory(),
            "/home/u/.config/drav/accounts");
  // The trailing slash matters because std::filesystem takes the parent of "daemons/" to be
  // "daemons" itself, which would put the accounts inside the daemons' directory.
  EXPECT_EQ(AccountStore::Beside(DaemonStore("/home/u/.config/drav/daemons/"), SystemAtomicWriteCalls()).Directory(),
            "/home/u/.config/drav/accounts");
}

TEST_F(AccountStoreTest, MissingRegistryIsEmptyAndTheFirstCommitCreatesIt) {
  Result<AccountRegistry> empty = store_->Load();
  ASSERT_TRUE(empty) << empty.error().message;
  // A missing file is a success with revision 0, not an error, so a first start needs no special
  // case in callers.
  EXPECT_EQ(*empty, (AccountRegistry{.version = 1, .revision = 0}));
  EXPECT_FALSE(fs::exists(store_->Directory()));

  // A mutation that changes nothing writes nothing.
  EXPECT_EQ(store_->Mutate([](const AccountRegistry&) { return std::optional<AccountRegistry>(); }).value(), 0);
  // The 0 returned above is the revision of the empty registry: a callback that returns no
  // registry leaves the revision where it was.
  EXPECT_FALSE(fs::exists(store_->RegistryPath()));

  // The stored revision is the loaded one + 1, whatever the mutation set.
  Result<int64_t> revision = store_->Mutate([&](const AccountRegistry& loaded) {
    // The callback gets the loaded registry as const and returns an edited copy, so whatever the
    // copy leaves out is dropped from the file.
    AccountRegistry next = loaded;
    next.revision = 40;
    next.accounts.push_back(VendorAccount{.id = "a", .vendor = HarnessId::kCodex, .directory = Dir("a")});
    return std::optional<AccountRegistry>(next);
  });
  ASSERT_TRUE(revision) << revision.error().message;
  // Loaded revision 0 plus one gives 1. The 40 set in the callback is overwritten, so a caller
  // cannot skip or repeat revisions.
  EXPECT_EQ(*revision, 1);
  // The mask keeps the nine read, write and execute bits. The directory must come out as 0700 and
  // the file as 0600, with nothing for group or others, since the registry names accounts and
  // their directories.
  EXPECT_EQ(fs::status(store_->Directory()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(store_->RegistryPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string text = Read(store_->RegistryPath());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // fixes the two-space indent and the member order, with version and revision first.
  EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n  \"revision\": 1,", 0), 0u) << text;
  // Every stored member is written, null ones too.
  EXPECT_NE(text.find("\"vendor\": \"Codex\""), std::string::npos) << text;
  // The account above never set this member, so its null shows that unset optionals are written
  // out and not skipped.
  EXPECT_NE(text.find("\"label_set_by_user\": null"), std::string::npos) << text;
  EXPECT_EQ(store_->Load().value().accounts.at(0).id, "a");
}

TEST_F(AccountStoreTest, LoadDropsUnusableEntriesAndRefusesNonRegistries) {
  // Three entries, one survivor. The first has an empty id and the second a relative directory, so
  // both are dropped without failing the load. The third is kept in spite of a numeric vendor and
  // a member this code does not know.
  WriteRegistry(R"({"revision":7,"accounts":[{"id":"","directory":"/tmp"},{"id":"rel","directory":"x/y"},)"
                R"({"id":"ok","vendor":1,"directory":"/tmp","label":"tmp","newer_field":{"a":1}}]})");
  Result<AccountRegistry> registry = store_->Load();
  ASSERT_TRUE(registry) << registry.error().message;
  // The text has no version at all, and loading fills in 1. The revision below comes from the file
  // as written.
  EXPECT_EQ(registry->version, 1);
  EXPECT_EQ(registry->revision, 7);
  ASSERT_EQ(registry->accounts.size(), 1u);
  // The vendor stands in the file as the number 1, whereas the store itself writes the name
  // "Codex". Both forms have to stay readable.
  EXPECT_EQ(registry->accounts[0].vendor, HarnessId::kCodex);

  struct Case {
    const char* text;
    const char* ending;
  };
  // The two messages separate a file holding the JSON value null, with or without whitespace
  // around it, from everything else that is no registry. A file of zero bytes belongs to the
  // second group, although "is empty" would seem to fit it better.
  for (const Case& c : std::vector<Case>{{"null", " is empty."},
                                         {"null\n", " is empty."},
                                         {" \tnull\r\n", " is empty."},
                                         {"42", " is not a valid account registry."},
                                         {"[]", " is not a valid account registry."},
                                         {"\"accounts\"", " is not a valid account registry."},
                                         {"", " is not a valid account registry."},
                                         {"{\"accounts\":[", " is not a valid account registry."},
                                         // No writer leaves out the revision or the accounts.
                                         {"{\"version\":1}", " is not a valid account registry."},
                                         {"{\"version\":1,\"accounts\":[]}", " is not a valid account registry."},
                                         {"{\"version\":1,\"revision\":4}", " is not a valid account registry."}}) {
    WriteRegistry(c.text);
    Result<AccountRegistry> failed = store_->Load();
    ASSERT_FALSE(failed) << c.text;
    EXPECT_EQ(failed.error().message, store_->RegistryPath() + c.ending);
    // TryLoad meets the same failure but reports it merely as no value, without the message.
    EXPECT_FALSE(store_->TryLoad().has_value());
  }
  // An accounts member that is present but null reads as an empty list, while the cases above show
  // that leaving the member out is refused.
  WriteRegistry(R"({"revision":2,"accounts":null})");
  EXPECT_TRUE(store_->Load().value().accounts.empty());
}

TEST_F(AccountStoreTest, HostIdIsMadeOnceAndADamagedOneIsSetAsideForANewOne) {
  // This first call also creates the directory that the loop below iterates over. A
  // directory_iterator built on a missing directory would throw.
  Result<std::string> first = store_->HostId();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->size(), 32u);
  // Together with the length check this pins the form: 32 lowercase hexadecimal digits, which is
  // 16 bytes written as text.
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  // The second call must read the stored id back. An id made anew for each call would differ here.
  EXPECT_EQ(store_->HostId().value(), *first);
  // Holds the id of the previous round, so that each replacement is compared with the one directly
  // before it.
  std::string last = *first;
  for (const char* damaged : {R"({"host_id":""})", "null\n", "{", "[]", R"({"host_id":7})"}) {
    SCOPED_TRACE(damaged);
    // Clears what the previous round set aside, so that the count of one further down speaks for
    // this round alone.
    for (const auto& entry : fs::directory_iterator(store_->Directory())) {
      if (entry.path().filename().string().starts_with("host.json.corrupt-")) fs::remove(entry.path());
    }
    // Covers an empty id, a JSON null, cut-off text, the wrong top-level type and an id of the
    // wrong type. Each must lead to a new id and not to an error.
    std::ofstream(store_->HostPath(), std::ios::trunc) << damaged;
    Result<std::string> made = store_->HostId();
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made->size(), 32u);
    EXPECT_NE(*made, last);
    // Reading once more proves that the replacement was stored and not just returned.
    EXPECT_EQ(store_->HostId().value(), *made);
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(store_->Directory())) {
      if (entry.path().filename().string().starts_with("host.json.corrupt-")) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    std::ifstream kept(aside[0]);
    // The damaged bytes are kept unchanged under the new name, so setting the file aside loses
    // nothing.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), damaged);
    last = *made;
  }
}

TEST_F(AccountStoreTest, LabelIsUserSetByPinOrByDifferingFromTheDirectory) {
  struct Case {
    std::string label;
    std::optional<bool> pinned;
    bool expected;
  };
  // The directory's last component is "work". An unset pin falls back to comparing the label with
  // it, and case counts, so "Work" is user-set. A pin that is set decides alone, in both
  // directions: "mine" with false is not user-set although it differs, and "work" with true is
  // user-set although it matches.
  for (const Case& c : std::vector<Case>{{"work", std::nullopt, false},
                                         {"Work", std::nullopt, true},
                                         {"mine", false, false},
                                         {"work", true, true}}) {
    const VendorAccount account{.directory = "/h/work", .label = c.label, .label_set_by_user = c.pinned};
    EXPECT_EQ(account.LabelIsUserSet(), c.expected) << c.label;
  }
}

TEST_F(AccountStoreTest, SnapshotListsKeyedAccountsInOrderAndDefaultsByVendor) {
  fs::create_directories(root_ / "Codex-A");
  // Unparsable hooks in an existing directory make the account "broken". The directory codex-b is
  // never created, and its account comes out as "not_wired".
  std::ofstream(root_ / "Codex-A" / "hooks.json") << "{not json";
  // Account c has an empty directory, so it gets no key and is left out, which turns three
  // accounts into two. The ids run b, c, a so that keeping the registry's order, b then a, cannot
  // be mistaken for sorting by id.
  AccountRegistry registry{.revision = 4,
                           .accounts = {VendorAccount{.id = "b", .vendor = HarnessId::kCodex,
                                                      .directory = Dir("Codex-A") + "/", .label = "b",
                                                      .email = "b@example.com"},
                                        VendorAccount{.id = "c", .vendor = HarnessId::kCodex, .directory = "",
                                                      .label = "c"},
                                        VendorAccount{.id = "a", .vendor = HarnessId::kCodex,
                                                      .directory = Dir("codex-b"), .label = "a"}}};
  // The map sorts by HarnessId, so Claude is listed before Codex in the snapshot although it is
  // written second here.
  const std::map<HarnessId, std::string> defaults = {{HarnessId::kCodex, Dir("dot-codex")},
                                                     {HarnessId::kClaude, Dir("dot-claude")}};
  const AccountsSnapshotDto snapshot = AccountSnapshotBuilder::Build(registry, "h1", defaults, root_.string(), {});
  EXPECT_EQ(snapshot.host_id, "h1");
  EXPECT_EQ(snapshot.revision, 4);
  ASSERT_EQ(snapshot.accounts.size(), 2u);
  EXPECT_EQ(snapshot.accounts[0].id, "b");
  // The key is the directory without its trailing slash and in lower case, so spellings that
  // differ only in these ways share one key.
  EXPECT_EQ(snapshot.accounts[0].directory_key, ToLowerAscii(Dir("Codex-A")));
  EXPECT_EQ(snapshot.accounts[0].recording_state, "broken");
  EXPECT_EQ(snapshot.accounts[0].email, "b@example.com");
  EXPECT_EQ(snapshot.accounts[1].recording_state, "not_wired");
  ASSERT_EQ(snapshot.defaults.size(), 2u);
  EXPECT_EQ(snapshot.defaults[0].vendor, "claude");
  EXPECT_EQ(snapshot.defaults[1].vendor, "codex");
  // A new revision alone is a change.
  registry.revision = 5;
  // Nothing else differs between the two builds, so the unequal result comes from revision 4
  // against 5.
  EXPECT_FALSE(AccountSnapshotBuilder::Equivalent(
      snapshot, AccountSnapshotBuilder::Build(registry, "h1", defaults, root_.string(), {})));
}

// Snapshots of the same instants written with other offsets carry the same
// content; another instant, or any other member, is a change.
TEST_F(AccountStoreTest, SnapshotsCompareTimesAsInstants) {
  // The offset changes how the time is written, not which instant it is: at(900, 0) and at(900,
  // 120) are the same moment.
  const auto at = [](int64_t seconds, int offset_minutes) {
    return json::DateTimeOffset::FromUnixNanos(seconds * 1'000'000'000, offset_minutes);
  };
  // Applies one offset to every time in the snapshot, while shift moves the window's reset alone,
  // by that many seconds.
  const auto snapshot = [&](int offset_minutes, int64_t shift) {
    AccountReadingDto reading{.generation = 1,
                              .windows = {UsageWindowDto{.limit_id = "codex",
                                                         .window_minutes = 300,
                                                         .used_percent = 25,
                                                         .resets_at = at(2000 + shift, offset_minutes)}},
                              .blocked = BlockedMarkerDto{.blocked_at = at(1500, offset_minutes)},
                              .metadata_at = at(1000, offset_minutes)};
    return AccountsSnapshotDto{.host_id = "h1",
                               .revision = 3,
                               .accounts = {AccountViewDto{.id = "work",
                                                           .vendor = "codex",
                                                           .generation = 1,
                                                           .refreshed_at = at(900, offset_minutes),
                                                           .reading = reading}},
                               .defaults = {DefaultDirectoryDto{.vendor = "codex", .directory = "/h/.codex"}}};
  };
  const AccountsSnapshotDto utc = snapshot(0, 0);
  // Two hours ahead of UTC, then five and a half hours behind it. Both signs must compare equal.
  EXPECT_TRUE(AccountSnapshotBuilder::Equivalent(utc, snapshot(120, 0)));
  EXPECT_TRUE(AccountSnapshotBuilder::Equivalent(utc, snapshot(-330, 0)));
  // One second on a reset nested inside a reading is enough, so the comparison has to reach down
  // to the windows.
  EXPECT_FALSE(AccountSnapshotBuilder::Equivalent(utc, snapshot(0, 1)));
  AccountsSnapshotDto refreshed = snapshot(60, 0);
  // The offset of 60 minutes on the other times is harmless, as shown above. What counts is the
  // refresh moving from second 900 to 901.
  refreshed.accounts[0].refreshed_at = at(901, 0);
  EXPECT_FALSE(AccountSnapshotBuilder::Equivalent(utc, refreshed));
  AccountsSnapshotDto unread = snapshot(0, 0);
  unread.accounts[0].reading.reset();
  EXPECT_FALSE(AccountSnapshotBuilder::Equivalent(utc, unread));
  AccountsSnapshotDto relabelled = snapshot(0, 0);
  relabelled.accounts[0].label = "other";
  EXPECT_FALSE(AccountSnapshotBuilder::Equivalent(utc, relabelled));
  AccountsSnapshotDto moved = snapshot(0, 0);
  moved.defaults[0].directory = "/h/.codex2";
  EXPECT_FALSE(AccountSnapshotBuilder::Equivalent(utc, moved));
}

// A crashed writer's temporaries are deleted by the next write, and only
// they; while one is young, a missing registry still loads as empty.
TEST_F(AccountStoreTest, TheNextWriteDeletesLeftoverTemporaries) {
  fs::create_directories(store_->Directory());
  // Temporaries are named after their target, followed by a hexadecimal part and .tmp. The sweep
  // has to recognise this form.
  const std::string leftover = store_->RegistryPath() + ".0123456789abcdef.tmp";
  // This one belongs to host.json, so a write of the registry must leave it alone: a writer of
  // that other file could still be using it.
  const std::string other = store_->Directory() + "/host.json.0123456789abcdef.tmp";
  std::ofstream(leftover) << "{";
  std::ofstream(other) << "{";
  Result<AccountRegistry> empty = store_->Load();
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->revision, 0);
  // Load has no side effects here. The leftover goes with the write that follows.
  ASSERT_TRUE(fs::exists(leftover));

  ASSERT_TRUE(store_->Mutate([&](const AccountRegistry& loaded) {
    AccountRegistry next = loaded;
    next.accounts.push_back(VendorAccount{.id = "a", .vendor = HarnessId::kCodex, .directory = Dir("a")});
    return std::optional<AccountRegistry>(next);
  }));
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(other));
  // The leftover did not count as a registry, so the write started from revision 0 and stored 1.
  EXPECT_EQ(store_->Load().value().revision, 1);
}

// Another process (the command-line tool) holds the accounts lock past its
// wait: the write fails with the lock's time-out and writes nothing.
TEST_F(AccountStoreTest, AWriteGivesUpWhileAnotherProcessHoldsTheAccountsLock) {
  // No write has run yet, so the lock directory is made by hand for the holder's file.
  fs::create_directories(store_->LockDirectory());
  // The file name comes from the same LockName function and lock path that the store uses,
  // otherwise the two would lock different files. The holder lives to the end of the test and so
  // outlasts the whole wait.
  testing_support::FlockHolder holder(store_->LockDirectory() + "/" + ConfigFileLock::LockName(store_->LockPath()));
  Result<int64_t> revision = store_->Mutate([&](const AccountRegistry& loaded) {
    AccountRegistry next = loaded;
    next.accounts.push_back(VendorAccount{.id = "a", .vendor = HarnessId::kCodex, .directory = Dir("a")});
    return std::optional<AccountRegistry>(next);
  });
  ASSERT_FALSE(revision);
  EXPECT_EQ(revision.error().message, "Timed out waiting for another drav update of " + store_->LockPath() + ".");
  EXPECT_FALSE(fs::exists(store_->RegistryPath()));
}

}  // namespace
}  // namespace drav
