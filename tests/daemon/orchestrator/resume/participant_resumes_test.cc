// What the orphan reaper learns from the resume ledger of the agents the
// previous daemon left: which participants come back, and which agents
// were stopped to be resumed.

#include "daemon/orchestrator/resume/participant_resumes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

using namespace std::chrono_literals;

// The fixture keeps one ledger with two separate stores under the scratch directory, one for main
// agents and one for participants. Tests write entries into a store and then ask a
// ParticipantResumes built by Plans() about an agent id.
class ParticipantResumesTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // Marked() names this directory as the entry's worktree. A missing worktree is itself a reason
    // to refuse a participant, so without the directory the eligible case could not come back as
    // resuming.
    std::filesystem::create_directories(root_ / "worktree");
    ledger_ = std::make_shared<ResumeLedger>(
        ResumeLedgerStore((root_ / "resume").string(), clock_, SystemAtomicWriteCalls()),
        ResumeLedgerStore((root_ / "participants").string(), clock_, SystemAtomicWriteCalls()), Logger("ledger"));
  }

  // A participant the previous daemon (instance "prior") marked for resume
  // `marked_ago` before now.
  ResumeLedgerEntry Marked(std::string agent_id, std::chrono::seconds marked_ago = 0s) const {
    // One instant fills the created, updated and resuming stamps, so `marked_ago` ages the whole
    // entry together.
    const auto at = json::DateTimeOffset::FromSystemTime(clock_.UtcNow() - marked_ago);
    ResumeLedgerEntry entry;
    entry.schema_version = 1;
    entry.agent_id = std::move(agent_id);
    entry.daemon_id = "d";
    entry.created_at = at;
    entry.updated_at = at;
    entry.vendor = "claude";
    entry.vendor_session = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    entry.state = ResumeState::kResuming;
    entry.resuming_at = at;
    entry.predecessor_instance_id = "prior";
    entry.launch = ResumeLaunchDescriptor{.worktree_path = (root_ / "worktree").string(),
                                          .work = WorkLocation::kOwnedWorktree};
    // Being a participant is a matter of this field being set. Tests that need a main-store agent
    // reset it before writing.
    entry.participant = ParticipantResume{.kind = LaunchKind::kReviewFlow};
    return entry;
  }

  ParticipantResumes Plans() const {
    return ParticipantResumes(ledger_, clock_, {.auto_resume = true, .prior_instance_id = "prior", .daemon_id = "d"},
                              Logger("plans"));
  }

  // The clock starts 56 × 365 = 20,440 days after the epoch instead of at the real time, so entry
  // ages are exact.
  testing_support::ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 56))};
  std::shared_ptr<ResumeLedger> ledger_;
};

TEST_F(ParticipantResumesTest, OnlyAParticipantTheSortWouldResumeCountsAsResuming) {
  struct Case {
    const char* name;
    std::optional<ResumeLedgerEntry> participant;
    bool resuming;
  };
  // 901 s is just past the bound: participants marked 899 s ago are still eligible, while at 901 s
  // they are stale.
  ResumeLedgerEntry stale = Marked("p", 901s);
  ResumeLedgerEntry tombstone = Marked("p");
  // A tombstone needs both the interrupted state and the `tombstone:` prefix in its last error, so
  // both fields are changed here.
  tombstone.state = ResumeState::kInterrupted;
  tombstone.last_error = "tombstone:runtime_exited";
  ResumeLedgerEntry elsewhere = Marked("p");
  elsewhere.daemon_id = "another";
  ResumeLedgerEntry other_predecessor = Marked("p");
  other_predecessor.predecessor_instance_id = "someone else";
  const Case cases[] = {
      {"eligible", Marked("p"), true},
      {"no entry", std::nullopt, false},
      {"stale", stale, false},
      {"tombstone", tombstone, false},
      {"another daemon's", elsewhere, false},
      {"not the predecessor's", other_predecessor, false},
  };
  for (const Case& c : cases) {
    // The cases share the id "p", so the previous case's entry is deleted first. Otherwise the "no
    // entry" case would find the eligible one.
    SCOPED_TRACE(c.name);
    (void)ledger_->Participants().Delete("p");
    if (c.participant) ASSERT_TRUE(ledger_->Participants().Write(*c.participant));
    EXPECT_EQ(Plans().Resuming("p"), c.resuming);
  }
}

TEST_F(ParticipantResumesTest, AnAgentWasStoppedForResumeWhenItsEntryInEitherStoreIsMarked) {
  ResumeLedgerEntry marked = Marked("a");
  marked.participant.reset();
  ASSERT_TRUE(ledger_->Main().Write(marked));
  ASSERT_TRUE(ledger_->Participants().Write(Marked("p")));
  ResumeLedgerEntry running = Marked("r");
  running.participant.reset();
  // The entry still carries the resuming instant and the predecessor that Marked() gave it. The
  // state is what keeps it from counting as stopped for resume.
  running.state = ResumeState::kRunning;
  ASSERT_TRUE(ledger_->Main().Write(running));

  const ParticipantResumes plans = Plans();
  EXPECT_TRUE(plans.StoppedForResume("a"));
  EXPECT_TRUE(plans.StoppedForResume("p"));
  EXPECT_FALSE(plans.StoppedForResume("r"));
  EXPECT_FALSE(plans.StoppedForResume("unknown"));
  // A main-store agent is no participant coming back.
  EXPECT_FALSE(plans.Resuming("a"));
}

}  // namespace
}  // namespace drav
