#include "core/process/reparented_children.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/process/managed_child_process.h"
#include "core/process/proc_stat.h"
#include "core/process/process_runner.h"
#include "core/process/process_spawn.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/process_test_util.h"

namespace drav {
namespace {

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
  // adoption. Answers the sleep's pid.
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
    return pid;
  }

  static bool ReapedBySweep(pid_t pid) {
    ReparentedChildren::ReapExited();
    return IsReaped(pid);
  }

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

  const std::vector<std::pair<pid_t, std::string>> killed = ReparentedChildren::KillMarked("mark-a");
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_EQ(killed[0].first, marked);
  EXPECT_TRUE(WaitFor([&] { return ReapedBySweep(marked); })) << "killed, then reaped by the sweep";
  EXPECT_FALSE(IsGone(other)) << "another run's orphan is left alone";
  EXPECT_TRUE(ReparentedChildren::KillMarked("").empty());

  EXPECT_EQ(ReparentedChildren::KillMarked("mark-b").size(), 1u);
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

}  // namespace
}  // namespace drav
