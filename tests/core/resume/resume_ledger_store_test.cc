/*
 * Exercises an on-disk store of resume entries, and the lock file beside each entry, against real
 * files in a temporary directory. Entry builds records, Put plants raw bytes behind the store's
 * back, and Slurp, Names and SetAside look at what the store left on disk. Lock waiting goes
 * through FakeTime, which records each wait, so tests can count polls. Plain reads move damaged
 * files aside, updates run a callback under the entry's lock, and the lookups across daemons
 * change nothing.
 */
#include "core/resume/resume_ledger_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/resume/resume_entry_lock.h"
#include "tests/support/flock_holder.h"
#include "tests/support/manual_clock.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeTime;
using testing_support::FlockHolder;
using testing_support::ModeBits;
using testing_support::TempDir;

// Sets both an agent id and a launch, because ReadAll sets aside an entry that lacks either.
ResumeLedgerEntry Entry(std::string agent_id, ResumeState state = ResumeState::kRunning) {
  ResumeLedgerEntry entry;
  entry.schema_version = 1;
  entry.agent_id = std::move(agent_id);
  entry.launch = ResumeLaunchDescriptor{};
  // Reads entry.agent_id because the parameter has already been moved from.
  entry.launch->worktree_path = "/w/" + entry.agent_id;
  entry.state = state;
  return entry;
}

// A missing file and an empty one both give an empty string, so callers check for existence
// separately where the difference matters.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the file's whole content but creates no parent directory. The temporary stream closes
// at the end of the statement, so the bytes are on disk before the next call reads them.
void Put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Looks at the path itself without following a symbolic link, so a dangling link still counts as
// present.
bool Exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

// The files `path` was set aside as.
std::vector<std::string> SetAside(const std::string& path) {
  // The prefix ends in a dash, so a plain ".json.corrupt" file is not counted. The error_code form
  // of the iterator turns a missing directory into an empty answer instead of an exception.
  const std::filesystem::path file(path);
  const std::string prefix = file.filename().string() + ".corrupt-";
  std::vector<std::string> aside;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), error)) {
    if (entry.path().filename().string().starts_with(prefix)) aside.push_back(entry.path().string());
  }
  return aside;
}

std::vector<std::string> Names(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& file : std::filesystem::directory_iterator(directory)) names.push_back(file.path().filename());
  // Directory order is unspecified, so the names are sorted to be comparable with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

class ResumeLedgerStoreTest : public ::testing::Test {
 protected:
  TempDir temp_;
  FakeTime clock_;
  // Initialised from temp_ and clock_, which must therefore stay declared above it.
  ResumeLedgerStore store_{temp_ / "resume", clock_, SystemAtomicWriteCalls()};
};

TEST_F(ResumeLedgerStoreTest, NamesFilesByTheDigestOfTheIdExactlyAsGiven) {
  EXPECT_EQ(ResumeLedgerStore::FileStem("x"), "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881");
  EXPECT_NE(ResumeLedgerStore::FileStem("Agent"), ResumeLedgerStore::FileStem("agent"));
  EXPECT_NE(ResumeLedgerStore::FileStem(" a"), ResumeLedgerStore::FileStem("a"));
  // An id that looks like a path goes through the digest like any other, so "../x" yields a file
  // inside the directory, not one beside it.
  EXPECT_EQ(store_.EntryPath("../x"), temp_ / ("resume/" + ResumeLedgerStore::FileStem("../x") + ".json"));
  EXPECT_EQ(store_.RingPath("x"), temp_ / ("resume/" + ResumeLedgerStore::FileStem("x") + ".ring"));
}

