/*
 * Runs small scripts in place of the vendors' programs and checks which version the probe takes
 * from their output, and when it takes none. ParseProbedVersion is tested on strings alone. The
 * scripts leave marks in the scratch directory, such as pid files, a log of starts or a touched
 * file, by which the tests learn what ran. Where the clock must be under control, the coroutine
 * forms run on an io_context in a second thread with a ManualClock, while the test thread watches
 * or moves it.
 */
#include "daemon/vendors/probing/cli_version_probe.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "tests/daemon/vendors/probing/fake_program.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using testing_support::WriteFakeProgram;

// The forms the vendors' programs print (tests/support/fake_vendor.py's
// answers) read as versions; a word that merely holds a digit does not.
TEST(ParseProbedVersionTest, TakesTheFirstPieceThatReadsAsAVersion) {
  struct Case {
    std::string text;
    std::optional<std::string> version;
  };
  // Pieces are split at white space and tried in order, so "0.9.1-beta" wins over the later "1.0".
  // Leading v's and trailing dots and commas are dropped: "vV2.1.0.,." gives 2.1.0. An opening
  // parenthesis is not, so "(1.2.3)" is no version. A lone number such as 7 has too few parts, and
  // 1.2.3.4.5 has too many.
  const Case cases[] = {
      {"codex-cli 0.47.0", "0.47.0"},
      {"V3.0.1,", "3.0.1"},
      {"vV2.1.0.,.", "2.1.0"},
      {"gemini\n\t0.9.1-beta\r\n1.0", "0.9.1-beta"},
      {"2.1.0 (Claude Code)", "2.1.0"},
      {"0.0.369\nCommit: 5f3b2c1", "0.0.369"},
      {"2025.11.25-d5b3271", "2025.11.25-d5b3271"},
      {"gh version 2.83.1 (2025-11-13)\nhttps://github.com/cli/cli/releases/tag/v2.83.1", "2.83.1"},
      {"bubblewrap 0.8.0", "0.8.0"},
      {"tool 1.2.3+build.5", "1.2.3+build.5"},
      {"tool (1.2.3)", std::nullopt},
      {"build 7", std::nullopt},
      {"/home/u/.local/bin/codex: line 2: exec: node: not found", std::nullopt},
      {"node:internal/modules/cjs/loader:1228\n  throw err;", std::nullopt},
      {"libssl.so.3: cannot open shared object file: No such file or directory", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"no digits here", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseProbedVersion(c.text), c.version) << c.text;
}

// True once `pid` is gone or a zombie.
bool ProcessEnds(pid_t pid) {
  return testing_support::WaitUntil([pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No readable stat file means that the process is gone.
    if (!std::getline(stat, line)) return true;
    // The state letter stands two places after the last closing parenthesis, as in "12 (sh) Z".
    // The search runs from the end because the program's name may itself hold parentheses or
    // spaces.
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  });
}

// Gives 0 when the file is missing or holds no number. Callers must check for that first: /proc
// has no entry 0, so ProcessEnds would report such a pid as ended.
pid_t ReadPid(const std::filesystem::path& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

class CliVersionProbeTest : public testing_support::ScratchDirTest {};

TEST_F(CliVersionProbeTest, ReadsTheVersionFromWhatTheProgramPrints) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> version;
  };
  // Standard error counts only when standard output gives no version, and a non-zero exit voids
  // whatever was printed, even a well-formed "tool 2.0.0". The octal bytes in the last row are the
  // UTF-8 byte order mark, which must not hide the version behind it.
  const Case cases[] = {
      {"stdout", "echo 'codex-cli 0.47.0'", "0.47.0"},
      {"stderr-only", "echo 'kiro-cli 1.4.2' >&2", "1.4.2"},
      {"stdout-wins", "echo 'err 9.9.9' >&2; echo 'out 1.0.0'", "1.0.0"},
      {"non-zero-exit", "echo 'tool 2.0.0'; exit 3", std::nullopt},
      {"failure-on-stderr", "echo 'codex 0.146.0: libssl.so.3: cannot open shared object file' >&2; exit 127",
       std::nullopt},
      {"silent", "exit 0", std::nullopt},
      {"no-digit", "echo 'unknown option'; exit 1", std::nullopt},
      {"args", "[ \"$*\" = --version ] && echo 'v5.5.5'", "5.5.5"},
      {"byte-order-mark", "printf '\\357\\273\\2771.2.3\\n'", "1.2.3"},
  };
  for (const Case& c : cases) {
    const std::string program = WriteFakeProgram(root_ / c.name, c.body);
    EXPECT_EQ(ProbeCliVersionOnce(program, 5s), c.version) << c.name;
  }
}

