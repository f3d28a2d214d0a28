/*
 * Checks how a restarted daemon finds and ends agent processes left by its earlier runs, using
 * real processes and signals. Candidates come from pid records on disk and from markers in process
 * environments; a pass signals a process only when it can still be identified, enters the agents
 * that are gone in a ledger and reports the undecided ones as blocked. The tests then compare
 * running processes, records, ledger and log. Where a process ignores SIGTERM, the grace runs on a
 * manual clock, so the test polls the event loop and advances that clock in turn.
 */
#include "daemon/orchestrator/agent_process_recovery.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/process/agent_environment.h"
#include "core/process/proc_stat.h"
#include "core/process/process_identity.h"
#include "core/process/process_start_token.h"
#include "core/process/process_tree.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/orchestrator_null_parts.h"
#include "tests/support/orphan_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::AwaitInTest;
using testing_support::OrphanProcess;

constexpr const char* kDaemonId = "daemon-under-test";
// Epochs tell runs of one daemon apart: a record or marker with kOldEpoch belongs to an earlier
// run and may be reaped, one with kEpoch belongs to this run and is left alone.
constexpr const char* kEpoch = "epoch-now";
constexpr const char* kOldEpoch = "epoch-before";

// Gives a task without a result a value to assert on: true is reached only if the task completes,
// since an exception passes through co_await and skips the co_return.
boost::asio::awaitable<bool> Finished(boost::asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

// Resume plans a test sets: the agents being resumed and those the earlier
// run stopped to resume.
class SettableResumePlans final : public IResumePlans {
 public:
  bool Resuming(std::string_view agent_id) const override { return resuming.contains(std::string(agent_id)); }
  bool StoppedForResume(std::string_view agent_id) const override {
    return stopped_for_resume.contains(std::string(agent_id));
  }
  std::set<std::string> resuming;
  std::set<std::string> stopped_for_resume;
};

class AgentProcessRecoveryTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // Each test has its own daemon id, so that leftovers of another test
    // running at the same time are never its candidates.
    daemon_id_ = std::string(kDaemonId) + "-" + root_.filename().string();
    recovery_ = std::make_unique<AgentProcessRecovery>(AgentProcessRecovery::Options{
        .state_directory = root_.string(),
        .daemon_id = daemon_id_,
        .epoch = kEpoch,
        .clock = SystemClock(),
        .uid = ::getuid()},
        plans_);
  }

  // Describes a running orphan truthfully, with its real pid and start token. Tests then overwrite
  // start_identity or identity_kind to make the cases in which the process must not be signalled.
  AgentPidRecord RecordFor(std::string id, const OrphanProcess& orphan, std::string epoch) const {
    return {.agent_id = std::move(id),
            .pid = orphan.pid(),
            .start_identity = orphan.token(),
            .identity_kind = PidIdentityKind::kPresent,
            .kind = "Default",
            .vendor = "claude",
            .flow_run_id = "run-1",
            .flow_role = "author",
            .daemon_id = daemon_id_,
            .daemon_epoch = std::move(epoch)};
  }

  // Runs one pass to its end on io_. The recovery_ made in SetUp uses the system clock, so a
  // process that ignores SIGTERM would cost the grace in real time here.
  void Pass() { EXPECT_TRUE(AwaitInTest(io_, Finished(recovery_->ReapOrphansOnceAsync({})))); }

  // Each entry is written as agent@epoch, such as "leftover@epoch-before", and sorted, so that
  // expectations do not depend on the order in which agents were settled.
  std::vector<std::string> LedgerIds() const {
    std::vector<std::string> ids;
    for (const auto& entry : recovery_->Ledger().Snapshot()) ids.push_back(entry.agent_id + "@" + entry.old_epoch);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // For a test whose kills wait out a grace: outlives the loop and recovery_.
  testing_support::ManualClock manual_clock_;
  boost::asio::io_context io_;
  testing_support::CapturedLog log_;
  std::string daemon_id_;
  // "resumed" is being resumed; a test adds what the earlier run stopped
  // to resume.
  Shared<SettableResumePlans> plans_ = [] {
    Shared<SettableResumePlans> plans = MakeShared<SettableResumePlans>();
    plans->resuming = {"resumed"};
    return plans;
  }();
  std::unique_ptr<AgentProcessRecovery> recovery_;
};

