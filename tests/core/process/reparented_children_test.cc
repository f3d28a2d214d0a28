#include "core/process/reparented_children.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/async/spawn.h"
#include "core/fs/unique_fd.h"
#include "core/process/adopted_child_reaper.h"
#include "core/process/managed_child_process.h"
#include "core/process/proc_stat.h"
#include "core/process/process_identity.h"
#include "core/process/process_runner.h"
#include "core/process/process_spawn.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/build_paths.h"
#include "tests/support/manual_clock.h"
#include "tests/support/process_test_util.h"
#include "tests/support/python_interpreter.h"
#include "tests/support/start_task.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using testing_support::AwaitInTest;
using testing_support::IsGone;
using testing_support::IsReaped;
using testing_support::WaitFor;

// The test process adopts the orphans of its children for the length of one
// test, as the daemon does for its whole run.
class ReparentedChildrenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(ReparentedChildren::Adopt());
    ASSERT_TRUE(ReparentedChildren::Adopting());
    dir_ = (std::filesystem::temp_directory_path() / "drav-adopted-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
  }
  void TearDown() override {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    std::filesystem::remove_all(dir_);
  }

  ProcessRunResult Run(std::vector<std::string> argv, RunOptions options = {}) {
    std::string file = argv.front();
    argv.erase(argv.begin());
    auto result = AwaitInTest(io_, runner_.RunAsync(file, argv, SystemClock(), std::move(options)));
    EXPECT_TRUE(result.has_value()) << "the run did not finish";
    return result.value_or(ProcessRunResult(Error::Make(ErrorReason::kTimeout, "The test's run did not end.")));
  }

  // Runs a shell that leaves `sleep` behind in a session of its own, its
  // environment carrying `mark`, and exits: the sleep is then ours by
  // adoption. Answers the sleep's pid once it runs sleep with its mark in
  // place: until then it may be in the middle of its exec (setsid into
  // sleep), where its environment cannot be read and a look at it is
  // unsettled, which a one-time sweep passes over (the daemon's end of a
  // run looks again: AnOrphanWhoseMarkCannotBeReadYetIsLookedAtAgain).
  pid_t LeaveOrphan(const std::string& mark) {
    const std::string pid_file = dir_ + "/" + mark;
    RunOptions options;
    options.env_overlay = {{std::string(RunMark::kVariable), mark}};
    const ProcessRunResult run =
        Run({"/bin/sh", "-c", "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! > '" + pid_file + "'"},
            std::move(options));
    EXPECT_TRUE(run.has_value() && run->exit_code == 0);
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    EXPECT_TRUE(testing_support::WaitUntil([&] {
      std::string command;
      std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> command;
      return command == "sleep" && ProcessIdentity::ReadAgentEnv(pid, RunMark::kVariable) == mark;
    })) << "orphan "
        << pid << " never ran sleep with its mark";
    return pid;
  }

  // The pid in `path`, once it is there; 0 when it never came.
  static pid_t PidIn(const std::string& path) {
    pid_t pid = 0;
    testing_support::WaitUntil([&] { return (std::ifstream(path) >> pid) && pid > 0; });
    return pid;
  }

  static bool ReapedBySweep(pid_t pid) {
    ReparentedChildren::ReapExited();
    return IsReaped(pid);
  }

  // Kills and reaps, as the test ends, those of `pids` still our children,
  // so that a failed test leaves none behind (an unreaped child's pid cannot
  // be reused).
  struct EndAtExit {
    std::vector<pid_t> pids;
    ~EndAtExit() {
      for (pid_t pid : pids) {
        const std::optional<ProcStat> stat = ReadProcStat(pid);
        if (pid <= 0 || !stat || stat->parent_pid != ::getpid()) continue;
        ::kill(pid, SIGKILL);
        WaitFor([&] { return ReapedBySweep(pid); });
      }
    }
  };

  std::string dir_;
  boost::asio::io_context io_;
  ProcessRunner runner_;
};

