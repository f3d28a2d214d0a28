/*
 * Checks the steps around launching an agent: claiming its recording, judging and capturing a
 * failed launch, discarding the journal that launch made, failing a launch stuck on a dialog, and
 * writing its pid record. Fakes stand in for the recorder, journal, reports and runtime and note
 * what they are asked to do, while the logs, pid records and journal files are real ones in a
 * scratch directory. Time comes from a manual clock, so headers and waits are exact. Coroutines
 * run on an io_context made inside each test that needs one.
 */
#include "daemon/orchestrator/recording_claim.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/async/spawn.h"
#include "core/base/sha256_hex.h"
#include "core/process/process_start_token.h"
#include "tests/core/async/await_in_test.h"
#include "tests/daemon/orchestrator/piece_runtime_fake.h"
#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::AwaitInTest;

class RecordingClaimFilesTest : public testing_support::ScratchDirTest {
 protected:
  // Binary mode keeps the bytes as written. A file that cannot be opened reads as an empty string,
  // so a missing capture shows up as a failed comparison.
  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The mask drops the file type bits and keeps the permission bits, so the result compares
  // directly with 0600 or 0700. After a failed stat the zeroed struct gives mode 0.
  static mode_t Mode(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // 56 years of 365 days are 20,440 days after 1970-01-01. The 14 leap days from 1972 to 2024 pull
  // that back from 2026-01-01 to 2025-12-18, the date the capture header must show.
  testing_support::ManualClock clock_{std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 56)};
};