// Returns a pid that has just been freed: waitpid reaps the child, so no zombie holds the number
// any more. The child leaves through _exit, which runs none of the exit handlers and flushes none
// of the buffers it copied from the test process.
pid_t ReapedChildPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// The six processes are alike and only their records differ. The record of this run is left alone.
// Of the old ones, a matching identity gets the process ended; a different identity of the same
// scheme proves that the pid was reused, so only the record goes; an identity that cannot be
// compared, of another scheme or missing, proves nothing, so process and record stay and the agent
// is reported as blocked.
TEST_F(AgentProcessRecoveryTest, ReapsRecordsOfEarlierRunsOnly) {
  OrphanProcess current(root_ / "current", {});
  OrphanProcess leftover(root_ / "leftover", {});
  OrphanProcess resumed(root_ / "resumed", {});
  OrphanProcess reused(root_ / "reused", {});
  OrphanProcess legacy(root_ / "legacy", {});
  OrphanProcess unavailable(root_ / "unavailable", {});
  AgentPidRecordStore& records = recovery_->Records();
  ASSERT_TRUE(records.Write(RecordFor("current", current, kEpoch)));
  ASSERT_TRUE(records.Write(RecordFor("leftover", leftover, kOldEpoch)));
  ASSERT_TRUE(records.Write(RecordFor("resumed", resumed, kOldEpoch)));
  // Set after recovery_ was built: it shares plans_ with the test, so the pass still sees the
  // change.
  plans_->stopped_for_resume.insert("resumed");
  AgentPidRecord reused_record = RecordFor("reused", reused, kOldEpoch);
  // Replaces only what follows the last colon, so a token "x:50" would become "x:1": the same
  // scheme, but another process start.
  reused_record.start_identity = reused.token().substr(0, reused.token().rfind(':')) + ":1";
  ASSERT_TRUE(records.Write(reused_record));
  AgentPidRecord legacy_record = RecordFor("legacy", legacy, kOldEpoch);
  legacy_record.start_identity = "other-scheme:1";
  ASSERT_TRUE(records.Write(legacy_record));
  AgentPidRecord unavailable_record = RecordFor("unavailable", unavailable, kOldEpoch);
  unavailable_record.start_identity = "";
  unavailable_record.identity_kind = PidIdentityKind::kIdentityUnavailable;
  ASSERT_TRUE(records.Write(unavailable_record));
  EXPECT_EQ(recovery_->Reaper().CurrentDiscovery().marker_scan_state, MarkerScanState::kNotApplicable);

  Pass();

  EXPECT_TRUE(current.Running());
  EXPECT_TRUE(records.Exists("current"));
  EXPECT_FALSE(leftover.Running());
  EXPECT_FALSE(resumed.Running());
  EXPECT_TRUE(reused.Running()) << "a reused pid is never signalled";
  EXPECT_TRUE(legacy.Running());
  EXPECT_TRUE(unavailable.Running());
  for (const char* gone : {"leftover", "resumed", "reused"}) EXPECT_FALSE(records.Exists(gone)) << gone;
  EXPECT_TRUE(records.Exists("legacy"));
  EXPECT_TRUE(records.Exists("unavailable"));

  EXPECT_TRUE(log_.Contains("reaped leftover agent leftover (pid " + std::to_string(leftover.pid()) +
                            ") from a prior daemon run"));
  EXPECT_TRUE(log_.Contains("agent resumed (pid " + std::to_string(resumed.pid()) +
                            ") was still running after the prior daemon run stopped it to be resumed; ended it"));
  EXPECT_TRUE(log_.Contains("agent reused (pid " + std::to_string(reused.pid()) +
                            ") of a prior daemon run had already exited; cleared its record"));
  EXPECT_TRUE(log_.Contains("legacy_unresolvable record for legacy"));
  EXPECT_TRUE(log_.Contains("identity_unavailable record for unavailable"));

  EXPECT_EQ(LedgerIds(), (std::vector<std::string>{"leftover@epoch-before", "resumed@epoch-before",
                                                   "reused@epoch-before"}));
  for (const auto& entry : recovery_->Ledger().Snapshot()) {
    // The flow fields are withheld for an agent this run resumes.
    EXPECT_EQ(entry.flow_run_id.has_value(), entry.agent_id != "resumed") << entry.agent_id;
  }
  std::vector<UnresolvedStartupCandidate> blocked = recovery_->Reaper().BlockedCandidates();
  std::sort(blocked.begin(), blocked.end(), [](const auto& l, const auto& r) { return l.agent_id < r.agent_id; });
  // An assertion rather than an expectation, because the lines below index both elements.
  ASSERT_EQ(blocked.size(), 2u);
  EXPECT_EQ(blocked[0].agent_id, "legacy");
  EXPECT_EQ(blocked[0].reason, StartupCandidateUnresolvedReason::kLegacyUnresolvable);
  EXPECT_EQ(blocked[0].flow_run_id, "run-1");
  EXPECT_EQ(blocked[1].agent_id, "unavailable");
  EXPECT_EQ(blocked[1].reason, StartupCandidateUnresolvedReason::kIdentityUnresolvable);
  const StartupDiscovery discovery = recovery_->Reaper().CurrentDiscovery();
  EXPECT_EQ(discovery.marker_scan_state, MarkerScanState::kComplete);
  EXPECT_TRUE(discovery.last_successful_scan_at.has_value());
}