TEST_F(ReparentedChildrenTest, OwnChildrenKeepTheirExitStatusWhileTheSweepRuns) {
  std::atomic<bool> stop{false};
  std::thread sweeper([&] {
    while (!stop.load()) ReparentedChildren::ReapExited();
  });
  std::vector<int32_t> statuses;
  std::vector<int32_t> expected;
  for (int32_t code = 1; code <= 12; ++code) {
    const ProcessRunResult run = Run({"/bin/sh", "-c", "exit " + std::to_string(code)});
    statuses.push_back(run.has_value() ? run->exit_code : -100);
    expected.push_back(code);
  }
  // A line-protocol child's exit is watched the same way.
  SpawnRequest request{.file_name = "/bin/sh", .args = {"-c", "exit 42"}, .environment = ChildEnvironment({})};
  auto managed = ManagedChildProcess::Start(io_.get_executor(), request, SystemClock(), [](std::string_view) {});
  ASSERT_TRUE(managed.has_value());
  ASSERT_TRUE(WaitFor([&] { return (*managed)->HasExited(); }, &io_));
  stop.store(true);
  sweeper.join();
  EXPECT_EQ(statuses, expected);
  EXPECT_EQ((*managed)->ExitCode(), std::optional<int32_t>(42));
  EXPECT_FALSE((*managed)->Mark().empty());
}

TEST_F(ReparentedChildrenTest, AMarkEndsOnlyTheAdoptedOrphansThatCarryIt) {
  const pid_t marked = LeaveOrphan("mark-a");
  const pid_t other = LeaveOrphan("mark-b");
  ASSERT_GT(marked, 0);
  ASSERT_GT(other, 0);
  for (pid_t pid : {marked, other}) {
    const std::optional<ProcStat> stat = ReadProcStat(pid);
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->parent_pid, ::getpid()) << "adopted, not handed to init";
  }

  const std::vector<std::pair<pid_t, std::string>> killed = ReparentedChildren::KillMarked("mark-a").killed;
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_EQ(killed[0].first, marked);
  EXPECT_TRUE(WaitFor([&] { return ReapedBySweep(marked); })) << "killed, then reaped by the sweep";
  EXPECT_FALSE(IsGone(other)) << "another run's orphan is left alone";
  EXPECT_TRUE(ReparentedChildren::KillMarked("").killed.empty());

  EXPECT_EQ(ReparentedChildren::KillMarked("mark-b").killed.size(), 1u);
  EXPECT_TRUE(WaitFor([&] { return ReapedBySweep(other); }));
}

// A tracked run's child that leaves a grandchild in its own session and
// exits at once: the grandchild is found by the run's mark once adopted,
// though no listing of the child's descendants ever saw it.
TEST_F(ReparentedChildrenTest, ATrackedRunEndsTheOrphanItsChildLeftAtOnce) {
  const std::string pid_file = dir_ + "/orphan";
  RunOptions options;
  options.track_descendants = true;
  const ProcessRunResult run =
      Run({"/bin/sh", "-c", "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! > '" + pid_file + "'"},
          std::move(options));
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->exit_code, 0);
  pid_t orphan = 0;
  std::ifstream(pid_file) >> orphan;
  ASSERT_GT(orphan, 0);
  EXPECT_TRUE(IsReaped(orphan)) << "killed and reaped before the run answered";
}

// An adopted orphan that, when the end of its run first looks, can be told
// neither by its mark nor as gone (held there: its first thread ended, the
// rest of its start still to come; a process in the middle of an exec or of
// its exit shows that for a moment) is looked at again until it can: once it
// has exec'd `sleep`, or once the `sleep` it left on its way out was handed
// to us, that sleep carries the mark and is killed and reaped.
TEST_F(ReparentedChildrenTest, AnOrphanWhoseMarkCannotBeReadYetIsLookedAtAgain) {
  const std::string script = std::string(DRAV_SOURCE_DIR) + "/tests/support/held_orphan.py";
  for (const std::string then : {"exec", "exit"}) {
    SCOPED_TRACE(then);
    const std::string mark = "mark-" + then;
    const std::string hold = dir_ + "/hold-" + then;
    const std::string pid_file = dir_ + "/held-" + then;
    ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
    RunOptions options;
    options.env_overlay = {{std::string(RunMark::kVariable), mark}};
    const ProcessRunResult run = Run({testing_support::PythonInterpreter(), script, hold, pid_file, then}, options);
    ASSERT_TRUE(run.has_value() && run->exit_code == 0) << (run ? run->stderr_text : run.error().message);
    const pid_t held = PidIn(pid_file);
    EndAtExit end_at_exit{{held}};
    ASSERT_GT(held, 0);
    ASSERT_TRUE(testing_support::WaitUntil([&] {
      const std::optional<ProcStat> stat = ReadProcStat(held);
      return stat && stat->parent_pid == ::getpid() && stat->IsGone();
    })) << "adopted, and held with its first thread ended";
    EXPECT_EQ(ProcessIdentity::ReadAgentEnv(held, RunMark::kVariable), std::nullopt);

    testing_support::ManualClock clock;
    std::optional<bool> ended;
    bool done = false;
    testing_support::StartTask(io_.get_executor(), StoreResult(EndMarkedOrphansAsync(mark, clock, 10s), ended),
                               [&](std::exception_ptr) { done = true; });
    // It has looked once it waits to look again, or is over.
    ASSERT_TRUE(testing_support::WaitUntil(io_, [&] { return done || clock.WaiterCount() > 0; }));

    // Let go, once the held thread waits at the other end.
    ASSERT_TRUE(testing_support::WaitUntil(
        [&] { return UniqueFd(::open(hold.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)).valid(); }));
    const pid_t sleeper = then == "exec" ? held : PidIn(pid_file + ".next");
    end_at_exit.pids.push_back(sleeper);
    ASSERT_GT(sleeper, 0);
    ASSERT_TRUE(testing_support::WaitUntil([&] {
      const std::optional<ProcStat> stat = ReadProcStat(sleeper);
      return stat && stat->parent_pid == ::getpid() && !stat->IsGone() &&
             ProcessIdentity::ReadAgentEnv(sleeper, RunMark::kVariable) == mark;
    })) << "the sleep, adopted, with the mark";

    EXPECT_TRUE(testing_support::WaitUntil(
        io_, [&] { return done; },
        {.after = 5ms, .action = [&] { clock.Advance(AdoptedChildReaper::kEndPollInterval); }}));
    EXPECT_EQ(ended, std::optional<bool>(true));
    EXPECT_TRUE(IsReaped(sleeper)) << "the sleep was killed and reaped with the orphans of its run";
  }
}

