/*
 * Runs real shell scripts through HeadlessProcess and checks what comes back: output lines, exit
 * code, the kept standard error and the reason a run ended. RunScript drives one run to its end on
 * the fixture's io_context, while output and log lines collect in the fixture. Tests that leave a
 * child behind write its pid to a file, then wait until that process is gone. The last two tests
 * check the standard error tail and the log cleaning without starting a process.
 */
#include "core/harness/headless_process.h"

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/core/async/await_in_test.h"
#include "tests/support/child_run.h"
#include "tests/support/process_test_util.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using testing_support::AwaitInTest;
using testing_support::IsGone;
using testing_support::TempDir;

class RecordedHeadlessOutput final : public IHeadlessOutput {
 public:
  void StdoutLine(std::string_view line) override { lines.emplace_back(line); }
  // The empty check is needed because searching for an empty string succeeds at once, so without
  // it the first standard error line would stop every run.
  bool StopsAt(std::string_view stderr_line) override { return !stop_word.empty() && stderr_line.find(stop_word) != std::string_view::npos; }

  std::vector<std::string> lines;
  std::string stop_word;
};

class HeadlessProcessTest : public ::testing::Test {
 protected:
  // The script sees only the environment passed in; by default that is a PATH, enough to find
  // sleep and setsid.
  Result<HeadlessProcessExit> RunScript(const std::string& script, std::chrono::milliseconds timeout = 20s,
                                        std::optional<std::string> input = std::nullopt,
                                        std::vector<std::string> environment = {"PATH=/usr/bin:/bin"}) {
    HeadlessStart start{.program = "/bin/sh", .args = {"-c", script}, .working_directory = dir_.path(),
                        .environment = std::move(environment)};
    auto log = [this](std::string_view line) { log_.emplace_back(line); };
    auto result = AwaitInTest(io_, process_.RunAsync(std::move(start), std::move(input), output_, timeout,
                                                     SystemClock(), log, CancelToken()));
    // Two layers can fail: the outer optional is empty when the loop gave up waiting, the inner
    // Result holds an error from the run. Both end up as a failed Result, so callers need only one
    // check.
    EXPECT_TRUE(result.has_value()) << "the run did not finish";
    return result.value_or(Result<HeadlessProcessExit>(Error::Make(ErrorReason::kTimeout, "did not end")));
  }
  pid_t ReadPid(const std::string& name) const {
    std::ifstream in(dir_ / name);
    // Stays 0 when the file is missing or empty, which the callers rule out with ASSERT_GT before
    // they use the pid.
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
  // Matches a part of a line, because some messages end in system error text that differs between
  // platforms.
  bool Logged(std::string_view fragment) const {
    for (const std::string& line : log_) {
      if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
  }

  boost::asio::io_context io_;
  ProcessRunner runner_;
  // Built from runner_, so runner_ has to stay declared above it.
  HeadlessProcess process_{runner_};
  RecordedHeadlessOutput output_;
  std::vector<std::string> log_;
  TempDir dir_;
};

// Both "\r\n" and a lone "\r" end a line, which splits a, b and c. The c has no line end, so the
// next echo continues it: HOME follows, and SECRET, which was not passed, is empty.
TEST_F(HeadlessProcessTest, LinesInputEnvironmentAndExitCode) {
  auto exit = RunScript("read first; echo \"got $first\"; printf 'a\\r\\nb\\rc'; echo \"$HOME|$SECRET\"; pwd >&2; exit 3",
                        20s, "hello\n", {"PATH=/usr/bin:/bin", "HOME=/private/home"});
  ASSERT_TRUE(exit) << exit.error().message;
  EXPECT_EQ(exit->exit_code, 3);
  EXPECT_FALSE(exit->timed_out);
  EXPECT_FALSE(exit->killed_early);
  EXPECT_EQ(output_.lines, (std::vector<std::string>{"got hello", "a", "b", "c/private/home|"}));
  EXPECT_EQ(exit->stderr_text, dir_.path());
}

TEST_F(HeadlessProcessTest, ProgramThatDoesNotTakeItsInput) {
  // Four mebibytes are more than a pipe holds by default, so the write cannot finish once the
  // shell has exited. The failed write is logged, but the exit code 7 still counts.
  auto exit = RunScript("exit 7", 20s, std::string(4 * 1024 * 1024, 'x'));
  ASSERT_TRUE(exit) << exit.error().message;
  EXPECT_EQ(exit->exit_code, 7);
  EXPECT_FALSE(exit->timed_out);
  EXPECT_TRUE(Logged("sh could not be given its input: ")) << testing::PrintToString(log_);
}

// The script starts a second sleep in the background, so killing the shell alone would leave it
// running. A killed run reports no exit code, only timed_out.
TEST_F(HeadlessProcessTest, DeadlineKillsTheTree) {
  auto exit = RunScript("sleep 300 & echo $! > child.pid; sleep 300", 2s);
  ASSERT_TRUE(exit) << exit.error().message;
  EXPECT_EQ(exit->exit_code, std::nullopt);
  EXPECT_TRUE(exit->timed_out);
  EXPECT_TRUE(Logged("sh timed out (2s), killing")) << testing::PrintToString(log_);
  const pid_t child = ReadPid("child.pid");
  ASSERT_GT(child, 0);
  // Polls, because a killed process may take a moment to disappear.
  EXPECT_TRUE(testing_support::WaitFor([&] { return IsGone(child); }));
}

// The shell exits at once, but the background sleep inherited its output, so the end of output
// does not come. The exit 0 is given up: the result is a timeout without a code.
TEST_F(HeadlessProcessTest, DescendantHoldingTheOutputIsKilledAtTheDeadline) {
  auto exit = RunScript("sleep 300 & echo $! > child.pid; exit 0", 3s);
  ASSERT_TRUE(exit) << exit.error().message;
  EXPECT_EQ(exit->exit_code, std::nullopt);
  EXPECT_TRUE(exit->timed_out);
  EXPECT_TRUE(Logged("sh exited but a descendant kept its output open to the deadline, killing it"));
  const pid_t child = ReadPid("child.pid");
  ASSERT_GT(child, 0);
  EXPECT_TRUE(testing_support::WaitFor([&] { return IsGone(child); }));
}

TEST_F(HeadlessProcessTest, DetachedDescendantSeenByTrackingIsKilledAfterACleanExit) {
  // The descendant leaves the group and lets go of the pipes; it is seen at
  // a tracking tick while the program still runs.
  auto exit = RunScript("setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! > child.pid; sleep 2; exit 0");
  ASSERT_TRUE(exit) << exit.error().message;
  EXPECT_EQ(exit->exit_code, 0);
  EXPECT_FALSE(exit->timed_out);
  // A background job of a non-interactive shell does not lead a process group, so setsid need not
  // fork and this pid is that of the sleep itself.
  const pid_t child = ReadPid("child.pid");
  ASSERT_GT(child, 0);
  EXPECT_TRUE(testing_support::WaitFor([&] { return IsGone(child); }));
}

// The matching line ends a run that would otherwise last 300 seconds. killed_early tells this
// apart from a timeout, as both lack an exit code.
TEST_F(HeadlessProcessTest, StderrLineStopsTheRunEarly) {
  output_.stop_word = "quota";
  auto exit = RunScript("echo working; echo 'level=ERROR quota exceeded' >&2; sleep 300");
  ASSERT_TRUE(exit) << exit.error().message;
  EXPECT_EQ(exit->exit_code, std::nullopt);
  EXPECT_TRUE(exit->killed_early);
  EXPECT_FALSE(exit->timed_out);
  // The shell may still report its killed child after the stop.
  EXPECT_TRUE(exit->stderr_text.starts_with("level=ERROR quota exceeded")) << exit->stderr_text;
}

TEST_F(HeadlessProcessTest, StartFailureIsAnError) {
  HeadlessStart start{.program = dir_ / "missing-program", .args = {}, .working_directory = dir_.path(),
                      .environment = {}};
  auto log = [this](std::string_view line) { log_.emplace_back(line); };
  auto result = AwaitInTest(io_, process_.RunAsync(std::move(start), std::nullopt, output_, 5s, SystemClock(), log,
                                                   CancelToken()));
  // The run itself finished, so the outer optional is set; the error sits in the Result inside it.
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
  EXPECT_TRUE(Logged("missing-program could not be started: ")) << testing::PrintToString(log_);
}

TEST(StderrTailTest, KeepsTheLastCharactersWithoutSplittingOne) {
  StderrTail tail(HeadlessProcess::kStderrTailChars);
  tail.Append(std::string(5000, 'a'));
  tail.Append(std::string(5000, 'b'));
  // Each appended line is joined by a newline that counts too: 2999 + 1 + 5000 makes the 8000
  // characters kept.
  EXPECT_EQ(tail.Text(), std::string(2999, 'a') + "\n" + std::string(5000, 'b'));

  StderrTail short_tail(3);
  // The limit counts characters, not bytes. Of the four characters the last three stay, which are
  // 2 + 1 + 3 = 6 bytes.
  short_tail.Append("x\xC3\xA9y\xE2\x82\xAC");  // x é y €
  EXPECT_EQ(short_tail.Text(), "\xC3\xA9y\xE2\x82\xAC");
}

TEST(HeadlessProcessForLogTest, ControlCharacters) {
  // Carriage return and line feed are replaced one by one, so a pair shows as two marks. Other
  // control characters, the two-byte U+0085 included, are dropped, while é stays.
  EXPECT_EQ(HeadlessProcess::ForLog("one\r\ntwo"), "one\\n\\ntwo");
  EXPECT_EQ(HeadlessProcess::ForLog("one\ttwo\x7F"), "onetwo");
  EXPECT_EQ(HeadlessProcess::ForLog("caf\xC3\xA9 \xC2\x85!"), "caf\xC3\xA9 !");
}

}  // namespace
}  // namespace drav