// None of these agents has a pid record, so the pass has only markers to go by. The daemon id must
// match as a whole, as the other daemon's merely adds "-x", and the epoch must not be this run's.
// Candidates stored by an earlier pass are settled too: a dead pid counts as gone, while a live
// process without the markers is not signalled and its candidate stays pending.
TEST_F(AgentProcessRecoveryTest, TheEnvironmentScanEndsOnlyThisDaemonsEarlierAgents) {
  // The marked agent ignores SIGTERM: the kill's grace runs on the manual clock.
  recovery_ = std::make_unique<AgentProcessRecovery>(AgentProcessRecovery::Options{
      .state_directory = root_.string(), .daemon_id = daemon_id_, .epoch = kEpoch, .clock = manual_clock_,
      .uid = ::getuid()},
      plans_);
  OrphanProcess marked(
      root_ / "marked",
      AgentEnvironment{.agent_id = "marked", .daemon_id = daemon_id_, .daemon_epoch = kOldEpoch}.Variables(),
      /*ignore_term=*/true);
  OrphanProcess other_daemon(
      root_ / "other",
      AgentEnvironment{.agent_id = "other", .daemon_id = daemon_id_ + "-x", .daemon_epoch = kOldEpoch}.Variables());
  OrphanProcess this_run(
      root_ / "this-run",
      AgentEnvironment{.agent_id = "mine", .daemon_id = daemon_id_, .daemon_epoch = kEpoch}.Variables());
  // A candidate an earlier pass wrote whose process ended meanwhile, and one
  // whose pid now belongs to a process without its markers.
  OrphanProcess stranger(root_ / "stranger", {});
  ASSERT_TRUE(recovery_->Markers().Write(
      {.agent_id = "ended", .daemon_id = daemon_id_, .old_epoch = kOldEpoch, .pid = ReapedChildPid()}));
  ASSERT_TRUE(recovery_->Markers().Write(
      {.agent_id = "taken", .daemon_id = daemon_id_, .old_epoch = kOldEpoch, .pid = stranger.pid()}));

  // Pass() only waits, but here the manual clock has to move while the kill is in its grace, so
  // the pass is started on the loop and driven by hand. If it throws, passed stays false and the
  // wait below fails.
  bool passed = false;
  boost::asio::co_spawn(io_, Finished(recovery_->ReapOrphansOnceAsync({})),
                        [&](std::exception_ptr failure, bool finished) { passed = !failure && finished; });
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    // An io_context that has run out of work is stopped, and poll() then runs nothing until
    // restart().
    io_.restart();
    io_.poll();
    // Time moves only when something waits on it, one poll step per round; the poll after it lets
    // the woken kill look at its process again.
    if (manual_clock_.WaiterCount() > 0) manual_clock_.Advance(ProcessReaper::kPollStep);
    io_.poll();
    return passed;
  }));

  EXPECT_FALSE(marked.Running());
  EXPECT_TRUE(other_daemon.Running());
  EXPECT_TRUE(this_run.Running());
  EXPECT_TRUE(stranger.Running());
  EXPECT_EQ(LedgerIds(), (std::vector<std::string>{"ended@epoch-before", "marked@epoch-before"}));
  const std::vector<MarkerCandidate> left = recovery_->Markers().ReadAll();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].agent_id, "taken");
  const std::vector<UnresolvedStartupCandidate> blocked = recovery_->Reaper().BlockedCandidates();
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].reason, StartupCandidateUnresolvedReason::kPendingMarker);
  EXPECT_TRUE(log_.Contains("resolved marker-candidate marked (pid " + std::to_string(marked.pid()) + ")"));
}

