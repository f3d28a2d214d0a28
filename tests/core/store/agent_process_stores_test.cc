/*
 * Runs three on-disk stores against a scratch directory: pid records of agents, marker candidates,
 * and a ledger that hands out generation numbers. The tests write through a store, then plant, cut
 * short, rename or replace files behind its back and check what the next read returns, logs and
 * leaves on disk. Much of it turns on telling "there is no record" apart from "a record may have
 * been lost", because a lost one may belong to a process that still runs. Each fixture derives its
 * paths from the scratch root, so the base class's SetUp has to run before a store is built.
 */
#include "core/store/agent_process_stores.h"

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

// Reads through stream buffer iterators, which skip no whitespace, so the result can be compared
// byte for byte. A file that cannot be opened gives an empty string rather than an error.
std::string ReadStoreFileText(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content and bypasses the store. Creating the parents first lets a test plant
// a file before the store has made its directory, and the temporary stream closes at the end of
// the statement, so the bytes are there for the next read.
void WriteStoreFileText(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class PidRecordStoreTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    store_ = std::make_unique<AgentPidRecordStore>(Logger("test"), Dir().string());
  }
  fs::path Dir() const { return root_ / "agents"; }
  std::unique_ptr<AgentPidRecordStore> store_;
  testing_support::CapturedLog log_;
};

// Everything but the id is fixed, so two calls with the same id compare equal. The tests rely on
// that and use the result both as the input of a write and as the expected value of a read.
AgentPidRecord PidRecordFor(std::string id) {
  return {.agent_id = std::move(id),
          .pid = 42,
          .start_identity = "linux:boot:7",
          .identity_kind = PidIdentityKind::kPresent,
          .kind = "Default",
          .vendor = "claude",
          .daemon_id = "d1",
          .daemon_epoch = "e1"};
}