TEST_F(ResumeLedgerStoreTest, WritesOwnerOnlyEntriesThatReadBackAsWritten) {
  ResumeLedgerEntry entry = Entry("a1");
  entry.session_id = "s1";
  ASSERT_TRUE(store_.Write(entry));
  EXPECT_EQ(ModeBits(store_.Directory()), 0700u);
  EXPECT_EQ(ModeBits(store_.EntryPath("a1")), 0600u);
  EXPECT_EQ(Slurp(store_.EntryPath("a1")), *WriteResumeLedgerEntry(entry));
  // The entry is the only file: a plain Write leaves neither a temporary file nor a lock file
  // behind.
  EXPECT_EQ(Names(store_.Directory()), std::vector<std::string>{ResumeLedgerStore::FileStem("a1") + ".json"});
  const auto all = store_.ReadAll();
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, std::vector<ResumeLedgerEntry>{entry});
}

TEST_F(ResumeLedgerStoreTest, ReadAllListsOnlyEntryFilesDirectlyInItsDirectory) {
  EXPECT_TRUE(store_.ReadAll()->empty());  // no directory yet
  // This ledger lives in a subdirectory of the first one. Writing to it also creates the outer
  // directory, which the Put calls below need.
  const ResumeLedgerStore participants(store_.Directory() + "/participants", clock_, SystemAtomicWriteCalls());
  ASSERT_TRUE(participants.Write(Entry("p1")));
  const std::string stem = store_.Directory() + "/" + ResumeLedgerStore::FileStem("a1");
  const std::string valid = *WriteResumeLedgerEntry(Entry("a1"));
  // Each leftover holds the bytes of a valid entry, so only its name can keep it out of the
  // result.
  for (const std::string& leftover : {".json.tmp-0123abcd", ".json.lock", ".json.corrupt",
                                      ".json.corrupt-20270102030405-0123456789abcdef0123456789abcdef", ".ring"}) {
    Put(stem + leftover, valid);
  }
  const auto all = store_.ReadAll();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  EXPECT_EQ(participants.ReadAll()->size(), 1u);
}

TEST_F(ResumeLedgerStoreTest, AnUnreadableEntryIsSetAsideAndTheOthersStillRead) {
  ASSERT_TRUE(store_.Write(Entry("good")));
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each case fails for its own reason. The ones without an agent id or with a null version do
  // carry a launch, so the launch is not what gets them rejected.
  const std::vector<Case> cases = {
      {"number in a string", R"({"attempts":"3"})"},
      {"not JSON", "{{{"},
      {"no agent id", R"({"schema_version":1,"launch":{}})"},
      {"no launch", R"({"schema_version":1,"agent_id":"b"})"},
      {"null version", R"({"schema_version":null,"agent_id":"b","launch":{}})"},
  };
  for (const Case& c : cases) {
    const std::string path = store_.EntryPath(c.name);
    Put(path, c.bytes);
    const auto all = store_.ReadAll();
    ASSERT_TRUE(all) << c.name;
    // The bad file from the previous round has already been moved away, so "good" stays the only
    // entry in every round.
    ASSERT_EQ(all->size(), 1u) << c.name;
    EXPECT_EQ((*all)[0].agent_id, "good");
    EXPECT_FALSE(Exists(path)) << c.name;
    const std::vector<std::string> aside = SetAside(path);
    ASSERT_EQ(aside.size(), 1u) << c.name;
    // The file is set aside with its bytes intact, so the damaged content can still be examined.
    EXPECT_EQ(Slurp(aside[0]), c.bytes) << c.name;
  }
}

TEST_F(ResumeLedgerStoreTest, ANewerDaemonsEntryIsReadInterruptedAndNeverChanged) {
  ResumeLedgerEntry newer = Entry("n");
  // One above the version that Entry writes, which is enough to make the entry count as newer.
  newer.schema_version = 2;
  ASSERT_TRUE(store_.Write(newer));
  const std::string newer_bytes = Slurp(store_.EntryPath("n"));
  // A newer daemon's file this one cannot read is absent, not corrupt.
  const std::string odd_path = store_.EntryPath("odd");
  // The same kind of damage, a string in attempts, gets a version 1 file set aside; here the
  // higher schema version has to be noticed although the rest does not fit the record.
  Put(odd_path, R"({"schema_version":3,"agent_id":"odd","attempts":"many"})");

  const auto all = store_.ReadAll();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  // The entry was written as running. The interrupted state and its reason exist only in the
  // returned copy, as the byte comparison below confirms.
  EXPECT_EQ((*all)[0].state, ResumeState::kInterrupted);
  EXPECT_EQ((*all)[0].last_error, "ledger_newer_than_daemon");
  // Zero, because a newer entry is neither rewritten nor counted.
  EXPECT_EQ(store_.MarkInterrupted("daemon_stopped").value(), 0);
  EXPECT_EQ(Slurp(store_.EntryPath("n")), newer_bytes);
  EXPECT_TRUE(Exists(odd_path));
  EXPECT_TRUE(SetAside(odd_path).empty());
}