// A second daemon of the same name (another configuration home) is a live
// process running the daemon's program: its agent carries this daemon's id
// and an epoch that is not this run's, yet it is not an orphan. The stand-in
// is a forked copy of this test process (same program name, not this
// process), whose child is the marked agent.
TEST_F(AgentProcessRecoveryTest, AnotherLiveDaemonsAgentIsNotAnOrphan) {
  const std::vector<std::string> markers = {std::string(kAgentIdMarker) + "=held",
                                            std::string(kDaemonIdMarker) + "=" + daemon_id_,
                                            std::string(kDaemonEpochMarker) + "=" + kOldEpoch};
  // The pointers lead into markers, which must stay unchanged until the exec. Everything is built
  // before the fork, because the child of a process with several threads may call only
  // async-signal-safe functions.
  std::vector<char*> envp;
  for (const std::string& m : markers) envp.push_back(const_cast<char*>(m.c_str()));
  envp.push_back(nullptr);
  char sleep_path[] = "/bin/sleep";
  char seconds[] = "600";
  char* argv[] = {sleep_path, seconds, nullptr};
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t other_daemon = ::fork();
  ASSERT_GE(other_daemon, 0);
  if (other_daemon == 0) {
    ::close(pipe_fds[0]);
    const pid_t agent = ::fork();
    if (agent == 0) {
      // Nothing of the test's: a sleep left behind must not hold the test
      // runner's output pipes open.
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
      ::close_range(3, ~0U, 0);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    (void)!::write(pipe_fds[1], &agent, sizeof agent);
    ::waitpid(agent, nullptr, 0);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // The agent is ended when the test ends, also when an assertion ends it
  // early, unless the pass under test ended it first: an orphan, it is
  // reaped elsewhere, and its pid may be another process's by then.
  struct EndAtExit {
    pid_t pid = 0;
    // Empty until the start token has been read. Without it nothing is signalled, since a bare pid
    // cannot show that it still belongs to the same process.
    std::optional<std::string> token;
    ~EndAtExit() {
      if (token) ProcessTree::SignalIfSame(pid, *token, SIGKILL);
    }
  } agent_end;
  // Refers into the guard, so the pid that read() stores is the one the destructor uses.
  pid_t& agent = agent_end.pid;
  ASSERT_EQ(::read(pipe_fds[0], &agent, sizeof agent), static_cast<ssize_t>(sizeof agent));
  ::close(pipe_fds[0]);
  // Still unreaped by its parent, which waits to be killed.
  agent_end.token = ProcessStartToken::ForPid(agent);
  // The kernel names the process before it lays out the new environment:
  // the markers are there once the environment names the agent.
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    return ProcessIdentity::CommandName(agent) == "sleep" &&
           ProcessIdentity::ReadAgentEnv(agent, kAgentIdMarker) == std::optional<std::string>("held");
  }));
  const std::optional<std::string> token = ProcessStartToken::ForPid(agent);

  EXPECT_TRUE(OrphanReaper::ScanProcesses(::getuid(), daemon_id_, kEpoch, {}).empty());
  Pass();
  // An equal token shows that this is still the same process, which a live pid alone would not.
  EXPECT_EQ(ProcessStartToken::ForPid(agent), token);
  EXPECT_TRUE(LedgerIds().empty());

  // Once that daemon is gone, the same agent is an orphan of this name.
  ::kill(other_daemon, SIGKILL);
  ::waitpid(other_daemon, nullptr, 0);
  // The kernel gives the agent a new parent when the old one dies. A living daemon as parent is
  // what spares the agent, so the scan must not run before that change is visible.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return ReadProcStat(agent).value_or(ProcStat{}).parent_pid != other_daemon; }));
  const std::vector<MarkerCandidate> found = OrphanReaper::ScanProcesses(::getuid(), daemon_id_, kEpoch, {});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, agent);
}

