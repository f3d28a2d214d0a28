#include "core/process/process_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tests/core/async/await_in_test.h"
#include "tests/support/manual_clock.h"
#include "tests/support/process_test_util.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using testing_support::AwaitInTest;
using testing_support::IsGone;
using testing_support::IsReaped;
using testing_support::WaitFor;

class ProcessRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/drav-runner-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  ProcessRunResult Run(std::vector<std::string> argv, RunOptions options = {}, CancelToken cancel = {},
                       boost::asio::cancellation_signal* signal = nullptr) {
    return RunOn(SystemClock(), std::move(argv), std::move(options), std::move(cancel), signal);
  }
  // The same with its time limit and the grace after a kill on `clock`.
  ProcessRunResult RunOn(const Clock& clock, std::vector<std::string> argv, RunOptions options = {},
                         CancelToken cancel = {}, boost::asio::cancellation_signal* signal = nullptr) {
    std::string file = argv.front();
    argv.erase(argv.begin());
    auto result = AwaitInTest(io_, runner_.RunAsync(file, argv, clock, std::move(options), std::move(cancel)), signal);
    EXPECT_TRUE(result.has_value()) << "the run did not finish";
    return result.value_or(ProcessRunResult(Error::Make(ErrorReason::kTimeout, "The test's run did not end.")));
  }

  std::vector<pid_t> ReadPids(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    std::vector<pid_t> pids;
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
  }

  // Runs `action` on the loop once a script has written `count` pids to `name`.
  void WhenPidsWritten(const std::string& name, size_t count, std::function<void()> action) {
    WhenReady([this, name, count] { return ReadPids(name).size() >= count; }, std::move(action));
  }

  // Runs `action` on the loop once `ready` holds.
  void WhenReady(std::function<bool()> ready, std::function<void()> action) {
    poll_.expires_after(5ms);
    poll_.async_wait([this, ready, action](boost::system::error_code ec) {
      if (ec) return;
      if (ready()) {
        action();
      } else {
        WhenReady(ready, action);
      }
    });
  }

  // Options whose time limit passes, for a run on clock_, when the script
  // has written its pid to `name` and the limit is armed.
  RunOptions LimitAfterPidWritten(const std::string& name) {
    RunOptions options;
    options.timeout = 300ms;
    WhenReady([this, name] { return !ReadPids(name).empty() && clock_.WaiterCount() == 1; },
              [this] { clock_.Advance(300ms); });
    return options;
  }

  static std::vector<pid_t> PidsIn(const std::string& text) {
    std::istringstream in(text);
    std::vector<pid_t> pids;
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
  }

  testing_support::ManualClock clock_;
  boost::asio::io_context io_;
  boost::asio::steady_timer poll_{io_};
  ProcessRunner runner_;
  std::string dir_;
};

