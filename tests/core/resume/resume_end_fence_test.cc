/*
 * Checks when the end of a session is held back because its agent is being resumed, and what is
 * otherwise stamped on the agent's ledger entry. Stamp and IsEarlierRun are tested on entries in
 * memory. The store tests write entries to a temporary ledger, call ShouldHold with a fake clock,
 * and read the entry back to see whether it changed. A last table covers the session id that each
 * vendor accepts for a resume.
 */
#include "core/resume/resume_end_fence.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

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
using testing_support::TempDir;

using Opt = std::optional<std::string>;
constexpr char kGuid[] = "0a1b2c3d-0000-4000-8000-00000000000f";
// The same GUID as kGuid in upper case without dashes. Session comparisons must treat the two as
// equal, while a stamp keeps the form it was given.
constexpr char kGuidUndashed[] = "0A1B2C3D00004000800000000000000F";

// The agent id must match the "agent" that the store tests pass to EntryPath and Hold. State,
// epochs and sessions stay at their defaults until a test sets them.
ResumeLedgerEntry Entry() {
  ResumeLedgerEntry entry;
  entry.schema_version = 1;
  entry.agent_id = "agent";
  entry.launch = ResumeLaunchDescriptor{};
  return entry;
}

// The time only has to be present to mark an end as committed. A soft flag that is absent means a
// hard end, just as false does.
ResumeLedgerEntry Committed(Opt session, std::optional<bool> soft, Opt own_session) {
  ResumeLedgerEntry entry = Entry();
  entry.end_committed_at = json::DateTimeOffset{};
  entry.end_committed_session = std::move(session);
  entry.end_committed_soft = soft;
  entry.session_id = std::move(own_session);
  return entry;
}