// A retry decides by identity as a pass does: the matching process is ended, the reused pid is
// cleared without a signal, and the entry that cannot be compared stays quarantined. Settled
// agents also lose their pid records and enter the ledger.
TEST_F(AgentProcessRecoveryTest, TheQuarantineRetriesUntilConfirmedGone) {
  OrphanProcess survivor(root_ / "survivor", {});
  OrphanProcess reused(root_ / "reused", {});
  OrphanProcess ambiguous(root_ / "ambiguous", {});
  AgentKillQuarantine& quarantine = recovery_->Quarantine();
  auto entry = [](std::string id, const OrphanProcess& orphan, std::string identity) {
    return AgentKillQuarantine::Entry{.agent_id = std::move(id),
                                      .pid = orphan.pid(),
                                      .identity = std::move(identity),
                                      .kind = "Default",
                                      .created_at = {},
                                      .flow_run_id = std::nullopt,
                                      .flow_role = std::nullopt};
  };
  // Entries are keyed by agent id, so these four puts leave three entries.
  quarantine.Put(entry("survivor", survivor, "stale"));
  quarantine.Put(entry("survivor", survivor, survivor.token()));  // replaces
  quarantine.Put(entry("reused", reused, reused.token().substr(0, reused.token().rfind(':')) + ":1"));
  quarantine.Put(entry("ambiguous", ambiguous, "other-scheme:1"));
  ASSERT_EQ(quarantine.Count(), 3u);
  for (const char* id : {"survivor", "reused"}) {
    // Both records name the survivor's process; what matters below is only that they are removed.
    AgentPidRecord record = RecordFor(id, survivor, kEpoch);
    ASSERT_TRUE(recovery_->Records().Write(record));
  }

  EXPECT_TRUE(AwaitInTest(io_, Finished(recovery_->RetryQuarantineOnceAsync({}))));

  EXPECT_FALSE(survivor.Running());
  EXPECT_TRUE(reused.Running());
  EXPECT_TRUE(ambiguous.Running());
  ASSERT_EQ(quarantine.Count(), 1u);
  EXPECT_EQ(quarantine.Snapshot()[0].id, "ambiguous");
  EXPECT_EQ(LedgerIds(), (std::vector<std::string>{"reused@epoch-now", "survivor@epoch-now"}));
  EXPECT_FALSE(recovery_->Records().Exists("survivor"));
  EXPECT_FALSE(recovery_->Records().Exists("reused"));
}