TEST_F(PidRecordStoreTest, WritesReadsAndDeletes) {
  ASSERT_TRUE(store_->Write(PidRecordFor("a1")));
  // The digest of the id names the file: ids never reach a path.
  EXPECT_EQ(fs::path(store_->PathFor("../a1")).filename().string(), AgentFileStem("../a1") + ".json");
  // The two-character id gives a 64-character stem: the length is that of the digest, not of the
  // id.
  EXPECT_EQ(AgentFileStem("a1").size(), 64u);
  // The mask drops the set-id and sticky bits. What remains must be exactly read, write and search
  // for the owner, so a single group or other bit fails the check.
  EXPECT_EQ(fs::status(Dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  const auto answer = store_->TryRead("a1");
  EXPECT_TRUE(answer.certain);
  EXPECT_EQ(answer.record, PidRecordFor("a1"));
  EXPECT_TRUE(store_->Exists("a1"));
  store_->Delete("a1");
  EXPECT_FALSE(store_->Exists("a1"));
  // No temporary is left behind.
  EXPECT_TRUE(fs::is_empty(Dir()));
}

// Plants one bad text after another under the same file name. Each time ReadAll must return
// nothing, move the file aside and log the reason.
TEST_F(PidRecordStoreTest, QuarantinesInvalidRecordsWithTheirReason) {
  struct Case {
    std::string text;
    std::string warning;
  };
  // The members shared by the rows. It starts with a comma and ends with the closing brace, so a
  // row supplies only the opening of the object and the identity members under test.
  const std::string tail = R"(,"kind":"Default","vendor":"v","flow_run_id":null,"flow_role":null,"daemon_id":"d",)"
                           R"("daemon_epoch":"e","spawned_at":"2025-01-01T00:00:00+00:00"})";
  // The numeric kinds differ: 7 is reported as unknown, while 1 is a known kind that does not go
  // with a start identity, so it fails only in the combined check. An empty token with "Present"
  // fails there too, with its length of 0 in the message.
  const std::vector<Case> cases = {
      {R"({"agent_id":"","pid":1,"start_identity":"linux:b:1","identity_kind":"Present")" + tail, "has no agent id"},
      {R"({"agent_id":"x","pid":1,"start_identity":null,"identity_kind":"Present")" + tail, "has a null start_identity"},
      {R"({"agent_id":"x","pid":1,"start_identity":"linux:b:1","identity_kind":7)" + tail,
       "has an unknown identity_kind (7)"},
      {R"({"agent_id":"x","pid":1,"start_identity":"","identity_kind":"Present")" + tail,
       "inconsistent identity_kind/start_identity combination (Present, token length 0)"},
      {R"({"agent_id":"x","pid":1,"start_identity":"linux:b:1","identity_kind":1)" + tail,
       "inconsistent identity_kind/start_identity combination"},
      {"not json", "unparseable record"},
  };
  // All rows use the file of agent "x", so the copies add up from 1 to 6. If a later copy replaced
  // an earlier one, the count would stay at 1 and the second row would fail.
  size_t quarantined_before = 0;
  for (const Case& c : cases) {
    const fs::path path = store_->PathFor("x");
    WriteStoreFileText(path, c.text);
    EXPECT_TRUE(store_->ReadAll().empty()) << c.text;
    // Each bad copy is kept beside the earlier ones, none overwritten.
    size_t quarantined = 0;
    for (const auto& entry : fs::directory_iterator(path.parent_path())) {
      quarantined += entry.path().filename().string().starts_with(path.filename().string() + ".corrupt-") ? 1 : 0;
    }
    EXPECT_EQ(quarantined, quarantined_before + 1) << c.text;
    quarantined_before = quarantined;
    EXPECT_FALSE(fs::exists(path)) << c.text;
    EXPECT_TRUE(log_.Contains(c.warning)) << c.warning;
  }
  // Only a quarantined copy: the agent's process may still live.
  const auto answer = store_->TryRead("x");
  EXPECT_FALSE(answer.certain);
  EXPECT_FALSE(answer.record);
}

// Every prefix of a record the store wrote reads as no record, never a
// certain absence (the agent's process may live), is kept aside with its
// bytes, leaves the other agents' records readable, and the next write of
// the record stands whole.
TEST_F(PidRecordStoreTest, EveryTruncationIsUncertainKeptAsideAndRewrittenWhole) {
  ASSERT_TRUE(store_->Write(PidRecordFor("a1")));
  ASSERT_TRUE(store_->Write(PidRecordFor("a2")));
  const fs::path path = store_->PathFor("a1");
  const std::string whole = ReadStoreFileText(path);
  // Starts at 0, the empty file, and stops one byte short of the full text, which would be a valid
  // record.
  for (size_t length = 0; length < whole.size(); ++length) {
    const std::string prefix = whole.substr(0, length);
    WriteStoreFileText(path, prefix);
    const auto answer = store_->TryRead("a1");
    ASSERT_FALSE(answer.record) << prefix;
    ASSERT_FALSE(answer.certain) << prefix;
    // The damaged file is gone or skipped by now, and a2 must still be returned. The two reads
    // together may leave only one copy aside, which the count below checks.
    ASSERT_EQ(store_->ReadAll(), std::vector<AgentPidRecord>{PidRecordFor("a2")}) << prefix;
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(Dir())) {
      if (entry.path().filename().string().starts_with(path.filename().string() + ".corrupt-")) {
        aside.push_back(entry.path());
      }
    }
    ASSERT_EQ(aside.size(), 1u) << prefix;
    ASSERT_EQ(ReadStoreFileText(aside.front()), prefix);
    // Clears the copy so that the next prefix again finds exactly one.
    fs::remove(aside.front());
    ASSERT_TRUE(store_->Write(PidRecordFor("a1")));
    ASSERT_EQ(store_->TryRead("a1").record, PidRecordFor("a1")) << prefix;
  }
}

TEST_F(PidRecordStoreTest, TryReadIsCertainOnlyWhenNothingCouldHideAProcess) {
  EXPECT_TRUE(store_->TryRead("missing").certain);  // no directory at all
  ASSERT_TRUE(store_->Write(PidRecordFor("a1")));
  EXPECT_TRUE(store_->TryRead("missing").certain);
  // A record of another agent under this agent's name.
  AgentPidRecord other = PidRecordFor("other");
  // The file is well formed, but after the rename its stem belongs to b2 while the id inside says
  // "other". The read must give neither that record nor a certain absence.
  ASSERT_TRUE(store_->Write(other));
  fs::rename(store_->PathFor("other"), store_->PathFor("b2"));
  const auto answer = store_->TryRead("b2");
  EXPECT_FALSE(answer.certain);
  EXPECT_FALSE(answer.record);
}

TEST_F(PidRecordStoreTest, ReadAllTakesOnlyJsonFilesDirectlyInTheDirectory) {
  ASSERT_TRUE(store_->Write(PidRecordFor("a1")));
  // Both planted copies hold a valid record of a1, so only their place or extension can keep them
  // out. If either were taken, the size would be 2.
  WriteStoreFileText(Dir() / "failed-launches" / "x.json", ReadStoreFileText(store_->PathFor("a1")));
  WriteStoreFileText(Dir() / "note.txt", ReadStoreFileText(store_->PathFor("a1")));
  const auto records = store_->ReadAll();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].agent_id, "a1");
  EXPECT_EQ(store_->Find("a1"), PidRecordFor("a1"));
  EXPECT_EQ(store_->Find("a2"), std::nullopt);
}

class MarkerCandidateStoreTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    store_ = std::make_unique<MarkerCandidateStore>(Logger("test"), (root_ / "marker-candidates").string());
  }
  std::unique_ptr<MarkerCandidateStore> store_;
  testing_support::CapturedLog log_;
};

TEST_F(MarkerCandidateStoreTest, ReadsWhatItCanAndLeavesTheRest) {
  // Reading before anything was written gives an empty list and must not create the directory.
  EXPECT_TRUE(store_->ReadAll().empty());
  EXPECT_FALSE(fs::exists(root_ / "marker-candidates"));
  const MarkerCandidate a{.agent_id = "a", .daemon_id = "d", .old_epoch = "e", .pid = 5};
  ASSERT_TRUE(store_->Write(a));
  EXPECT_EQ(ReadStoreFileText(store_->PathFor("a")), R"({"agent_id":"a","daemon_id":"d","old_epoch":"e","pid":5})");
  // The file name is not derived from the id "b", yet the candidate is accepted. Pid records
  // differ here: they are refused under another agent's name.
  WriteStoreFileText(root_ / "marker-candidates" / "x.json", R"({"agent_id":"b","daemon_id":"d","old_epoch":"e","pid":6})");
  WriteStoreFileText(root_ / "marker-candidates" / "empty.json", R"({"agent_id":"","pid":7})");
  WriteStoreFileText(root_ / "marker-candidates" / "bad.json", "{");
  auto all = store_->ReadAll();
  // Directory iteration has no defined order, so the result is sorted before it is compared by
  // index.
  std::sort(all.begin(), all.end(), [](const auto& l, const auto& r) { return l.agent_id < r.agent_id; });
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], a);
  EXPECT_EQ(all[1].agent_id, "b");
  EXPECT_TRUE(log_.Contains("MarkerCandidateStore: unparseable source"));
  EXPECT_TRUE(fs::exists(root_ / "marker-candidates" / "bad.json"));
  // The result tells whether a file was removed, so a second call for the same id gives false.
  EXPECT_TRUE(store_->Delete("a"));
  EXPECT_FALSE(store_->Delete("a"));
}