TEST(ResumeEndFenceTest, StampFollowsTheCommittedEnd) {
  using D = ResumeEndFence::StampDecision;
  struct Case {
    const char* name;
    ResumeLedgerEntry entry;
    Opt session;
    bool soft;
    D expected;
  };
  // Decisions list whether to stamp, the session to record and whether the end is soft. A repeated
  // end of the same session is stamped only over a soft one. For another session the entry's own
  // session decides: a match is stamped, a mismatch refused. Without one the end is stamped but no
  // session is recorded, and a hard end stays hard: hard s1 followed by soft s2 gives soft false.
  const Case cases[] = {
      {"nothing committed", Entry(), "s1", true, {true, "s1", true}},
      {"other session, no own session", Committed("s1", true, std::nullopt), "s2", true, {true, std::nullopt, true}},
      {"other session, hard committed", Committed("s1", std::nullopt, std::nullopt), "s2", true,
       {true, std::nullopt, false}},
      {"other session is the entry's own", Committed("s1", std::nullopt, kGuid), kGuidUndashed, false,
       {true, kGuidUndashed, false}},
      {"other session, not the entry's", Committed("s1", true, "s3"), "s2", true, {false, std::nullopt, false}},
      {"same session, hard", Committed("s1", std::nullopt, "s1"), "s1", false, {false, std::nullopt, false}},
      {"same session in another form, hard false", Committed(kGuid, false, kGuid), kGuidUndashed, true,
       {false, std::nullopt, false}},
      {"same session, soft", Committed(kGuid, true, kGuid), kGuidUndashed, false, {true, kGuidUndashed, false}},
      {"unknown committed session, soft", Committed(std::nullopt, true, "s1"), "s1", true, {true, std::nullopt, true}},
      {"unknown given session, soft", Committed("s1", true, "s1"), std::nullopt, false, {true, std::nullopt, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(ResumeEndFence::Stamp(c.entry, c.session, c.soft), c.expected) << c.name;
}

TEST(ResumeEndFenceTest, AnEarlierRunIsOneWhoseEpochDiffers) {
  ResumeLedgerEntry entry = Entry();
  // An entry that has no epoch offers nothing to compare, so it is not taken for an earlier run.
  EXPECT_FALSE(ResumeEndFence::IsEarlierRun(entry, "E"));
  entry.run_epoch = "E";
  EXPECT_FALSE(ResumeEndFence::IsEarlierRun(entry, "E"));
  EXPECT_TRUE(ResumeEndFence::IsEarlierRun(entry, "F"));
  // When the caller gives no epoch, the entry's launch epoch takes its place: run E with launch E
  // is the current run, run E with launch D an earlier one.
  entry.launch_epoch = "E";
  EXPECT_FALSE(ResumeEndFence::IsEarlierRun(entry, std::nullopt));
  entry.launch_epoch = "D";
  EXPECT_TRUE(ResumeEndFence::IsEarlierRun(entry, std::nullopt));
}

class ResumeEndFenceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.SetUtcNow(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  }
  bool Hold(Opt agent, Opt epoch, Opt session) {
    return ResumeEndFence::ShouldHold(agent, epoch, session, daemons_, clock_, SystemAtomicWriteCalls());
  }
  // Reads the entry and serialises it again, so equal results mean equal entry contents, not
  // necessarily identical file bytes.
  std::string Bytes() const { return *WriteResumeLedgerEntry(*ResumeLedgerStore::ReadFile(store_.EntryPath("agent")).value()); }

  // Declaration order matters: daemons_ needs the temporary directory, and store_ needs both
  // daemons_ and the clock.
  TempDir temp_;
  FakeTime clock_;
  DaemonStore daemons_{temp_ / "daemons"};
  ResumeLedgerStore store_ = ResumeLedgerStore::MainFor(daemons_, "t", clock_, SystemAtomicWriteCalls());
};

TEST_F(ResumeEndFenceStoreTest, HoldsAResumingEntryOrAnEarlierRunAndStampsOtherwise) {
  ResumeLedgerEntry resuming = Entry();
  resuming.state = ResumeState::kResuming;
  ASSERT_TRUE(store_.Write(resuming));
  const std::string before = Bytes();
  EXPECT_TRUE(Hold("agent", "E", "s1"));
  // Holding must leave the entry as it was; the end is not stamped while the agent is resuming.
  EXPECT_EQ(Bytes(), before);

  ResumeLedgerEntry running = Entry();
  running.run_epoch = "E";
  ASSERT_TRUE(store_.Write(running));
  EXPECT_TRUE(Hold("agent", "F", "s1"));
  EXPECT_FALSE(Hold("agent", "E", "s1"));
  const auto stamped = ResumeLedgerStore::ReadFile(store_.EntryPath("agent")).value();
  EXPECT_EQ(stamped->end_committed_at->ToString(), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(stamped->end_committed_epoch, "E");
  EXPECT_EQ(stamped->end_committed_session, "s1");
  // A hard end is stored as an absent flag, not as false.
  EXPECT_EQ(stamped->end_committed_soft, std::nullopt);
  // Stamping leaves the entry's own update time alone.
  EXPECT_EQ(stamped->updated_at, running.updated_at);

  // A second hard end of the same session: neither held nor stamped again.
  const std::string after_first = Bytes();
  // One hour later, so that a second stamp would carry a different time and show up in Bytes.
  clock_.SetUtcNow(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'003'600)));
  EXPECT_FALSE(Hold("agent", "E", "s1"));
  EXPECT_EQ(Bytes(), after_first);
}

TEST_F(ResumeEndFenceStoreTest, FindsTheAgentBySessionAndRecordsASoftEnd) {
  ResumeLedgerEntry entry = Entry();
  entry.session_id = kGuid;
  ASSERT_TRUE(store_.Write(entry));
  const ResumeEndFence::Locate locate = [&](const std::string& id) {
    return ResumeLedgerStore::LocateByAgentId(daemons_, id, clock_, SystemAtomicWriteCalls());
  };
  EXPECT_FALSE(ResumeEndFence::ShouldHold("agent", std::nullopt, kGuidUndashed, locate, clock_, /*soft=*/true));
  EXPECT_EQ(ResumeLedgerStore::ReadFile(store_.EntryPath("agent")).value()->end_committed_soft, true);
  // The entry's session has dashes and matches, but the stamp records the caller's spelling.
  EXPECT_EQ(ResumeLedgerStore::ReadFile(store_.EntryPath("agent")).value()->end_committed_session, kGuidUndashed);

  // Copied from the entry as it was before the stamp, so writing it also clears the committed end.
  ResumeLedgerEntry resuming = entry;
  resuming.state = ResumeState::kResuming;
  ASSERT_TRUE(store_.Write(resuming));
  // With no agent id given, the entry has to be found through its session, again across the two
  // GUID spellings.
  EXPECT_TRUE(ResumeEndFence::ShouldHold(std::nullopt, std::nullopt, kGuidUndashed, daemons_, clock_,
                                         SystemAtomicWriteCalls()));
}

TEST_F(ResumeEndFenceStoreTest, NoEntryABusyLockOrAFailingLookupIsNotHeld) {
  EXPECT_FALSE(Hold("agent", "E", "s1"));
  // Neither an agent nor a session is given, so there is nothing to look up.
  EXPECT_FALSE(Hold(std::nullopt, "E", std::nullopt));
  ResumeLedgerEntry resuming = Entry();
  resuming.state = ResumeState::kResuming;
  ASSERT_TRUE(store_.Write(resuming));
  {
    FlockHolder holder(ResumeEntryLock::LockPath(store_.EntryPath("agent")));
    // Clears earlier waits so that the count covers this call alone: 49 waits of 20 ms make 980
    // ms, just under the limit.
    clock_.waits.clear();
    EXPECT_FALSE(Hold("agent", "E", "s1"));
    EXPECT_EQ(clock_.waits.size(), 49u);  // 1 s of 20 ms polls
  }
  // The return type has to be written out, because a lambda that only throws would be deduced to
  // return void and would not fit Locate.
  const ResumeEndFence::Locate throwing = [](const std::string&) -> std::optional<ResumeLedgerStore> {
    throw std::runtime_error("lookup failed");
  };
  EXPECT_FALSE(ResumeEndFence::ShouldHold("agent", "E", "s1", throwing, clock_));
  // The same entry is held once the lock is free and the lookup works, so the two refusals above
  // did not come from its state.
  EXPECT_TRUE(Hold("agent", "E", "s1"));
}

TEST(NativeResumeIdTest, AnswersTheIdEachVendorAccepts) {
  struct Case {
    Opt vendor;
    Opt session;
    Opt expected;
  };
  // Vendor names ignore case. Codex, claude and cursor need a GUID, which is trimmed and rewritten
  // in lower case with dashes, whereas opencode and copilot ids are not rewritten as GUIDs. The
  // copilot check is case-sensitive: "senc1abc" is refused and "Senc1abc" accepted. A valid GUID
  // does not help gemini or a missing vendor.
  const Case cases[] = {
      {"Codex", "  0A1B2C3D-0000-4000-8000-00000000000F \t", kGuid},
      {"claude", "0a1b2c3d00004000800000000000000f", kGuid},
      {"claude", "{0a1b2c3d-0000-4000-8000-00000000000f}", kGuid},
      {"claude", "not-a-guid", std::nullopt},
      {"opencode", "  ses_abc ", "ses_abc"},
      {"Cursor", "0A1B2C3D00004000800000000000000F", kGuid},
      {"copilot", "senc1abc", std::nullopt},
      {"copilot", "Senc1abc", "Senc1abc"},
      {"gemini", kGuid, std::nullopt},
      {"claude", "   ", std::nullopt},
      {std::nullopt, kGuid, std::nullopt},
      {"", kGuid, std::nullopt},
      {"codex", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NativeResumeId::For(c.vendor, c.session), c.expected)
        << c.vendor.value_or("<none>") << " " << c.session.value_or("<none>");
  }
}

}  // namespace
}  // namespace drav