// An entry put again while its retry waits for the old process to die is
// a newer quarantine: the retry's confirmation must not remove it.
TEST_F(AgentProcessRecoveryTest, AnEntryReplacedDuringItsRetryStays) {
  OrphanProcess stubborn(root_ / "stubborn", {}, /*ignore_term=*/true);
  testing_support::ManualClock clock;
  AgentKillQuarantine quarantine(Logger("test"), clock);
  AgentKillQuarantine::Entry first{.agent_id = "a", .pid = stubborn.pid(), .identity = stubborn.token(),
                                   .kind = "Default", .created_at = {}, .flow_run_id = {}, .flow_role = {}};
  quarantine.Put(first);
  // No value means that the retry is still running, whereas an empty list is an answer, and the
  // one expected here.
  std::optional<std::vector<AgentKillQuarantine::Entry>> removed;
  boost::asio::co_spawn(io_, quarantine.RetryAllAsync({}), [&](std::exception_ptr, auto answer) { removed = answer; });
  // Parked in its first poll step after SIGTERM.
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    io_.poll();
    return clock.WaiterCount() == 1;
  }, std::chrono::seconds(30)));
  // Agent id, pid and identity stay the same and only the kind differs, so the death of the
  // process would fit this entry as well. That it was put later is what must keep it.
  AgentKillQuarantine::Entry second = first;
  second.kind = "ReviewFlow";
  quarantine.Put(second);
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    io_.poll();
    if (clock.WaiterCount() > 0) clock.Advance(ProcessReaper::kPollStep);
    io_.poll();
    return removed.has_value();
  }, std::chrono::seconds(60)));
  EXPECT_FALSE(stubborn.Running());
  EXPECT_TRUE(removed->empty());
  ASSERT_EQ(quarantine.Count(), 1u);
  EXPECT_EQ(quarantine.Snapshot()[0].kind, "ReviewFlow");
}

// The process ignores SIGTERM and the clock stands still, which holds the first pass in its grace,
// so the second is certain to meet it midway.
TEST_F(AgentProcessRecoveryTest, APassFindingAnotherRunningReturnsAtOnce) {
  OrphanProcess stubborn(root_ / "stubborn", {}, /*ignore_term=*/true);
  testing_support::ManualClock clock;
  // A recovery of its own is needed, because the fixture's runs on the system clock, where the
  // grace could not be held open.
  AgentProcessRecovery recovery(AgentProcessRecovery::Options{
      .state_directory = (root_ / "state").string(), .daemon_id = daemon_id_, .epoch = kEpoch, .clock = clock,
      .uid = ::getuid()},
      MakeShared<NoResumePlans>());
  ASSERT_TRUE(recovery.Records().Write(RecordFor("stubborn", stubborn, kOldEpoch)));
  bool first_done = false;
  boost::asio::co_spawn(io_, recovery.ReapOrphansOnceAsync({}), [&](std::exception_ptr) { first_done = true; });
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    io_.poll();
    return clock.WaiterCount() == 1;
  }, std::chrono::seconds(30)));
  // The second pass neither waits for the first nor signals anything.
  EXPECT_TRUE(AwaitInTest(io_, Finished(recovery.ReapOrphansOnceAsync({}))));
  EXPECT_FALSE(first_done);
  // Still the single waiter of the first pass: the second began no kill of its own.
  EXPECT_EQ(clock.WaiterCount(), 1u);
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    io_.poll();
    if (clock.WaiterCount() > 0) clock.Advance(ProcessReaper::kPollStep);
    io_.poll();
    return first_done;
  }, std::chrono::seconds(60)));
  EXPECT_FALSE(stubborn.Running());
  // One entry, although two passes ran.
  EXPECT_EQ(recovery.Ledger().Snapshot().size(), 1u);
}

TEST_F(AgentProcessRecoveryTest, StopsThroughAPidRecord) {
  // An agent without a record counts as stopped, as there is nothing to end.
  EXPECT_EQ(AwaitInTest(io_, recovery_->TryStopByPidRecordAsync("nobody", {})).value().value(), true);
  OrphanProcess orphan(root_ / "orphan", {});
  ASSERT_TRUE(recovery_->Records().Write(RecordFor("agent", orphan, kOldEpoch)));
  EXPECT_EQ(AwaitInTest(io_, recovery_->TryStopByPidRecordAsync("agent", {})).value().value(), true);
  EXPECT_FALSE(orphan.Running());
  EXPECT_FALSE(recovery_->Records().Exists("agent"));
  // The epoch in the ledger is the one from the record, not that of this run, which would give
  // "agent@epoch-now".
  EXPECT_EQ(LedgerIds(), (std::vector<std::string>{"agent@epoch-before"}));
}

}  // namespace
}  // namespace drav