class LedgerTest : public testing_support::ScratchDirTest {
 protected:
  std::string Path() const { return (root_ / "resolved-candidates.json").string(); }
  // Each call loads the ledger anew from the same directory, so a second call in one test plays
  // the part of a restart.
  ResolvedCandidatesLedger Open() { return ResolvedCandidatesLedger(Logger("test"), root_.string(), clock_); }
  testing_support::ManualClock clock_;
  testing_support::CapturedLog log_;
};

TEST_F(LedgerTest, GenerationsAreNeverReused) {
  auto ledger = Open();
  const auto a = ledger.Upsert("A", "e0", "run", "role");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->generation, 1);
  const auto modified = fs::last_write_time(Path());
  // A known pair comes back unchanged, flow fields included, unwritten.
  const auto again = ledger.Upsert("A", "e0", "other", std::nullopt);
  EXPECT_EQ(again.value(), a.value());
  EXPECT_EQ(fs::last_write_time(Path()), modified);
  ASSERT_TRUE(ledger.Upsert("B", "e0", std::nullopt, std::nullopt));
  // A wrong generation removes nothing.
  ASSERT_TRUE(ledger.Ack({{.generation = 2, .agent_id = "A", .old_epoch = "e0"}}));
  EXPECT_EQ(ledger.Snapshot().size(), 2u);
  ASSERT_TRUE(ledger.Ack({{.generation = 1, .agent_id = "A", .old_epoch = "e0"}}));
  // The entry with generation 1 is gone but the stored counter stays at 3. The counter, not the
  // highest remaining entry, keeps acknowledged numbers from being handed out again after a
  // reload.
  EXPECT_EQ(ReadStoreFileText(Path()),
            R"({"next_generation":3,"entries":[{"generation":2,"agent_id":"B","old_epoch":"e0",)"
            R"("flow_run_id":null,"flow_role":null}]})");
  // This is the last number given out, 2, and not the next one, 3.
  EXPECT_EQ(ledger.HighestResolutionGeneration(), 2);
  // Resolving A again after its acknowledgement gives a new generation, also
  // after a restart.
  auto reopened = Open();
  EXPECT_EQ(reopened.Upsert("A", "e0", std::nullopt, std::nullopt)->generation, 3);
  EXPECT_EQ(reopened.Snapshot().front().agent_id, "B");
}

TEST_F(LedgerTest, AFailedWriteUndoesTheInsert) {
  auto ledger = Open();
  // A directory at the ledger's path makes the write fail while the scratch root stays writable.
  // It is empty, so the plain remove below can clear it.
  fs::create_directory(Path());  // the rename over it fails
  EXPECT_FALSE(ledger.Upsert("A", "e0", std::nullopt, std::nullopt));
  EXPECT_TRUE(ledger.Snapshot().empty());
  fs::remove(Path());
  // The failed insert gave its number back as well: the first entry to reach the disk gets 1, not
  // 2.
  EXPECT_EQ(ledger.Upsert("A", "e0", std::nullopt, std::nullopt)->generation, 1);
}

TEST_F(LedgerTest, LoadsDamagedFilesSafely) {
  // A counter of 0 and null entries still load, the extra member is ignored, and the first number
  // handed out is 1.
  WriteStoreFileText(Path(), R"({"next_generation":0,"entries":null,"extra":1})");
  EXPECT_EQ(Open().Upsert("A", "e", std::nullopt, std::nullopt)->generation, 1);
  WriteStoreFileText(Path(), "not json");
  auto ledger = Open();
  EXPECT_TRUE(log_.Contains("unreadable ledger — starting empty"));
  EXPECT_TRUE(ledger.Snapshot().empty());
  // The bad bytes are kept aside, and the next write starts afresh.
  bool aside = false;
  for (const auto& entry : fs::directory_iterator(root_)) {
    aside |= entry.path().filename().string().starts_with("resolved-candidates.json.corrupt-");
  }
  EXPECT_TRUE(aside);
  EXPECT_EQ(ledger.Upsert("A", "e", std::nullopt, std::nullopt)->generation, 1);
}

}  // namespace
}  // namespace drav
