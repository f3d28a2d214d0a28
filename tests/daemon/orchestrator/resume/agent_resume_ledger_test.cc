// The shutdown's mark of a resume entry, the waiting-state writer's life
// against its ledger's, and the replay of a saved terminal ring.

#include "daemon/orchestrator/resume/agent_resume_ledger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/async/clock.h"
#include "daemon/orchestrator/agent_activity_clock.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/resume/ring_replay.h"
#include "tests/support/activity_observer_double.h"
#include "tests/support/ended_runtime.h"
#include "tests/support/faulty_atomic_write_calls.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

// Takes whole Unix seconds, so At(5000) equals the facts' time_point of 5000 seconds and the two
// can be compared directly.
json::DateTimeOffset At(int64_t seconds) { return json::DateTimeOffset::FromUnixNanos(seconds * 1'000'000'000); }

// The temporary stream is closed at the end of its statement, so the file is complete before the
// check. No directory is created: if the parent is missing, the result is false.
bool WriteRingFile(const std::string& path) {
  std::ofstream(path) << "ring";
  return std::filesystem::exists(path);
}

// The baseline that the tests alter. Creation and update share the time 1000, so a later stamp
// such as 5000 stands out, and of the launch fields only the title is set.
ResumeLedgerEntry Stored() {
  ResumeLedgerEntry entry;
  entry.schema_version = 1;
  entry.agent_id = "a1";
  entry.created_at = At(1000);
  entry.updated_at = At(1000);
  entry.session_id = "11111111-1111-1111-1111-111111111111";
  entry.launch = ResumeLaunchDescriptor{.title = "first title"};
  return entry;
}

TEST(AgentResumeLedgerTest, TheShutdownMarkResumesUnlessTheSessionEndIsCommitted) {
  const LedgerWriter writer{.daemon_id = "d", .instance_id = "instance-2", .run_epoch = "epoch"};
  const std::string session = "11111111-1111-1111-1111-111111111111";
  // The last turn lies between the two soft ends of the table: 2000 is before it and 4000 after
  // it.
  const int64_t turn_at = At(3000).utc_ticks;
  struct Case {
    const char* name;
    std::optional<json::DateTimeOffset> end_at;
    std::optional<bool> soft;
    std::optional<std::string> end_session;
    bool participant;
    std::optional<ResumeState> expected;  // none: left unchanged
    // Not checked when expected is empty, because there is no marked entry to look at.
    bool end_kept;
  };
  // A hard end of this session, or of an unnamed one, interrupts even though a turn started later
  // (2000 against 3000). A soft end yields to a later turn: at 2000 it is dropped and the agent
  // resumes, at 4000 it stands. An end naming another session does not stop the resume, yet stays
  // in the entry.
  const Case cases[] = {
      {"no end", std::nullopt, std::nullopt, std::nullopt, false, ResumeState::kResuming, false},
      {"hard end of this session", At(2000), std::nullopt, session, false, ResumeState::kInterrupted, true},
      {"hard end, session unknown", At(2000), std::nullopt, std::nullopt, false, ResumeState::kInterrupted, true},
      {"hard end of another session", At(2000), std::nullopt, "22222222-2222-2222-2222-222222222222", false,
       ResumeState::kResuming, true},
      {"soft end before the last turn", At(2000), true, session, false, ResumeState::kResuming, false},
      {"soft end after the last turn", At(4000), true, session, false, ResumeState::kInterrupted, true},
      {"participant with a committed end", At(2000), std::nullopt, session, true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    ResumeLedgerEntry stored = Stored();
    stored.end_committed_at = c.end_at;
    stored.end_committed_soft = c.soft;
    stored.end_committed_session = c.end_session;
    if (c.participant) stored.participant = ParticipantResume{.kind = LaunchKind::kReviewFlow};
    // The vendor session and the shown title come from these facts and overwrite the stored entry:
    // "first title" becomes "shown title", whether the entry ends up resuming or interrupted.
    const ResumeEntryContent::MarkFacts facts{.session_id = session,
                                              .vendor_session = "vendor-1",
                                              .resolved_title = "shown title",
                                              .nothing_in_flight = true,
                                              .last_turn_started_utc_ticks = turn_at,
                                              .now = std::chrono::system_clock::time_point(std::chrono::seconds(5000))};
    std::optional<ResumeLedgerEntry> marked = ResumeEntryContent::MarkedForResume(stored, facts, writer);
    // Asserted before the entry is dereferenced; the participant case then has nothing more to
    // check.
    ASSERT_EQ(marked.has_value(), c.expected.has_value()) << c.name;
    if (!marked) continue;
    EXPECT_EQ(marked->state, *c.expected) << c.name;
    EXPECT_EQ(marked->updated_at, At(5000)) << c.name;
    EXPECT_EQ(marked->awaiting_input, true) << c.name;
    EXPECT_EQ(marked->vendor_session, "vendor-1") << c.name;
    EXPECT_EQ(marked->launch->title, "shown title") << c.name;
    EXPECT_EQ(marked->end_committed_at.has_value(), c.end_kept) << c.name;
    // The instance writing the mark records itself as the predecessor, which ResumingClaims()
    // later reports for an agent being resumed.
    if (*c.expected == ResumeState::kResuming) {
      EXPECT_EQ(marked->predecessor_instance_id, "instance-2") << c.name;
      EXPECT_EQ(marked->resuming_at, At(5000)) << c.name;
    } else {
      EXPECT_EQ(marked->last_error, "session_end_committed") << c.name;
      EXPECT_FALSE(marked->resuming_at) << c.name;
    }
  }
}

TEST(AgentResumeLedgerTest, AParticipantWithoutVendorSessionIsNotMarked) {
  ResumeLedgerEntry stored = Stored();
  stored.participant = ParticipantResume{.kind = LaunchKind::kReviewFlow};
  const ResumeEntryContent::MarkFacts facts{.now = std::chrono::system_clock::time_point(std::chrono::seconds(5000))};
  // The stored entry has no committed end, so this refusal is a separate one from that of the
  // participant case in the table above.
  EXPECT_FALSE(ResumeEntryContent::MarkedForResume(stored, facts, LedgerWriter{}));
}

TEST(AgentResumeLedgerTest, AParticipantsStateKeepsWhatItsLaunchAskedForWithoutTheCheckedConnection) {
  // Every field here differs from what the new launch asks for, so the result shows which side
  // each value came from.
  const ParticipantResume earlier{.kind = LaunchKind::kReviewFlow,
                                  .mcp_allowlist = std::vector<std::string>{"old-mcp"},
                                  .tools = std::vector<std::string>{"Old"},
                                  .certification = ReviewerCertificationRequirement{.revision = "r1"},
                                  .activity_seq = 41,
                                  .age_ms = 9000,
                                  .last_round_input = "round 3"};
  LaunchAgentCommand asked;
  asked.tools = std::vector<std::string>{"Read", "Grep"};
  asked.mcp_allowlist = std::vector<std::string>{"review"};
  // The last two fields tie the request to one connection and one CLI version. They are filled in
  // here so that the expected empty strings prove they were removed, while vendor and revision
  // stay.
  asked.reviewer_certification = ReviewerCertificationRequirement{
      .vendor = "claude", .revision = "r2", .expected_daemon_connection_id = "conn-1", .expected_cli_version = "2.1.0"};
  struct Case {
    const char* name;
    LaunchAgentCommand command;
    std::optional<ParticipantResume> earlier;
    ParticipantResume expected;
  };
  ParticipantResume from_launch{
      .kind = LaunchKind::kReviewFlow,
      .mcp_allowlist = asked.mcp_allowlist,
      .tools = asked.tools,
      .certification = ReviewerCertificationRequirement{
          .vendor = "claude", .revision = "r2", .expected_daemon_connection_id = "", .expected_cli_version = ""}};
  // What the launch asks for replaces the earlier lists and is not merged with them: the tools
  // become Read and Grep, without Old. The activity count, the age and the last round's input are
  // not part of a launch, so they carry over from the earlier state.
  ParticipantResume over_earlier = from_launch;
  over_earlier.activity_seq = 41;
  over_earlier.age_ms = 9000;
  over_earlier.last_round_input = "round 3";
  // In the third case the command is empty, and the earlier state has to come back whole,
  // including its old tools and certification.
  for (const Case& c : std::vector<Case>{{"a first launch", asked, std::nullopt, from_launch},
                                         {"a resume that asks again", asked, earlier, over_earlier},
                                         {"a resume that asks nothing", LaunchAgentCommand{}, earlier, earlier}}) {
    EXPECT_EQ(ResumeEntryContent::ParticipantOf(LaunchKind::kReviewFlow, c.command, c.earlier), c.expected) << c.name;
  }
}

TEST(AgentResumeLedgerTest, ARewriteKeepsTheEarlierEntrysCreationEpochAndConsent) {
  // The fresh entry says 5000 and "this-run", the earlier one 1000 and "first-run"; a rewrite must
  // not make an old agent look newly created.
  ResumeLedgerEntry fresh = Stored();
  fresh.created_at = At(5000);
  fresh.launch_epoch = "this-run";
  // Cleared explicitly, so the true expected after the merge can only have come from the earlier
  // entry.
  fresh.launch->scratch_workspace.reset();
  ResumeLedgerEntry earlier = Stored();
  earlier.launch_epoch = "first-run";
  earlier.launch->permission_mode = "plan";
  earlier.launch->consent_source = "rules";
  earlier.launch->consent_at = "2026-03-01T13:05:09.0000000+00:00";
  earlier.launch->scratch_workspace = true;
  const ResumeLedgerEntry merged = ResumeEntryContent::WithEarlier(fresh, earlier);
  EXPECT_EQ(merged.created_at, At(1000));
  EXPECT_EQ(merged.launch_epoch, "first-run");
  EXPECT_EQ(merged.launch->permission_mode, "plan");
  EXPECT_EQ(merged.launch->consent_source, "rules");
  EXPECT_EQ(merged.launch->consent_at, earlier.launch->consent_at);
  EXPECT_EQ(merged.launch->scratch_workspace, true);
  // An earlier entry of a launch before epochs were kept leaves this run's.
  earlier.launch_epoch.reset();
  EXPECT_EQ(ResumeEntryContent::WithEarlier(fresh, earlier).launch_epoch, "this-run");
}

class AgentResumeLedgerFilesTest : public testing_support::ScratchDirTest {
 protected:
  // The stores under the scratch directory.
  std::shared_ptr<ResumeLedger> MakeLedger() const {
    // Both stores write real files, the second in a subdirectory of the first. Every call builds a
    // new ledger over the same paths.
    return std::make_shared<ResumeLedger>(
        ResumeLedgerStore((root_ / "resume").string(), SystemClock(), SystemAtomicWriteCalls()),
        ResumeLedgerStore((root_ / "resume" / "p").string(), SystemClock(), SystemAtomicWriteCalls()), Logger("test"));
  }
};

TEST_F(AgentResumeLedgerFilesTest, AShutdownThatEndsAgentsLeavesOnlyInterruptedEntries) {
  const std::shared_ptr<ResumeLedger> ledger = MakeLedger();
  AgentResumeLedger entries(ledger, SystemClock(), LedgerWriter{}, Logger("test"));
  struct Case {
    std::string id;
    ResumeState state;
    bool live;
    bool stays;
  };
  // An entry goes only if it is running or resuming and its id is not in the list passed in. The
  // last case has the same state as the first and stays only because it is listed.
  const Case cases[] = {
      {"running elsewhere", ResumeState::kRunning, false, false},
      {"resuming elsewhere", ResumeState::kResuming, false, false},
      {"interrupted", ResumeState::kInterrupted, false, true},
      {"running here", ResumeState::kRunning, true, true},
  };
  std::vector<std::string> live;
  for (const Case& c : cases) {
    ResumeLedgerEntry entry = Stored();
    entry.agent_id = c.id;
    entry.state = c.state;
    ASSERT_TRUE(ledger->Main().Write(entry));
    // Each entry gets a ring file so the loop at the end can check that the two stay or go
    // together; a ring left behind would belong to no entry.
    ASSERT_TRUE(WriteRingFile(ledger->Main().RingPath(c.id)));
    if (c.live) live.push_back(c.id);
  }
  testing_support::RunAwaitable(entries.WithdrawForEndedAgentsAsync(live));
  for (const Case& c : cases) {
    EXPECT_EQ(std::filesystem::exists(ledger->Main().EntryPath(c.id)), c.stays) << c.id;
    EXPECT_EQ(std::filesystem::exists(ledger->Main().RingPath(c.id)), c.stays) << c.id;
  }
}

TEST_F(AgentResumeLedgerFilesTest, TheServerIsToldOfEveryAgentBeingResumedButPrivateOnes) {
  const std::shared_ptr<ResumeLedger> ledger = MakeLedger();
  AgentResumeLedger entries(ledger, SystemClock(), LedgerWriter{}, Logger("test"));
  struct Case {
    std::string id;
    std::optional<std::string> predecessor;
    std::optional<std::string> daemon_instance;
    bool is_private;
    std::optional<std::string> claimed_predecessor;  // none: no claim
  };
  // The claim falls back step by step: the predecessor "i-0" if there is one, else the daemon
  // instance "i-1", else an empty string. An empty predecessor is still a claim, whereas nullopt
  // in the last column means that the agent is not reported at all.
  const Case cases[] = {
      {"a-predecessor", "i-0", "i-1", false, "i-0"},
      {"b-daemon-instance", std::nullopt, "i-1", false, "i-1"},
      {"c-neither", std::nullopt, std::nullopt, false, ""},
      {"d-private", "i-0", "i-1", true, std::nullopt},
  };
  for (const Case& c : cases) {
    ResumeLedgerEntry entry = Stored();
    entry.agent_id = c.id;
    entry.predecessor_instance_id = c.predecessor;
    entry.daemon_instance_id = c.daemon_instance;
    entry.session_id = "session-" + c.id;
    entry.launch->is_private = c.is_private;
    // This call puts the entry into the set that ResumingClaims() reports.
    ASSERT_TRUE(entries.BeginResuming(entry)) << c.id;
  }
  std::vector<ResumingAgentClaim> claims = entries.ResumingClaims();
  for (const Case& c : cases) {
    // Looked up by id, so the test does not depend on the order of the claims.
    auto claim = std::find_if(claims.begin(), claims.end(), [&](const auto& one) { return one.agent_id == c.id; });
    ASSERT_EQ(claim != claims.end(), c.claimed_predecessor.has_value()) << c.id;
    if (claim == claims.end()) continue;
    EXPECT_EQ(claim->predecessor_instance_id, *c.claimed_predecessor) << c.id;
    EXPECT_EQ(claim->session_id, "session-" + c.id) << c.id;
  }
  // An entry that leaves the set is no longer claimed.
  entries.StopResuming("a-predecessor");
  // The earlier vector is a copy and does not change, so the claims are asked for again. Three
  // were reported before and one has left; the private agent was never among them.
  claims = entries.ResumingClaims();
  EXPECT_EQ(claims.size(), 2u);
}

TEST_F(AgentResumeLedgerFilesTest, ALedgerGoesOnlyOnceItsWaitingStateWriterIsDone) {
  // A daemon stopping while the writer it started on the pool is in the
  // middle of a write (the disk is slow), with one more change of the wait
  // arrived meanwhile: the ledger, which owns the stores, must outlive both
  // writes.
  testing_support::FaultyAtomicWriteCalls writes;
  const std::string directory = (root_ / "resume").string();
  const ResumeLedgerEntry stored = Stored();
  // Written through the same `writes` and before the hold is set: it is not held up, but it does
  // count as the first of the three renames below.
  ASSERT_TRUE(ResumeLedgerStore(directory, SystemClock(), writes).Write(stored));
  // This io_context is never run; it only supplies the executor that an AgentInstance needs.
  boost::asio::io_context io;
  auto agent = std::make_shared<AgentInstance>(io.get_executor(), AgentInstance::Launch{.id = stored.agent_id},
                                               MakeShared<testing_support::EndedRuntime>());
  agent->activity_clock = std::make_shared<AgentActivityClock>(SystemClock(), testing_support::UnwatchedActivity());
  // Changes left unwritten when the stores went: none once the writer is done.
  std::atomic<int32_t> unwritten_when_freed = -1;
  // The deleter notes the count of unwritten changes at the moment the last reference goes, just
  // before the stores are freed. The starting value of -1 tells "never freed" apart from "freed
  // with nothing left to write".
  std::shared_ptr<const ResumeLedger> stores(
      new ResumeLedger(ResumeLedgerStore(directory, SystemClock(), writes),
                       ResumeLedgerStore((root_ / "resume" / "p").string(), SystemClock(), writes), Logger("test")),
      [&](const ResumeLedger* freed) {
        unwritten_when_freed = agent->unpersisted_wait_edges.load();
        delete freed;
      });
  // The reference is moved in, not copied. If the test kept one of its own, resetting the ledger
  // would not free the stores and the deleter would record nothing in time.
  auto entries = std::make_unique<AgentResumeLedger>(std::move(stores), SystemClock(), LedgerWriter{}, Logger("test"));

  // Set before the writer starts, otherwise its write could slip through before the hold.
  writes.HoldNext("write");
  agent->activity_clock->SetAwaitingInput(true, false);
  entries->PersistWaitingSoon(agent);
  // Without this wait the second change could arrive before the first write began, and a single
  // round might then cover both.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return writes.Holding(); }));
  // The agent is busy again before the first write is down: the writer
  // takes it in a second round instead of a second writer starting.
  agent->activity_clock->SetAwaitingInput(false, false);
  entries->PersistWaitingSoon(agent);

  std::atomic<bool> destroyed = false;
  // The reset is expected to block until the writer is done, and Release() comes later on the
  // test's thread, so resetting here directly would never return.
  std::thread stopping([&] {
    entries.reset();
    destroyed = true;
  });
  // Passes when the wait runs out: 300 ms go by with the write still held and the destructor must
  // not have returned. Each passing run therefore takes at least that long.
  EXPECT_FALSE(testing_support::WaitUntil([&] { return destroyed.load(); }, std::chrono::milliseconds(300)))
      << "the ledger was destroyed while its writer was held in a write";
  // The join has to follow the release, because the stopping thread waits for the held write.
  writes.Release();
  stopping.join();
  // The writer's own end, whatever its ledger did: it still makes its calls
  // through `writes`.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return agent->unpersisted_wait_edges.load() == 0; }));

  // Zero, and not -1, shows both that the stores were freed and that the second change had been
  // written by then.
  EXPECT_EQ(unwritten_when_freed.load(), 0);
  EXPECT_EQ(writes.Count("rename"), 3u);  // the first entry and both rounds
  // Read back from disk through a new store on the same directory, as the ledger's own stores are
  // gone by now.
  Result<std::optional<ResumeLedgerEntry>> after =
      ResumeLedgerStore::ReadFile(ResumeLedgerStore(directory, SystemClock(), writes).EntryPath(stored.agent_id));
  ASSERT_TRUE(after && *after);
  // The second change, back to not waiting, must be the one that lasts; true here would mean that
  // only the first round reached the file.
  EXPECT_EQ((*after)->awaiting_input, false);
}

// Letters repeat every 23 bytes: index 22 is 'w' and index 23 is 'a' again. As 23 does not divide
// a power of two, a piece that is lost, doubled or out of place shifts the pattern and fails the
// comparison.
std::string Bytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

TEST(RingReplayTest, TheRingsTailIsAppendedInPiecesAndTheBannerFollows) {
  ASSERT_EQ(kRestartBanner.size(), 56u);
  struct Case {
    size_t ring;
    size_t pieces;  // before the banner
  };
  // An empty ring adds no piece, only the banner. 65536 bytes still fit in one piece and one byte
  // more starts a second; three full pieces and 5 bytes give a fourth.
  for (const Case c :
       {Case{0, 0}, Case{1, 1}, Case{65536, 1}, Case{65537, 2}, Case{3 * kRingReplayPieceBytes + 5, 4}}) {
    // A new buffer for each case, so the chunk count covers this replay alone.
    TerminalOutputBuffer buffer;
    const std::string ring = Bytes(c.ring);
    ReplayRing(buffer, ring);
    const std::vector<TerminalChunk> chunks = buffer.GetAll();
    ASSERT_EQ(chunks.size(), c.pieces + 1) << c.ring;
    for (size_t i = 0; i < c.pieces; ++i) EXPECT_LE(chunks[i]->size(), kRingReplayPieceBytes) << c.ring;
    EXPECT_EQ(*chunks.back(), kRestartBanner) << c.ring;
    const std::string snapshot = buffer.Snapshot();
    // The exact text is compared only when ring and banner fit the buffer's budget, since beyond
    // it the buffer need not hold everything. The check of the last chunk above applies in either
    // case.
    if (c.ring + kRestartBanner.size() <= TerminalOutputBuffer::kBudgetBytes) {
      EXPECT_EQ(snapshot, ring + std::string(kRestartBanner)) << c.ring;
    }
  }
}

TEST(RingReplayTest, ALongerRingIsReplayedFromItsLastTwoMebibytes) {
  // The replay into a buffer of its own shows what it appended.
  const std::string ring = Bytes(3 * 1024 * 1024 + 5);
  TerminalOutputBuffer buffer;
  ReplayRing(buffer, ring);
  const std::string snapshot = buffer.Snapshot();
  // The buffer keeps whole pieces within its own budget: the tail of the
  // ring, and the banner last.
  ASSERT_GT(snapshot.size(), kRestartBanner.size());
  // The banner's length is known, so cutting it off the end leaves just the ring bytes that were
  // kept.
  const std::string replayed = snapshot.substr(0, snapshot.size() - kRestartBanner.size());
  EXPECT_EQ(snapshot.substr(replayed.size()), kRestartBanner);
  EXPECT_LE(replayed.size(), kRingReplayBytes);
  // Compared with a suffix of the same length, so the kept bytes must run without a gap right up
  // to the ring's last byte, however many the buffer held on to.
  EXPECT_EQ(replayed, ring.substr(ring.size() - replayed.size()));
  // Because whole pieces are dropped, up to one may be missing at the front: with 2 MiB and pieces
  // of 65536 bytes, at least 2031616 bytes must remain.
  EXPECT_GE(replayed.size(), kRingReplayBytes - kRingReplayPieceBytes);
}

}  // namespace
}  // namespace drav