TEST_F(ProcessRunnerTest, CapturesWhatTheChildWrites) {
  setenv("DRAV_RUNNER_TEST_KEEP", "kept", 1);
  setenv("DRAV_RUNNER_TEST_DROP", "dropped", 1);
  struct Case {
    std::vector<std::string> argv;
    RunOptions options;
    ProcessResult expected;
  };
  RunOptions env_options;
  env_options.env_overlay = {{"DRAV_RUNNER_TEST_SET", "a b;c"}};
  env_options.env_remove = {"DRAV_RUNNER_TEST_DROP"};
  RunOptions dir_options;
  dir_options.working_directory = dir_;
  const Case cases[] = {
      {{"sh", "-c", "exit 3"}, {}, {3, "", "", false, false}},
      {{"sh", "-c", "printf out; printf err >&2"}, {}, {0, "out", "err", false, false}},
      // Arguments reach the child as they are: no shell splits or expands them.
      {{"printf", "%s|", "a b", "$HOME", "'q'"}, {}, {0, "a b|$HOME|'q'|", "", false, false}},
      {{"sh", "-c", "echo \"$DRAV_RUNNER_TEST_SET/$DRAV_RUNNER_TEST_KEEP/${DRAV_RUNNER_TEST_DROP-unset}\""},
       env_options,
       {0, "a b;c/kept/unset\n", "", false, false}},
      {{"pwd"}, dir_options, {0, dir_ + "\n", "", false, false}},
      // Standard input is empty, so a reader of it ends at once.
      {{"cat"}, {}, {0, "", "", false, false}},
      {{"printf", "ok\\377\\n"}, {}, {0, "ok\xEF\xBF\xBD\n", "", false, false}},
      {{"sh", "-c", "kill -TERM $$"}, {}, {128 + SIGTERM, "", "", false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    ProcessRunResult result = Run(c.argv, c.options);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result, c.expected);
  }
  unsetenv("DRAV_RUNNER_TEST_KEEP");
  unsetenv("DRAV_RUNNER_TEST_DROP");
}

// The given bytes reach the child's standard input, which then ends: a
// reader of it finishes. A large input (beyond a pipe's buffer) arrives
// whole while the child's output is read at the same time, and a child that
// never reads its input still ends the run normally.
TEST_F(ProcessRunnerTest, WritesTheInputThenEndsIt) {
  // A child that exits without reading makes the write fail with EPIPE (the
  // daemon and the tests' main ignore SIGPIPE).
  struct Case {
    std::vector<std::string> argv;
    std::string input;
    std::string expected_stdout;
  };
  const std::string big(300000, 'x');
  const Case cases[] = {
      {{"cat"}, "{\"type\":\"control_request\"}\n", "{\"type\":\"control_request\"}\n"},
      {{"cat"}, "", ""},
      {{"sh", "-c", "read -r line; echo \"got $line\"; cat >/dev/null; echo done"}, "one\ntwo\n", "got one\ndone\n"},
      {{"cat"}, big, big},
      {{"sh", "-c", "exec 0<&-; echo closed"}, big, "closed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back().substr(0, 40));
    RunOptions options;
    options.stdin_bytes = c.input;
    ProcessRunResult result = Run(c.argv, options);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_EQ(result->stdout_text, c.expected_stdout);
  }
}

TEST_F(ProcessRunnerTest, ReportsTheStartErrorUnchanged) {
  ProcessRunResult missing = Run({dir_ + "/no-such-program"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().system, std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(missing.error().code, ErrorReason::kNotFound);

  const std::string not_executable = dir_ + "/plain";
  std::ofstream(not_executable) << "echo hi\n";
  ProcessRunResult refused = Run({not_executable});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().system, std::error_code(EACCES, std::system_category()));
}

TEST_F(ProcessRunnerTest, ChildInheritsNoStrayDescriptor) {
  const int stray = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(stray, 3);
  const std::string probe = "test -e /proc/self/fd/" + std::to_string(stray) + " && echo open || echo closed";
  ProcessRunResult result = Run({"sh", "-c", probe});
  close(stray);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->stdout_text, "closed\n");
}

TEST_F(ProcessRunnerTest, ChildLeadsItsOwnProcessGroup) {
  ProcessRunResult result = Run({"sh", "-c", "echo $$ $(cut -d' ' -f5 /proc/$$/stat)"});
  ASSERT_TRUE(result.has_value());
  const std::vector<pid_t> ids = PidsIn(result->stdout_text);
  ASSERT_EQ(ids.size(), 2u) << result->stdout_text;
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_NE(ids[1], getpgrp());
}

TEST_F(ProcessRunnerTest, TimeOutKillsTheTreeKeepsTheOutputAndReaps) {
  RunOptions options = LimitAfterPidWritten("child");
  // A grandchild in the group, one that left it, and the child itself.
  ProcessRunResult result =
      RunOn(clock_,
            {"sh", "-c",
             "sleep 60 & echo $!; setsid sleep 60 & echo $!; echo $$; echo $$ > " + dir_ + "/child; exec sleep 60"},
            options);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->timed_out);
  EXPECT_EQ(result->exit_code, 128 + SIGKILL);
  const std::vector<pid_t> pids = PidsIn(result->stdout_text);
  ASSERT_EQ(pids.size(), 3u) << result->stdout_text;
  EXPECT_TRUE(IsReaped(pids[2])) << "the timed-out child was left a zombie";
  EXPECT_TRUE(WaitFor([&] { return IsGone(pids[0]) && IsGone(pids[1]); }));
}

TEST_F(ProcessRunnerTest, TimeOutWithProcessOnlyScopeSparesTheDescendants) {
  RunOptions options = LimitAfterPidWritten("child");
  options.timeout_kill = TimeoutKillScope::kProcessOnly;
  // The grandchild's output goes elsewhere, so the pipes close with the child.
  ProcessRunResult result = RunOn(
      clock_, {"sh", "-c", "sleep 60 >/dev/null 2>&1 & echo $!; echo $$ > " + dir_ + "/child; exec sleep 60"}, options);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->timed_out);
  const std::vector<pid_t> pids = PidsIn(result->stdout_text);
  ASSERT_EQ(pids.size(), 1u) << result->stdout_text;
  EXPECT_FALSE(IsGone(pids[0]));
  kill(pids[0], SIGKILL);
}