TEST_F(ResumeLedgerStoreTest, EveryTruncationReadsAsTheEntryOrSetsTheFileAside) {
  ResumeLedgerEntry entry = Entry("t");
  // A participant adds a nested object, so some of the cuts fall inside it.
  entry.participant = ParticipantResume{.activity_seq = 3};
  const std::string bytes = *WriteResumeLedgerEntry(entry);
  const std::string path = store_.EntryPath("t");
  std::filesystem::create_directories(store_.Directory());
  // Runs from the empty file up to and including the full text. No cut may fail the read or give a
  // partly filled entry: the answer is either the whole entry or none.
  for (size_t length = 0; length <= bytes.size(); ++length) {
    Put(path, bytes.substr(0, length));
    const auto read = ResumeLedgerStore::ReadFile(path);
    ASSERT_TRUE(read) << length;
    if (*read) {
      EXPECT_EQ(**read, entry) << length;
    } else {
      EXPECT_FALSE(SetAside(path).empty()) << length;
      // Files set aside at shorter lengths are still in the directory, so it is this check that
      // ties the move to the current length.
      EXPECT_FALSE(Exists(path)) << length;
    }
  }
}

TEST_F(ResumeLedgerStoreTest, TryUpdateUnderLockAnswersEachOutcome) {
  EXPECT_EQ(store_.TryUpdateUnderLock("absent", [](const auto& e) { return e; }).value(), LockedUpdate::kNoEntry);
  // An absent entry is answered without creating a lock file for it.
  EXPECT_FALSE(Exists(ResumeEntryLock::LockPath(store_.EntryPath("absent"))));

  ASSERT_TRUE(store_.Write(Entry("a")));
  const std::string before = Slurp(store_.EntryPath("a"));
  // An empty optional from the callback means there is nothing to change, and the file keeps its
  // bytes.
  EXPECT_EQ(store_.TryUpdateUnderLock("a", [](const auto&) { return std::optional<ResumeLedgerEntry>(); }).value(),
            LockedUpdate::kUnchanged);
  EXPECT_EQ(Slurp(store_.EntryPath("a")), before);

  // The callback gets a const entry, so a change is made on a copy and handed back.
  const auto count = [](const ResumeLedgerEntry& e) {
    ResumeLedgerEntry changed = e;
    ++changed.attempts;
    return std::optional<ResumeLedgerEntry>(changed);
  };
  EXPECT_EQ(store_.TryUpdateUnderLock("a", count).value(), LockedUpdate::kWritten);
  EXPECT_EQ(ResumeLedgerStore::ReadFile(store_.EntryPath("a")).value()->attempts, 1);
  EXPECT_EQ(ModeBits(ResumeEntryLock::LockPath(store_.EntryPath("a"))), 0600u);

  Put(store_.EntryPath("bad"), "{");
  // An entry that cannot be parsed is set aside here too and then counts as absent, so the
  // callback has nothing to work on.
  EXPECT_EQ(store_.TryUpdateUnderLock("bad", count).value(), LockedUpdate::kNoEntry);
  EXPECT_EQ(SetAside(store_.EntryPath("bad")).size(), 1u);
}