// An orphan that holds no environment at all reads as one whose exec is
// still copying its environment in (the environment's end is set only once
// all of it is there): a first look at it is unsettled, not a verdict that
// would pass over the exec for good, and a later sweep's look at the same
// end of a run tells it is not marked, without holding that end longer.
TEST_F(ReparentedChildrenTest, AnEmptyEnvironmentIsToldOnlyByASecondLook) {
  const std::string pid_file = dir_ + "/bare";
  RunOptions options;
  options.env_overlay = {{std::string(RunMark::kVariable), "mark-bare"}};
  const ProcessRunResult run =
      Run({"/bin/sh", "-c", "setsid env -i /bin/sleep 300 </dev/null >/dev/null 2>&1 & echo $! > '" + pid_file + "'"},
          std::move(options));
  ASSERT_TRUE(run.has_value());
  const pid_t bare = PidIn(pid_file);
  ASSERT_GT(bare, 0);
  EndAtExit end{{bare}};
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    std::string command;
    std::ifstream("/proc/" + std::to_string(bare) + "/comm") >> command;
    const std::optional<ProcStat> stat = ReadProcStat(bare);
    return command == "sleep" && stat && stat->env_end != 0;
  })) << "orphan "
      << bare << " never ran sleep";
  ASSERT_EQ(ProcessIdentity::ReadEnvironment(bare), std::optional<std::string>(""));

  const ReparentedChildren::MarkedSweep once = ReparentedChildren::KillMarked("mark-bare");
  EXPECT_TRUE(once.killed.empty());
  EXPECT_EQ(once.unsettled, 1u) << "one look at an empty environment is no verdict";
  ReparentedChildren::EmptyEnvironments seen_empty;
  const ReparentedChildren::MarkedSweep first = ReparentedChildren::KillMarked("mark-bare", seen_empty);
  EXPECT_EQ(first.unsettled, 1u);
  const ReparentedChildren::MarkedSweep second = ReparentedChildren::KillMarked("mark-bare", seen_empty);
  EXPECT_TRUE(second.killed.empty());
  EXPECT_EQ(second.unsettled, 0u) << "read empty again: it holds none, and no mark";

  // The end of a run looks twice, one poll apart, and is done: its window
  // is not spent on it.
  testing_support::ManualClock clock;
  std::optional<bool> ended;
  bool done = false;
  testing_support::StartTask(io_.get_executor(), StoreResult(EndMarkedOrphansAsync("mark-bare", clock, 10s), ended),
                             [&](std::exception_ptr) { done = true; });
  ASSERT_TRUE(testing_support::WaitUntil(io_, [&] { return done || clock.WaiterCount() > 0; }));
  EXPECT_FALSE(done) << "one look is no verdict";
  clock.Advance(AdoptedChildReaper::kEndPollInterval);
  EXPECT_TRUE(testing_support::WaitUntil(io_, [&] { return done; })) << "a second look, and no more, tells";
  EXPECT_EQ(ended, std::optional<bool>(true));
  EXPECT_FALSE(IsGone(bare)) << "not marked, so not ended";
}

}  // namespace
}  // namespace drav