TEST_F(ProcessRunnerTest, GrandchildHoldingThePipesEndsAtTheTimeLimit) {
  RunOptions options;
  options.timeout = 300ms;
  ProcessRunResult result = Run({"sh", "-c", "echo early; sleep 60 & exit 7"}, options);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (ProcessResult{7, "", "", true, false, true}));
}

// On request, what was read before a time-out kill is kept: the output a
// descendant held open after the exit, and the output of a child killed
// while a descendant outside the kill still holds the pipes.
TEST_F(ProcessRunnerTest, TimeOutKillKeepsWhatWasReadOnRequest) {
  RunOptions options;
  options.timeout = 300ms;
  options.keep_output_on_timeout = true;
  ProcessRunResult left_open = Run({"sh", "-c", "echo early; sleep 60 & exit 7"}, options);
  ASSERT_TRUE(left_open.has_value());
  EXPECT_EQ(*left_open, (ProcessResult{7, "early\n", "", true, false, true}));

  options = RunOptions();
  options.timeout = 300ms;
  options.keep_output_on_timeout = true;
  options.timeout_kill = TimeoutKillScope::kProcessOnly;
  // The limit passes once the script wrote its pid; the grace after the
  // kill once the killed child is a zombie.
  const auto killed_child = [this] {
    std::ifstream stat("/proc/" + std::to_string(ReadPids("child").at(0)) + "/stat");
    std::string pid, name, state;
    stat >> pid >> name >> state;
    return !stat || state == "Z";
  };
  WhenReady([this] { return !ReadPids("child").empty() && clock_.WaiterCount() == 1; },
            [this, killed_child] {
              clock_.Advance(300ms);
              WhenReady(killed_child, [this] { clock_.Advance(ProcessRunner::kAfterKillGrace); });
            });
  ProcessRunResult killed =
      RunOn(clock_,
            {"sh", "-c",
             "echo usage; sleep 60 & echo $! > " + dir_ + "/grandchild; echo $$ > " + dir_ + "/child; exec sleep 60"},
            options);
  ASSERT_TRUE(killed.has_value());
  EXPECT_TRUE(killed->timed_out);
  EXPECT_FALSE(killed->output_left_open);
  EXPECT_EQ(killed->stdout_text, "usage\n");
  kill(ReadPids("grandchild").at(0), SIGKILL);
}

TEST_F(ProcessRunnerTest, PipesHeldAfterTheExitKeepWhatWasReadAndKillTheHolder) {
  RunOptions options;
  options.timeout = 60s;
  options.pipes_after_exit = 200ms;
  const std::string pid_file = dir_ + "/holder";
  ProcessRunResult result =
      Run({"sh", "-c", "echo early; sleep 60 & echo $! > '" + pid_file + "'; exit 7"}, options);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (ProcessResult{7, "early\n", "", false, false, true}));
  const std::vector<pid_t> holder = ReadPids("holder");
  ASSERT_EQ(holder.size(), 1u);
  EXPECT_TRUE(WaitFor([&] { return IsGone(holder[0]); }));
}

TEST_F(ProcessRunnerTest, ASmallerCapKeepsThatMuchOfEachStream) {
  RunOptions options;
  options.max_captured_bytes = 10;
  ProcessRunResult result = Run({"sh", "-c", "head -c 100000 /dev/zero | tr '\\0' a; echo 0123456789abc >&2"}, options);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_TRUE(result->oversized);
  EXPECT_EQ(result->stdout_text, std::string(10, 'a'));
  EXPECT_EQ(result->stderr_text, "0123456789");
}