TEST_F(CliVersionProbeTest, ProgramsThatCannotStartGiveNoVersion) {
  // Written without the execute bit, so the version in it can't be printed by running it.
  std::ofstream(root_ / "not-executable") << "#!/bin/sh\necho 1.0.0\n";
  EXPECT_EQ(ProbeCliVersionOnce((root_ / "not-executable").string(), 5s), std::nullopt);
  EXPECT_EQ(ProbeCliVersion((root_ / "missing").string(), 2, 5s, CancelToken()), std::nullopt);
  EXPECT_EQ(ProbeCliVersionForLaunch("drav-no-such-program-anywhere", CancelToken()), std::nullopt);
}

TEST_F(CliVersionProbeTest, AHangingProgramIsKilledWithItsTreeAtTheLimit) {
  // The shell waits on a background sleep, so ending the shell alone would leave the sleep
  // running. Each attempt overwrites the pid file, which therefore names the child of the last
  // one.
  const std::string program =
      WriteFakeProgram(root_ / "hang", "sleep 60 &\necho $! > '" + (root_ / "child").string() + "'\nwait");
  const auto started = SystemClock().SteadyNow();
  EXPECT_EQ(ProbeCliVersion(program, 2, 300ms, CancelToken()), std::nullopt);
  // Both attempts ran to their limit, with the back-off between them.
  EXPECT_GE(SystemClock().SteadyNow() - started, 2 * 300ms + kProbeBackoffStep);
  const pid_t child = ReadPid(root_ / "child");
  ASSERT_GT(child, 0);
  EXPECT_TRUE(ProcessEnds(child));
}

// What it printed before, a version or not, is no answer: the program was
// still busy with something else.
TEST_F(CliVersionProbeTest, AProgramKilledAtTheLimitGivesNoVersionWhateverItPrinted) {
  // The limit passes only when the test moves the clock: once the program
  // has printed and the limit is armed.
  const std::filesystem::path printed = root_ / "printed";
  const std::string program = WriteFakeProgram(root_ / "print-then-hang", "echo 'agy 1.7.0'\ntouch '" +
                                                                               printed.string() + "'\nexec sleep 60");
  testing_support::ManualClock clock;
  // io.run() blocks until the probe has finished, so it needs a thread of its own while this one
  // moves the clock.
  auto version = std::async(std::launch::async, [&] {
    boost::asio::io_context io;
    std::optional<std::string> answer;
    boost::asio::co_spawn(io, ProbeCliVersionOnceAsync(program, kLaunchProbeLimit, clock),
                          [&answer](std::exception_ptr, std::optional<std::string> result) { answer = result; });
    io.run();
    return answer;
  });
  // Both conditions are needed: the output must have been printed for the test to mean anything,
  // and the one waiter is the limit's timer, which the clock's step is to fire.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return std::filesystem::exists(printed) && clock.WaiterCount() == 1; }));
  clock.Advance(kLaunchProbeLimit);
  EXPECT_EQ(version.get(), std::nullopt);
}

TEST_F(CliVersionProbeTest, ADescendantHoldingThePipesAfterTheExitIsKilled) {
  // The sleep inherits the script's output pipes and keeps them open after the exit. A probe that
  // read to the end of the pipes would wait for it, yet the version must still be returned.
  const std::string program = WriteFakeProgram(
      root_ / "orphan", "echo 'pi 0.3.1'\nsleep 60 &\necho $! > '" + (root_ / "orphan-pid").string() + "'\nexit 0");
  EXPECT_EQ(ProbeCliVersionOnce(program, 5s), "0.3.1");
  const pid_t orphan = ReadPid(root_ / "orphan-pid");
  ASSERT_GT(orphan, 0);
  EXPECT_TRUE(ProcessEnds(orphan));
}