TEST_F(RecordingClaimFilesTest, CaptureKeepsTheRawTailUnderAFixedHeader) {
  const fs::path dir = root_ / "state" / "agents" / "failed";
  const FailedLaunchLog log(clock_, dir.string());
  // The file name is a hash of the agent id, so whatever characters an id holds, they never reach
  // the path.
  const std::string name = Sha256Hex("agent-1") + ".log";
  EXPECT_EQ(FailedLaunchLog::SafeName("agent-1") + ".log", name);
  EXPECT_EQ(FailedLaunchLog::SafeName(std::nullopt), Sha256Hex(""));

  std::string output(70'000, 'x');
  // The kept tail begins at byte 70,000 - 65,536 = 4,464. Placing an escape sequence exactly there
  // shows both that the cut falls on the right byte and that control bytes are kept unfiltered.
  output.replace(output.size() - 65'536, 3, "\x1b[m");
  std::optional<std::string> path = log.Persist("agent-1", output, "launch failed: exit 3");
  ASSERT_EQ(path, (dir / name).string());
  const std::string header = "# drav failed-launch capture\n# time:   2025-12-18T00:00:00.0000000+00:00\n"
                             "# agent:  agent-1\n# reason: launch failed: exit 3\n"
                             "# --- last 65536 bytes of PTY output follow ---\n";
  EXPECT_EQ(Read(*path), header + output.substr(output.size() - 65'536));
  // Terminal output can hold private text, so the file and the directory made for it are open to
  // their owner alone.
  EXPECT_EQ(Mode(*path), 0600u);
  EXPECT_EQ(Mode(dir), 0700u);

  // The later failure replaces the earlier; an empty output has an empty body.
  path = log.Persist("agent-1", "", "second");
  ASSERT_TRUE(path);
  const std::string second = Read(*path);
  EXPECT_NE(second.find("# reason: second\n"), std::string::npos);
  EXPECT_TRUE(second.ends_with("# --- last 0 bytes of PTY output follow ---\n"));
  // Both captures were for agent-1 and so share one hashed name. A second entry would be a
  // temporary file that was never renamed or removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no temporary left";

  // A directory that cannot be made gives none, raising nothing.
  std::ofstream(root_ / "blocker") << "file";
  // The parent of the wanted directory is a regular file, so creating the directory must fail
  // whatever the user's permissions are.
  EXPECT_EQ(FailedLaunchLog(clock_, (root_ / "blocker" / "failed").string()).Persist("a", "x", "r"), std::nullopt);
}

TEST_F(RecordingClaimFilesTest, PersistFailedLaunchLogLogsWhereItWrote) {
  testing_support::CapturedLog captured;
  const FailedLaunchLog log(clock_, (root_ / "failed").string());
  TerminalOutputBuffer output;
  output.Append("boom");
  PersistFailedLaunchLog(&log, Logger("test"), "agent-2", output, "r");
  EXPECT_TRUE(captured.Contains("Captured failed-launch terminal tail for agent agent-2 at " + root_.string()));
  // Without a log there is nowhere to write, so the call must neither fail nor claim in the
  // daemon's log that it captured something.
  PersistFailedLaunchLog(nullptr, Logger("test"), "agent-3", output, "r");
  EXPECT_FALSE(captured.Contains("agent-3"));
}

// An agent that never produced output counts as a startup failure at any age, 60,000 ms included.
// One that did counts only while younger than two seconds: 1,999 ms is a failure, 2,000 ms is not.
TEST(RecordingClaimTest, StartupFailureWindowIsExclusiveAtTwoSeconds) {
  using std::chrono::milliseconds;
  const auto created = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
  struct Case {
    milliseconds after;
    bool received;
    bool failure;
  };
  for (const Case& c : std::vector<Case>{{milliseconds(2000), true, false},
                                         {milliseconds(1999), true, true},
                                         {milliseconds(0), true, true},
                                         {milliseconds(60'000), false, true},
                                         {milliseconds(60'000), true, false}}) {
    EXPECT_EQ(IsStartupFailure(created, created + c.after, c.received), c.failure) << c.after.count() << c.received;
  }
}

// Answers from its public flags, which a case flips before the claim, and keeps each source it is
// offered. The remaining overrides do nothing, as a claim alone is under test.
class RecorderFake final : public IRecordingClaimant {
 public:
  bool Enabled() const override { return enabled; }
  asio::awaitable<bool> LeftToHooksAsync(std::optional<std::string>) override { co_return left_to_hooks; }
  asio::awaitable<bool> ClaimAsync(RecordedSource source, CancelToken) override {
    // Noted before the answer, so a refused claim is listed too.
    claims.push_back(source);
    co_return accept;
  }
  // Joins the parts plainly: no account and the directory /repo give
  // /home/u/default/projects/repo, which makes the expected transcript path easy to work out by
  // hand.
  std::string ClaudeProjectDir(const std::optional<std::string>& account, std::string_view cwd) const override {
    return "/home/u/" + account.value_or("default") + "/projects" + std::string(cwd);
  }
  std::shared_ptr<InputLog> InputLogForNewProcess(const RecordedSource&) override { return nullptr; }
  void StartForAgent(const RecordedSource&) override {}
  void ReleaseClaim(const RecordedSource&) override {}
  bool enabled = true;
  bool left_to_hooks = false;
  bool accept = true;
  std::vector<RecordedSource> claims;
};

TEST(RecordingClaimTest, OnlyARecordedClaudeSessionIsClaimed) {
  // Builds a request that would be claimed, so each case below changes one thing and a refusal can
  // have no other cause. The capitalised vendor and the braced upper-case session id are there to
  // be normalised.
  auto request = [] {
    return RecordingClaimRequest{.agent_id = "a1", .vendor = "Claude",
                                 .session_id = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}", .is_private = false,
                                 .cwd = "/repo", .account = std::nullopt, .skip_title = true};
  };
  struct Case {
    std::string what;
    std::function<void(RecordingClaimRequest&, RecorderFake&)> change;
    bool claimed;
  };
  const std::vector<Case> cases = {
      {"a Claude Code session (vendor in any case)", [](auto&, auto&) {}, true},
      {"private", [](auto& r, auto&) { r.is_private = true; }, false},
      {"recorder off", [](auto&, auto& f) { f.enabled = false; }, false},
      {"another vendor", [](auto& r, auto&) { r.vendor = "codex"; }, false},
      {"no session id", [](auto& r, auto&) { r.session_id = "  "; }, false},
      {"a session id that is a path", [](auto& r, auto&) { r.session_id = "../../x"; }, false},
      {"left to the hooks", [](auto&, auto& f) { f.left_to_hooks = true; }, false},
      {"the recorder refuses", [](auto&, auto& f) { f.accept = false; }, false},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    RecorderFake recorder;
    RecordingClaimRequest r = request();
    c.change(r, recorder);
    // Two layers: the outer optional is empty if the coroutine never finished, the inner one if it
    // finished without a claim. Asserting the outer first keeps a hang from passing as a refusal.
    std::optional<std::optional<RecordedSource>> claimed =
        AwaitInTest(io, ClaimRecordingAsync(&recorder, r, {}));
    ASSERT_TRUE(claimed) << c.what;
    EXPECT_EQ(claimed->has_value(), c.claimed) << c.what;
  }

  asio::io_context io;
  RecorderFake recorder;
  auto claimed = AwaitInTest(io, ClaimRecordingAsync(&recorder, request(), {}));
  ASSERT_TRUE(claimed && *claimed);
  // The id loses its braces and becomes lower case, and the vendor becomes lower case too. The
  // transcript path is the recorder's project directory plus the normalised id and .jsonl, so an
  // id that is not a plain session id must be refused before it can shape a path.
  EXPECT_EQ(**claimed, (RecordedSource{.agent_id = "a1", .session_id = "6f9619ff-8b86-d011-b42d-00c04fc964ff",
                                      .subagent_id = std::nullopt,
                                      .transcript_path = "/home/u/default/projects/repo/"
                                                         "6f9619ff-8b86-d011-b42d-00c04fc964ff.jsonl",
                                      .vendor = "claude", .cwd = "/repo", .process = std::nullopt, .skip_title = true,
                                      .drained = false}));
  // The dereference removes the outer layer, so this checks for a finished call that claimed
  // nothing.
  EXPECT_FALSE(*AwaitInTest(io, ClaimRecordingAsync(nullptr, request(), {}))) << "no recorder";
}

// A journal whose state is set by hand. It never touches the file at its path, so a file that
// disappears was deleted by the code under test.
class JournalFake final : public IDiscardableJournal {
 public:
  bool IsOpen() const override { return open; }
  bool CreatedItsFile() const override { return created; }
  std::string Path() const override { return path; }
  asio::awaitable<bool> CompleteAsync() override {
    // Counted before the outcome is decided, so a failing completion still shows that it was
    // tried.
    ++completions;
    co_return !fail;
  }
  bool open = true;
  bool created = true;
  bool fail = false;
  int completions = 0;
  std::string path;
};

// Deletion needs all of these: an open journal, a file this launch created, a completion that
// succeeded and the path lock. An open journal is completed once even when its file must stay; one
// that is not open is left alone.
TEST_F(RecordingClaimFilesTest, FailedLaunchJournalIsDeletedOnlyWhenThisLaunchCreatedIt) {
  struct Case {
    std::string what;
    bool open;
    bool created;
    bool fail;
    bool lock_taken;
    int completions;
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"created by this launch", true, true, false, true, 1, true},
      {"existed before the launch", true, false, false, true, 1, false},
      {"not open", false, true, false, true, 0, false},
      {"completion failed", true, true, true, true, 1, false},
      {"lock not taken within its wait", true, true, false, false, 1, false},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    const fs::path file = root_ / "journal.jsonl";
    // Written again for each case, since an earlier case may have deleted it.
    std::ofstream(file) << "line\n";
    JournalFake journal;
    journal.open = c.open;
    journal.created = c.created;
    journal.fail = c.fail;
    journal.path = file.string();
    testing_support::ManualClock clock;
    JournalPathLocks locks(clock);
    ASSERT_TRUE(AwaitInTest(io, [&]() -> asio::awaitable<bool> {
      // Another holder (the sweep, a writer) keeps the path past the wait.
      std::optional<JournalPathLocks::Lease> other;
      // The extra slash spells the same path differently. The discard below waits only if the
      // locks treat both spellings as one path. The lease lives in this coroutine's frame, so it
      // is held until the whole case is over.
      if (!c.lock_taken) other = std::move(*co_await locks.AcquireAsync(file.string() + "/", 2s)).value();
      auto executor = co_await asio::this_coro::executor;
      bool done = false;
      // The lambda captures nothing and takes references as parameters: parameters are kept in the
      // coroutine frame, while captures would die with the temporary closure. The references stay
      // valid because the loop below waits for done before the frame that owns them ends.
      Spawn(executor, "discard", [](IDiscardableJournal& journal, JournalPathLocks& locks, bool& done) -> asio::awaitable<void> {
        co_await DiscardFailedLaunchJournalAsync(&journal, "a1", locks, Logger("test"));
        done = true;
      }(journal, locks, done));
      if (!c.lock_taken) {
        while (clock.WaiterCount() == 0) co_await asio::post(executor, asio::use_awaitable);
        // The clock may move only once the discard is waiting on it, as a wait begun later would
        // be measured from the advanced time. This stops one millisecond short of the limit.
        clock.Advance(kJournalLockWait - 1ms);
        // One trip through the executor gives a discard that gave up too early the chance to set
        // done before the check.
        co_await asio::post(executor, asio::use_awaitable);
        EXPECT_FALSE(done) << c.what << ": waits the whole 2 s";
        clock.Advance(1ms);
      }
      while (!done) co_await asio::post(executor, asio::use_awaitable);
      co_return true;
    }()));
    EXPECT_EQ(journal.completions, c.completions) << c.what;
    EXPECT_EQ(!fs::exists(file), c.deleted) << c.what;
  }
}

// Flattens the reports into one list of strings so their order can be compared as well. A missing
// optional field shows as a dash, and an exit code adds a :code suffix.
class LaunchReportsFake final : public ILaunchFailureReports {
 public:
  void StartLaunchFailed(const std::string& id, const std::string& reason) override {
    sent.push_back("launch_failed:" + id + ":" + reason);
  }
  void StartStatusFailed(const std::string& id) override { sent.push_back("status_failed:" + id); }
  void QueueRunStopped(const std::string& id, AgentRunStopped event) override {
    sent.push_back("run_stopped:" + id + ":" + event.reason.value_or("-") + ":" + event.daemon_instance_id.value_or("-") +
                   (event.exit_code ? ":code" : ""));
  }
  std::vector<std::string> sent;
};

// Covers all four mixes of a silent or visible agent with a working or failing terminate. The
// local steps, the terminate call and the capture must be the same in each; silence removes the
// reports, and a failing terminate adds a log line.
TEST_F(RecordingClaimFilesTest, WedgedLaunchFailsFastAndReportsOnlyForServerVisibleAgents) {
  for (const bool silent : {false, true}) {
    for (const bool terminate_fails : {false, true}) {
      asio::io_context io;
      testing_support::CapturedLog captured;
      const FailedLaunchLog log(clock_, (root_ / "failed").string());
      TerminalOutputBuffer output;
      output.Append("starting\n");
      auto runtime = std::make_shared<testing_support::PieceRuntimeFake>();
      runtime->fail_terminate = terminate_fails;
      // Keeps the steps in call order, since the agent must be marked failed before its reading is
      // cancelled.
      struct Steps final : IWedgedLaunchSteps {
        void MarkFailed(std::string_view end) override { taken.push_back("failed:" + std::string(end)); }
        void CancelReading() override { taken.push_back("cancel_reading"); }
        std::vector<std::string> taken;
      } table;
      const std::vector<std::string>& steps = table.taken;
      WedgedLaunchAgent agent{
          .id = "a1", .server_silent = silent, .output = output, .runtime = runtime, .steps = table};
      LaunchReportsFake reports;
      ASSERT_TRUE(AwaitInTest(io, [&]() -> asio::awaitable<bool> {
        co_await FailWedgedLaunchAsync(agent, "trust dialog", "Do you trust this folder?", &log, &reports, "inst-1",
                                       Logger("test"));
        co_return true;
      }()));
      EXPECT_EQ(steps, (std::vector<std::string>{"failed:consent_dialog_wedge", "cancel_reading"}));
      // Expected even when terminate fails: the attempt is made once and not repeated.
      EXPECT_EQ(runtime->actions, std::vector<std::string>{"terminate:5"});
      EXPECT_EQ(captured.Contains("Error stopping agent a1"), terminate_fails);
      EXPECT_TRUE(captured.Contains("wedged on an unattended consent/trust dialog — failing the launch fast: trust dialog"));
      const std::string capture = Read(root_ / "failed" / (FailedLaunchLog::SafeName("a1") + ".log"));
      // The dialog text was never in the output buffer, which held only the starting line, so it
      // must have been added to the capture.
      EXPECT_TRUE(capture.ends_with("starting\nDo you trust this folder?")) << "the capture shows the dialog";
      const std::vector<std::string> expected = {"launch_failed:a1:trust dialog", "status_failed:a1",
                                                 "run_stopped:a1:failed:inst-1"};
      // No :code suffix is expected, as a launch ended this way reports no exit code. A failed
      // terminate must not hold back or reorder these reports.
      EXPECT_EQ(reports.sent, silent ? std::vector<std::string>() : expected);
    }
  }
}

// An identity passed in is stored as given, without asking the system about the pid; 4242 need not
// exist. With none passed in, it is read from the live process, and if that gives nothing no
// record is written.
TEST_F(RecordingClaimFilesTest, PidRecordIsWrittenWithTheIdentityItCanProve) {
  const AgentPidRecordStore store(Logger("test"), (root_ / "pids").string());
  const PidRecordDaemon daemon{.store = store, .daemon_id = "d1", .daemon_epoch = "e1", .clock = clock_};
  const PidRecordAgent agent{.id = "a1", .kind = "ReviewFlow", .vendor = "claude", .flow_run_id = "run",
                             .flow_role = "reviewer"};
  struct Case {
    std::string what;
    int pid;
    std::optional<std::string> identity;
    bool record;
    PidIdentityKind kind;
  };
  // The same token the code should capture for this test process, taken up front as the expected
  // value.
  const std::optional<std::string> own = ProcessStartToken::ForPid(getpid());
  ASSERT_TRUE(own);
  const std::vector<Case> cases = {
      {"a given identity", 4242, "linux:1:2", true, PidIdentityKind::kPresent},
      {"a given empty identity", 4242, "", true, PidIdentityKind::kIdentityUnavailable},
      {"captured from the live process", getpid(), std::nullopt, true, PidIdentityKind::kPresent},
      {"pid 0 with no identity and no process", 0, std::nullopt, false, PidIdentityKind::kPresent},
  };
  for (const Case& c : cases) {
    // Removes the previous case's record, so whatever is read back was written by this case.
    store.Delete("a1");
    // Despite its name, failure comes back through the Result. The value inside is the identity
    // that was stored, or none when no record was written.
    Result<std::optional<std::string>> kept = PersistPidRecordOrThrow(daemon, agent, c.pid, c.identity);
    ASSERT_TRUE(kept) << c.what;
    const std::optional<AgentPidRecord> record = store.TryRead("a1").record;
    ASSERT_EQ(record.has_value(), c.record) << c.what;
    if (!record) {
      EXPECT_EQ(*kept, std::nullopt) << c.what;
      continue;
    }
    EXPECT_EQ(record->identity_kind, c.kind) << c.what;
    // The test asks whether an identity was passed in, not whether it holds text, so an empty one
    // must not fall back to the captured token.
    EXPECT_EQ(record->start_identity, c.identity ? c.identity : own) << c.what;
    EXPECT_EQ(*kept, record->start_identity) << c.what;
    EXPECT_EQ(record->kind, "ReviewFlow");
    EXPECT_EQ(record->flow_role, "reviewer");
    EXPECT_EQ(record->daemon_epoch, "e1");
  }
  // A daemon without a store still succeeds, but hands back no identity even for a live pid it
  // could have looked up.
  const PidRecordDaemon no_store{.store = std::nullopt, .daemon_id = "d1", .daemon_epoch = "e1", .clock = clock_};
  EXPECT_EQ(PersistPidRecordOrThrow(no_store, agent, getpid(), std::nullopt).value(), std::nullopt);
}

// What a per-turn runtime is handed: each new child's record carries the
// launch's facts, even after an earlier child's record was cleared.
TEST_F(RecordingClaimFilesTest, ALaunchPidRecordRewritesTheAgentsRecordForEachChild) {
  const AgentPidRecordStore store(Logger("test"), (root_ / "pids").string());
  LaunchPidRecord record(PidRecordDaemon{.store = store, .daemon_id = "d1", .daemon_epoch = "e1", .clock = clock_},
                         PidRecordAgent{.id = "a1", .kind = "Default", .vendor = "antigravity"});
  ASSERT_TRUE(record.Record(getpid()));
  std::optional<AgentPidRecord> written = store.TryRead("a1").record;
  ASSERT_TRUE(written);
  EXPECT_EQ(written->pid, getpid());
  EXPECT_EQ(written->vendor, "antigravity");
  // Clearing deletes the file but must leave the launch's facts in the object, or the next child
  // could not be recorded.
  record.Clear();
  EXPECT_FALSE(store.Exists("a1"));
  // The same pid serves as the next child; what matters is that a complete record comes back after
  // the clear.
  ASSERT_TRUE(record.Record(getpid()));
  written = store.TryRead("a1").record;
  ASSERT_TRUE(written);
  EXPECT_EQ(written->kind, "Default");
}

}  // namespace
}  // namespace drav