TEST_F(ResumeLedgerStoreTest, AnEntryDeletedDuringAnUpdateIsNotBroughtBack) {
  ASSERT_TRUE(store_.Write(Entry("gone")));
  const std::string path = store_.EntryPath("gone");
  // The callback runs after the entry was read and before the result is stored, which is exactly
  // the window in which another process may delete the file. Writing the returned entry regardless
  // would recreate it.
  const auto deleted_meanwhile = [&](const ResumeLedgerEntry& e) {
    ::unlink(path.c_str());  // what a Delete that gave up waiting does
    return std::optional<ResumeLedgerEntry>(e);
  };
  EXPECT_EQ(store_.TryUpdateUnderLock("gone", deleted_meanwhile).value(), LockedUpdate::kNoEntry);
  EXPECT_FALSE(Exists(path));
  // Its lock file went with it, removed by the update that held it.
  EXPECT_EQ(Names(store_.Directory()), std::vector<std::string>{});
}

TEST_F(ResumeLedgerStoreTest, AnotherProcessHoldingTheLockTimesTheUpdateOut) {
  ASSERT_TRUE(store_.Write(Entry("held")));
  const std::string before = Slurp(store_.EntryPath("held"));
  FlockHolder holder(ResumeEntryLock::LockPath(store_.EntryPath("held")));
  clock_.waits.clear();
  // 100 ms at one poll per 20 ms gives 100 / 20 = 5 attempts with 4 waits between them; there is
  // no wait after the last attempt.
  EXPECT_EQ(store_.TryUpdateUnderLock("held", [](const auto& e) { return std::optional<ResumeLedgerEntry>(e); }, 100ms)
                .value(),
            LockedUpdate::kLockTimeout);
  EXPECT_EQ(clock_.waits, std::vector<std::chrono::milliseconds>(4, 20ms));  // five attempts
  EXPECT_EQ(Slurp(store_.EntryPath("held")), before);
  holder.Release();
  EXPECT_EQ(store_.TryUpdateUnderLock("held", [](const auto& e) { return std::optional<ResumeLedgerEntry>(e); })
                .value(),
            LockedUpdate::kWritten);
}

TEST_F(ResumeLedgerStoreTest, TheLockRefusesASecondHolderInThisProcess) {
  std::filesystem::create_directories(store_.Directory());
  const std::string entry = store_.EntryPath("x");
  auto first = ResumeEntryLock::TryAcquire(entry, 0ms, clock_);
  // The outer result tells whether the attempt worked at all, the inner value whether the lock was
  // obtained. A busy lock is a success with nothing inside.
  ASSERT_TRUE(first && *first);
  clock_.waits.clear();
  // 50 ms rounds up to three polls of 20 ms, hence two waits in between.
  auto second = ResumeEntryLock::TryAcquire(entry, 50ms, clock_);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(clock_.waits.size(), 2u);  // three attempts
  // Destroying the lock object releases the lock, so the third attempt succeeds without waiting.
  first->reset();
  auto third = ResumeEntryLock::TryAcquire(entry, 0ms, clock_);
  EXPECT_TRUE(third && *third);
}

TEST_F(ResumeLedgerStoreTest, TheLockCountsItsAttemptsAndGivesUpAtOnceWithoutADirectory) {
  struct Case {
    std::chrono::nanoseconds wait;
    int attempts;
  };
  // The count is the wait divided by 20 ms, rounded up, and at least one: 21 ms gives 2, 50 ms
  // gives 3 and 5 s gives 250. A zero or negative wait still tries once.
  for (const Case& c : {Case{-5ms, 1}, Case{0ms, 1}, Case{1ns, 1}, Case{20ms, 1}, Case{21ms, 2}, Case{50ms, 3},
                        Case{1s, 50}, Case{5s, 250}}) {
    EXPECT_EQ(ResumeEntryLock::AttemptsFor(c.wait), c.attempts) << c.wait.count();
  }
  clock_.waits.clear();
  // With no directory there can be no entry to protect, so the full 5 s is not spent on polling
  // and the directory is not created.
  auto none = ResumeEntryLock::TryAcquire(temp_ / "missing/x.json", 5s, clock_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(clock_.waits.empty());
  EXPECT_FALSE(Exists(temp_ / "missing"));
}

TEST_F(ResumeLedgerStoreTest, AnUnreadableLockIsAnErrorAndAnEntryThatCannotBeOpenedIsSetAside) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  ASSERT_TRUE(store_.Write(Entry("p")));
  const std::string lock = ResumeEntryLock::LockPath(store_.EntryPath("p"));
  Put(lock, "");
  ::chmod(lock.c_str(), 0);
  // A lock file that cannot be opened is an error, unlike a busy one, which is a success without a
  // lock. Waiting would not cure it, and the update passes the error on.
  EXPECT_FALSE(ResumeEntryLock::TryAcquire(store_.EntryPath("p"), 1s, clock_));
  EXPECT_FALSE(store_.TryUpdateUnderLock("p", [](const auto& e) { return std::optional<ResumeLedgerEntry>(e); }));
  ::chmod(store_.EntryPath("p").c_str(), 0);
  // That entry's damage alone: the ledger still reads.
  const auto all = store_.ReadAll();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  EXPECT_FALSE(Exists(store_.EntryPath("p")));
  EXPECT_EQ(SetAside(store_.EntryPath("p")).size(), 1u);
}