TEST_F(CliVersionProbeTest, AProgramThatCannotBeFoundIsNotAskedAgain) {
  // The clock never moves: a back-off between attempts would never end.
  testing_support::ManualClock clock;
  // One program is given as a path, the other as a bare name.
  for (const std::string& program : {(root_ / "missing").string(), std::string("drav-no-such-program-anywhere")}) {
    SCOPED_TRACE(program);
    auto version = std::async(std::launch::async, [&] {
      boost::asio::io_context io;
      // Starts as a value that the probe can't give, so an empty result proves that the completion
      // handler ran.
      std::optional<std::string> answer = "unanswered";
      boost::asio::co_spawn(io, ProbeCliVersionAsync(program, 3, 10s, clock),
                            [&answer](std::exception_ptr, std::optional<std::string> result) { answer = result; });
      io.run();
      return answer;
    });
    ASSERT_TRUE(testing_support::WaitUntil(
        [&] { return version.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
        << "the probe waits on " << clock.WaiterCount() << " timer(s)";
    EXPECT_EQ(version.get(), std::nullopt);
  }
}

TEST_F(CliVersionProbeTest, AFailedAttemptIsRetried) {
  const std::string marker = (root_ / "seen").string();
  // A run that finds no marker creates it and prints nothing; a run that finds it prints the
  // version.
  const std::string program = WriteFakeProgram(
      root_ / "flaky", "if [ -f '" + marker + "' ]; then echo 'grok 0.2.0'; else touch '" + marker + "'; fi");
  EXPECT_EQ(ProbeCliVersion(program, 1, 5s, CancelToken()), std::nullopt);
  EXPECT_EQ(ProbeCliVersion(program, 2, 5s, CancelToken()), "0.2.0");
}

// The daemon's stop, cancelled on its event loop while a blocking probe runs
// on a pool thread, ends the attempt with its tree and starts no other.
TEST_F(CliVersionProbeTest, ACancelFromAnotherThreadEndsAHangingProbeAndItsChild) {
  const std::string starts = (root_ / "starts").string();
  const std::string child = (root_ / "child").string();
  // Starts are appended, one line for each run, so the log's line count tells how many attempts
  // were made.
  const std::string program =
      WriteFakeProgram(root_ / "hang", "echo start >> '" + starts + "'\nsleep 600 &\necho $! > '" + child + "'\nwait");
  CancelSource stop;
  // Cancels only once the child file exists, so the probe is under way by then. The limit of ten
  // minutes leaves the cancel as the only early end.
  std::thread stopper([&] {
    testing_support::WaitUntil([&] { return std::filesystem::exists(child); });
    stop.Cancel();
  });
  EXPECT_EQ(ProbeCliVersion(program, 3, std::chrono::minutes(10), stop.Token()), std::nullopt);
  stopper.join();
  pid_t sleeper = 0;
  std::ifstream(child) >> sleeper;
  ASSERT_GT(sleeper, 0);
  // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still does, so this
  // waits until the child has been reaped too, which is stricter than ProcessEnds.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return ::kill(sleeper, 0) != 0; })) << "the probe's tree is ended";
  std::ifstream lines(starts);
  // One line although three attempts were allowed: the cancel also stops the retries.
  EXPECT_EQ(std::count(std::istreambuf_iterator<char>(lines), std::istreambuf_iterator<char>(), '\n'), 1);
  // Cancelled before it starts: nothing is started.
  EXPECT_EQ(ProbeCliVersion(program, 3, std::chrono::minutes(10), stop.Token()), std::nullopt);
  // Opened afresh, since the first stream has already been read to its end.
  std::ifstream again(starts);
  EXPECT_EQ(std::count(std::istreambuf_iterator<char>(again), std::istreambuf_iterator<char>(), '\n'), 1);
}

}  // namespace
}  // namespace drav