// Kill and keep: an endless writer and the grandchild it started are killed
// once the cap is reached, and what was read up to the cap is the output.
TEST_F(ProcessRunnerTest, KillKeepStopsAnEndlessWriterAndKeepsItsStart) {
  RunOptions options;
  options.max_captured_bytes = 10;
  options.oversize = OversizeMode::kKillKeep;
  ProcessRunResult result =
      Run({"sh", "-c", "sleep 60 & echo $! > " + dir_ + "/keep; echo start >&2; exec yes abcd"}, options);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_TRUE(result->oversized);
  EXPECT_FALSE(result->timed_out);
  EXPECT_EQ(result->stdout_text, "abcd\nabcd\n");
  EXPECT_EQ(result->stderr_text, "start\n");
  EXPECT_EQ(result->exit_code, 128 + SIGKILL);
  const std::vector<pid_t> grandchild = ReadPids("keep");
  ASSERT_EQ(grandchild.size(), 1u);
  EXPECT_TRUE(WaitFor([&] { return IsGone(grandchild[0]); }));
}

TEST_F(ProcessRunnerTest, CancellationWithAbandonWaitLeavesTheChildRunningYetReapsIt) {
  enum class Trigger { kToken, kAsioSignal };
  for (Trigger trigger : {Trigger::kToken, Trigger::kAsioSignal}) {
    SCOPED_TRACE(static_cast<int>(trigger));
    const std::string file = "abandon" + std::to_string(static_cast<int>(trigger));
    CancelSource source;
    boost::asio::cancellation_signal signal;
    WhenPidsWritten(file, 1, [&] {
      if (trigger == Trigger::kToken) {
        source.Cancel();
      } else {
        signal.emit(boost::asio::cancellation_type::terminal);
      }
    });
    ProcessRunResult result =
        Run({"sh", "-c", "echo $$ > " + dir_ + "/" + file + "; exec sleep 60"}, {}, source.Token(), &signal);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().IsCancelled());
    const pid_t child = ReadPids(file).at(0);
    EXPECT_FALSE(IsGone(child));
    // Once it does exit, the loop reaps it: no zombie is left behind.
    kill(child, SIGKILL);
    EXPECT_TRUE(WaitFor([&] { return IsReaped(child); }, &io_));
  }
}

TEST_F(ProcessRunnerTest, CancellationWithKillTreeEndsTheTreeFirst) {
  RunOptions options;
  options.cancel_mode = CancelMode::kKillTree;
  CancelSource source;
  WhenPidsWritten("pids", 2, [&] { source.Cancel(); });
  ProcessRunResult result = Run({"sh", "-c", "sleep 60 & echo $$ $! > " + dir_ + "/pids; wait"}, options, source.Token());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().IsCancelled());
  const std::vector<pid_t> pids = ReadPids("pids");
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_TRUE(IsReaped(pids[0]));
  EXPECT_TRUE(WaitFor([&] { return IsGone(pids[1]); }));
}

TEST_F(ProcessRunnerTest, OutputBeyondTheCapIsDrainedAndDropped) {
  const std::string size = std::to_string(ProcessRunner::kMaxCapturedBytes + 100000);
  ProcessRunResult result = Run({"head", "-c", size, "/dev/zero"});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_TRUE(result->oversized);
  EXPECT_EQ(result->stdout_text.size(), ProcessRunner::kMaxCapturedBytes);
}

TEST_F(ProcessRunnerTest, OverlappingRunsStayApart) {
  std::vector<std::string> outputs;
  auto collect = [&](std::exception_ptr, ProcessRunResult result) {
    outputs.push_back(result ? result->stdout_text : result.error().message);
  };
  // The first waits until the second has run: run one after the other, the
  // two would never finish.
  boost::asio::co_spawn(io_, runner_.RunAsync("sh", {"-c", "read -r x < " + dir_ + "/go; echo slow"}, SystemClock()),
                        collect);
  boost::asio::co_spawn(io_, runner_.RunAsync("sh", {"-c", "echo fast; echo go > " + dir_ + "/go"}, SystemClock()),
                        collect);
  ASSERT_EQ(mkfifo((dir_ + "/go").c_str(), 0600), 0);
  EXPECT_TRUE(WaitFor([&] { return outputs.size() == 2; }, &io_));
  std::sort(outputs.begin(), outputs.end());
  EXPECT_EQ(outputs, (std::vector<std::string>{"fast\n", "slow\n"}));
}

TEST_F(ProcessRunnerTest, BlockingFormRunsWithoutALoop) {
  ProcessRunResult result = runner_.Run("sh", {"-c", "echo hi; exit 4"}, SystemClock());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (ProcessResult{4, "hi\n", "", false, false}));
}

}  // namespace
}  // namespace drav