TEST_F(ResumeLedgerStoreTest, MarkInterruptedProcessesEveryEntryAndNamesTheLockedOnes) {
  clock_.SetUtcNow(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  ResumeLedgerEntry already = Entry("already", ResumeState::kInterrupted);
  already.last_error = "earlier";
  for (const ResumeLedgerEntry& entry : {Entry("run"), Entry("claimed", ResumeState::kResuming), already,
                                         Entry("locked"), Entry("skipped")}) {
    ASSERT_TRUE(store_.Write(entry));
  }
  const std::string already_bytes = Slurp(store_.EntryPath("already"));
  FlockHolder holder(ResumeEntryLock::LockPath(store_.EntryPath("locked")));
  // The predicate picks the entries to mark; "skipped" is left as it is and is not reported as a
  // failure.
  const auto result =
      store_.MarkInterrupted("daemon_stopped", [](const ResumeLedgerEntry& e) { return e.agent_id != "skipped"; });
  // One locked entry makes the whole call report an error, yet the others are still processed, as
  // the loop below checks.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "the resume entry of locked stayed locked and may resume at the next start");
  for (const char* id : {"run", "claimed"}) {
    const auto read = ResumeLedgerStore::ReadFile(store_.EntryPath(id)).value();
    EXPECT_EQ(read->state, ResumeState::kInterrupted) << id;
    EXPECT_EQ(read->last_error, "daemon_stopped") << id;
    // Stamped with the store's clock, which the lock polls move on.
    EXPECT_GE(read->updated_at.ToUnixNanos(), int64_t{1'700'000'000} * 1'000'000'000) << id;
    // The upper bound leaves five seconds for the fake time that passes while the locked entry is
    // polled.
    EXPECT_LE(read->updated_at.ToUnixNanos(), int64_t{1'700'000'005} * 1'000'000'000) << id;
  }
  // An entry that is already interrupted is not rewritten, so its reason stays "earlier" and is
  // not replaced by the new one.
  EXPECT_EQ(Slurp(store_.EntryPath("already")), already_bytes);
  EXPECT_EQ(ResumeLedgerStore::ReadFile(store_.EntryPath("skipped")).value()->state, ResumeState::kRunning);
  holder.Release();
  // With the lock free and no predicate the two remaining entries are changed. The three that are
  // already interrupted are not counted.
  EXPECT_EQ(store_.MarkInterrupted("daemon_stopped").value(), 2);  // locked and skipped
}

TEST_F(ResumeLedgerStoreTest, DeleteRemovesTheEntryAndItsRing) {
  std::filesystem::create_directories(store_.Directory());
  Put(store_.RingPath("ring-only"), "bytes");
  // True means something was removed, and a ring without an entry is enough. When neither file
  // exists the answer is false.
  EXPECT_TRUE(store_.Delete("ring-only").value());
  EXPECT_FALSE(Exists(store_.RingPath("ring-only")));
  EXPECT_FALSE(store_.Delete("unknown").value());
  // An entry updated under its lock leaves no lock file once deleted.
  ASSERT_TRUE(store_.Write(Entry("updated")));
  EXPECT_EQ(
      store_.TryUpdateUnderLock("updated", [](const auto& e) { return std::optional<ResumeLedgerEntry>(e); }).value(),
      LockedUpdate::kWritten);
  ASSERT_TRUE(Exists(ResumeEntryLock::LockPath(store_.EntryPath("updated"))));
  EXPECT_TRUE(store_.Delete("updated").value());
  EXPECT_EQ(Names(store_.Directory()), std::vector<std::string>{});
  // One whose lock stayed held keeps its lock file: only the holder removes it.
  ASSERT_TRUE(store_.Write(Entry("both")));
  Put(store_.RingPath("both"), "bytes");
  FlockHolder holder(ResumeEntryLock::LockPath(store_.EntryPath("both")));
  EXPECT_TRUE(store_.Delete("both").value());  // deleted after the 1 s wait
  EXPECT_FALSE(Exists(store_.EntryPath("both")));
  EXPECT_FALSE(Exists(store_.RingPath("both")));
  EXPECT_TRUE(Exists(ResumeEntryLock::LockPath(store_.EntryPath("both"))));
}

TEST_F(ResumeLedgerStoreTest, LookupsSearchEveryDaemonsLedgersAndOnlyRead) {
  const DaemonStore daemons(temp_ / "daemons");
  // The daemons directory does not exist yet, which simply means that nothing is found.
  EXPECT_FALSE(ResumeLedgerStore::LocateByAgentId(daemons, "p", clock_, SystemAtomicWriteCalls()));
  const ResumeLedgerStore main_a = ResumeLedgerStore::MainFor(daemons, "a", clock_, SystemAtomicWriteCalls());
  const ResumeLedgerStore participants_b =
      ResumeLedgerStore::ParticipantsFor(daemons, "b", clock_, SystemAtomicWriteCalls());
  ResumeLedgerEntry participant = Entry("p");
  // Stored in braces and capitals. The three spellings searched for below, with dashes, without
  // them and in parentheses, must match it as the same identifier.
  participant.vendor_session = "{0A1B2C3D-0000-4000-8000-00000000000F}";
  ASSERT_TRUE(participants_b.Write(participant));
  ASSERT_TRUE(main_a.Write(Entry("m")));
  std::filesystem::create_directories(main_a.Directory());
  Put(main_a.EntryPath("corrupt"), "{");

  const auto located = ResumeLedgerStore::LocateByAgentId(daemons, "p", clock_, SystemAtomicWriteCalls());
  ASSERT_TRUE(located);
  EXPECT_EQ(located->Directory(), participants_b.Directory());
  // A file with the right name is not enough, its entry must also be readable.
  EXPECT_FALSE(ResumeLedgerStore::LocateByAgentId(daemons, "corrupt", clock_, SystemAtomicWriteCalls()));
  EXPECT_FALSE(ResumeLedgerStore::LocateByAgentId(daemons, "nobody", clock_, SystemAtomicWriteCalls()));

  for (const char* form : {"0a1b2c3d-0000-4000-8000-00000000000f", "0A1B2C3D00004000800000000000000F",
                           "(0a1b2c3d-0000-4000-8000-00000000000f)"}) {
    EXPECT_EQ(ResumeLedgerStore::FindAgentIdBySession(daemons, form, clock_, SystemAtomicWriteCalls()), "p") << form;
  }
  for (const char* none : {"", ".", "..", "other"}) {
    EXPECT_FALSE(ResumeLedgerStore::FindAgentIdBySession(daemons, none, clock_, SystemAtomicWriteCalls())) << none;
  }
  // ReadAll would have set this file aside. The lookups leave it in place, since they may be
  // looking through another daemon's ledger.
  EXPECT_TRUE(Exists(main_a.EntryPath("corrupt")));
  EXPECT_TRUE(SetAside(main_a.EntryPath("corrupt")).empty());
}

}  // namespace
}  // namespace drav
