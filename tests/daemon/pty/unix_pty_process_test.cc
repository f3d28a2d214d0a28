#include "daemon/pty/unix_pty_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include "tests/daemon/pty/pty_test_fixture.h"
#include "tests/support/process_test_util.h"
#include "tests/support/test_task.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using testing_support::IsGone;
using testing_support::IsReaped;
using testing_support::WaitFor;
using testing_support::WaitUntil;

std::vector<pid_t> Pids(const std::string& text) {
  std::vector<pid_t> pids;
  std::istringstream in(text);
  for (std::string word; in >> word;) {
    if (word.rfind("pid=", 0) == 0) pids.push_back(std::stoi(word.substr(4)));
  }
  return pids;
}

// The session id of a live process, from /proc/<pid>/stat; 0 when unknown.
pid_t SessionOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(line.substr(name_end + 2));
  std::string state;
  pid_t parent = 0, group = 0, session = 0;
  fields >> state >> parent >> group >> session;
  return session;
}

using UnixPtyProcessTest = testing_support::PtyTest;

TEST_F(UnixPtyProcessTest, OutputEndsAfterTheExitWithItsCodeAndTheZombieLastsUntilRelease) {
  struct Case {
    std::string script;
    int32_t exit_code;
  };
  const std::vector<Case> cases = {
      {"echo hello; exit 0", 0},
      {"echo hello; exit 3", 3},
      {"echo hello; kill -9 $$", 137},
      {"echo hello; kill -TERM $$", 143},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto process = SpawnShell(c.script);
    ASSERT_TRUE(process->StartIdentity().has_value());
    EXPECT_TRUE(process->StartIdentity()->starts_with("linux:"));
    // The slave side closes with the child: EIO on the master ends the
    // output quietly.
    EXPECT_NE(ReadAll(*process).find("hello"), std::string::npos);
    EXPECT_TRUE(WaitUntil([&] { return process->ReaderCompleted(); }));
    EXPECT_TRUE(process->HasExited());
    EXPECT_EQ(process->ExitCode(), c.exit_code);
    // Seen, not reaped: the pid (and group id) cannot be reused yet.
    EXPECT_FALSE(IsReaped(process->Pid()));
    Run(process->DisposeAsync());
    EXPECT_TRUE(IsReaped(process->Pid()));
    EXPECT_EQ(process->ExitCode(), c.exit_code);
  }
}

TEST_F(UnixPtyProcessTest, ResizeReachesTheChildsTerminal) {
  auto process = SpawnShell("stty size; read line; stty size; read line", 80, 24);
  std::string text = ReadUntil(*process, "24 80");
  ASSERT_NE(text.find("24 80"), std::string::npos) << text;
  process->Resize(100, 40);
  ASSERT_TRUE(Await(process->WriteAsync("go\r")));
  text = ReadUntil(*process, "40 100");
  EXPECT_NE(text.find("40 100"), std::string::npos) << text;
}

TEST_F(UnixPtyProcessTest, WritesReachTheChildAndItsInputModeIsReported) {
  auto process = SpawnShell("exec cat");
  EXPECT_TRUE(process->IsInputCooked());
  ASSERT_TRUE(Await(process->WriteAsync("ping\r")));
  // The terminal echoes the line, then cat writes it back.
  std::string text = ReadUntil(*process, "ping\r\nping\r\n");
  EXPECT_NE(text.find("ping\r\nping\r\n"), std::string::npos) << text;
  ASSERT_TRUE(Await(process->WriteAsync("")));

  struct Case {
    std::string modes;
    bool cooked;
  };
  for (const Case& c : std::vector<Case>{{"raw -echo", false}, {"raw -echo icrnl", true}, {"raw -echo igncr", true},
                                         {"-icanon -icrnl", false}, {"sane", true}}) {
    SCOPED_TRACE(c.modes);
    auto moded = SpawnShell("stty " + c.modes + "; echo ready; read line");
    ReadUntil(*moded, "ready");
    EXPECT_EQ(moded->IsInputCooked(), c.cooked);
  }
}

TEST_F(UnixPtyProcessTest, ChildInheritsOnlyItsStandardStreams) {
  // A descriptor of ours without close-on-exec must still not reach the child.
  const int inheritable = open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 0);
  PtySpawnOptions options;
  options.file = "ls";
  options.args = {"-1", "/proc/self/fd"};
  auto process = TrySpawn(options);
  close(inheritable);
  ASSERT_TRUE(process) << process.error().message;
  std::set<std::string> fds;
  std::istringstream in(ReadAll(**process));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) fds.insert(line);
  }
  // 0-2 are the terminal; 3 is the directory ls reads.
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ((*process)->ExitCode(), 0);
}

TEST_F(UnixPtyProcessTest, DisposalKillsTheWholeTreeAndReapsTheLeader) {
  // The last one runs in a session of its own, out of reach of a group signal.
  auto process = SpawnShell(
      "sleep 300 & echo pid=$!; sh -c 'sleep 300' & echo pid=$!; setsid sleep 300 & echo pid=$!; echo started; wait");
  const std::string text = ReadUntil(*process, "started");
  const std::vector<pid_t> descendants = Pids(text);
  ASSERT_EQ(descendants.size(), 3u) << text;
  ASSERT_TRUE(WaitUntil([&] { return SessionOf(descendants[2]) == descendants[2]; }));
  Run(process->DisposeAsync());
  EXPECT_TRUE(process->HasExited());
  EXPECT_TRUE(IsReaped(process->Pid()));
  for (pid_t pid : descendants) EXPECT_TRUE(WaitUntil([pid] { return IsGone(pid); })) << pid;
  EXPECT_TRUE(process->ReaderCompleted());
}

TEST_F(UnixPtyProcessTest, OutputEndsWhileADescendantKeepsWritingAfterTheLeaderExited) {
  // The writer ignores the hang-up the terminal gets when the leader exits.
  auto process = SpawnShell("trap '' HUP; yes tick & echo pid=$!; sleep 0.2; exit 4");
  const std::string text = ReadAll(*process);
  EXPECT_NE(text.find("tick"), std::string::npos);
  EXPECT_EQ(process->ExitCode(), 4);
  const std::vector<pid_t> writer = Pids(text);
  ASSERT_EQ(writer.size(), 1u);
  // Still writing: only the drain limit ended the output.
  EXPECT_FALSE(IsGone(writer[0]));
  Run(process->DisposeAsync());
  EXPECT_TRUE(WaitUntil([&] { return IsGone(writer[0]); }));
}

TEST_F(UnixPtyProcessTest, SurvivorsOfAnExitedLeaderAreSignalledUntilRelease) {
  // The survivor ignores the hang-up the terminal gets when the leader exits.
  auto process = SpawnShell("trap '' HUP; sleep 300 & echo pid=$!; exit 0");
  const std::vector<pid_t> survivor = Pids(ReadUntil(*process, "\n"));
  ASSERT_EQ(survivor.size(), 1u);
  ASSERT_TRUE(WaitUntil([&] {
    process->Group().CheckExited();
    return process->HasExited();
  }));

  // Another reaper could collect the zombie at any moment: its group id is
  // no longer safe to signal.
  PtyChildGroup foreign_view(process->Pid(), /*reaped_elsewhere=*/true);
  foreign_view.CheckExited();
  foreign_view.SignalGroup(SIGTERM);
  EXPECT_FALSE(IsGone(survivor[0]));

  // We hold the zombie ourselves: the group is still ours.
  process->Group().SignalGroup(SIGTERM);
  EXPECT_TRUE(WaitUntil([&] { return IsGone(survivor[0]); }));
  process->Group().ReleaseExitedGroup();
  EXPECT_TRUE(IsReaped(process->Pid()));
  EXPECT_TRUE(process->Group().Released());
}

TEST_F(UnixPtyProcessTest, ALeaderReapedElsewhereCountsAsExitedWithoutACode) {
  // The reader looks at the leader as soon as it exits, so a foreign reaper
  // racing it may or may not win. One that always wins: a process that
  // ignores SIGCHLD has its children reaped by the kernel as they exit.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &previous), 0);
  auto process = SpawnShell("exit 5");
  const bool exited = WaitUntil([&] {
    process->Group().CheckExited();
    return process->HasExited();
  });
  sigaction(SIGCHLD, &previous, nullptr);
  ASSERT_TRUE(exited);
  EXPECT_EQ(process->ExitCode(), std::nullopt);
  EXPECT_TRUE(process->Group().Released());
  EXPECT_EQ(ReadAll(*process), "");
  Run(process->DisposeAsync());
}

TEST_F(UnixPtyProcessTest, TerminateEscalatesToKillForAChildIgnoringTerm) {
  auto process = SpawnShell("trap '' TERM; echo ready; while :; do read line; done");
  ReadUntil(*process, "ready");
  Run(process->WaitForExitAsync(50ms));
  EXPECT_FALSE(process->HasExited());
  Run(process->TerminateAsync(100ms));
  EXPECT_TRUE(process->HasExited());
  EXPECT_EQ(process->ExitCode(), 128 + SIGKILL);
}

TEST_F(UnixPtyProcessTest, DisposalCancelsAWriteTheChildNeverTakes) {
  // Raw mode: a canonical terminal discards a line past 4 KiB instead of
  // holding the writer, so the write could finish at once.
  auto process = SpawnShell("stty raw -echo; echo ready; exec sleep 300");
  ReadUntil(*process, "ready");
  std::optional<Result<void>> written;
  boost::asio::co_spawn(
      io_,
      [&]() -> boost::asio::awaitable<void> { written = co_await process->WriteAsync(std::string(1 << 20, 'x')); },
      testing_support::FailTestOnException{"write"});
  // The terminal's input queue is full long before a megabyte: the write
  // waits for room, holding no thread.
  io_.restart();
  for (int turn = 0; turn < 20; ++turn) io_.poll();
  EXPECT_FALSE(written.has_value());
  Run(process->DisposeAsync());
  EXPECT_TRUE(WaitFor([&] { return written.has_value(); }, &io_));
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(written->has_value());
}

TEST_F(UnixPtyProcessTest, AStalledConsumerHoldsTheChildAndDisposalStillEndsTheReader) {
  auto process = SpawnShell("exec yes flood");
  auto first = Await(process->ReadOutputAsync());
  ASSERT_TRUE(first && first->has_value());
  // Nobody asks for more: the reader fills its budget and stops, and the
  // child blocks in its writes; disposal stops both.
  Run(process->DisposeAsync());
  EXPECT_TRUE(process->ReaderCompleted());
  EXPECT_TRUE(IsReaped(process->Pid()));
}

// Far more output than the reader's budget and the terminal's buffer
// together: the reader must stop at its budget while nobody takes chunks,
// go on once the consumer does, and deliver every byte once and in order.
TEST_F(UnixPtyProcessTest, TheReaderHoldsNoMoreThanItsBudgetAndLosesNothing) {
  constexpr int kLines = 200000;
  std::string expected;
  for (int line = 1; line <= kLines; ++line) expected += std::to_string(line) + "\r\n";
  ASSERT_GT(expected.size(), 8 * UnixPtyReader::kQueueBudget);

  for (const bool stall_first : {true, false}) {
    SCOPED_TRACE(stall_first ? "consumer stalls first" : "consumer reads at once");
    PtySpawnOptions options;
    options.file = "seq";
    options.args = {"1", std::to_string(kLines)};
    auto spawned = TrySpawn(options);
    ASSERT_TRUE(spawned) << spawned.error().message;
    UnixPtyProcess& process = **spawned;
    if (stall_first) {
      // The reader stops only when one more read could overrun the budget.
      ASSERT_TRUE(WaitUntil([&] {
        return process.ReaderQueuedBytes() + UnixPtyReader::kReadBuffer > UnixPtyReader::kQueueBudget;
      }));
      EXPECT_LE(process.ReaderQueuedBytes(), UnixPtyReader::kQueueBudget);
      process.Group().CheckExited();
      EXPECT_FALSE(process.HasExited()) << "the child could write all its output";
    }
    std::string text;
    size_t most_held = 0;
    size_t largest = 0;
    for (;;) {
      most_held = std::max(most_held, process.ReaderQueuedBytes());
      auto chunk = Await(process.ReadOutputAsync());
      ASSERT_TRUE(chunk) << chunk.error().message;
      if (!chunk->has_value()) break;
      ASSERT_FALSE((*chunk)->empty());
      ASSERT_LE((*chunk)->size(), UnixPtyReader::kLargestChunk);
      // Joined reads keep little room beyond their bytes: a chunk may be
      // kept for long in a replay buffer.
      EXPECT_LE((*chunk)->capacity(), std::max<size_t>(2 * (*chunk)->size(), 15));
      largest = std::max(largest, (*chunk)->size());
      text += **chunk;
    }
    // What piled up while the consumer stalled is taken a few reads at a
    // time, each hand-over as large as whole reads allow.
    if (stall_first) EXPECT_GT(largest, UnixPtyReader::kLargestChunk - UnixPtyReader::kReadBuffer);
    EXPECT_LE(most_held, UnixPtyReader::kQueueBudget);
    EXPECT_EQ(text.size(), expected.size());
    EXPECT_TRUE(text == expected) << "the output was reordered, lost or duplicated";
    EXPECT_EQ(process.ExitCode(), 0);
    EXPECT_EQ(process.ReaderQueuedBytes(), 0u);
  }
}

// The terminals share one reader: a terminal held at its budget by a
// consumer that stopped asking, and quiet ones, hold up no other terminal,
// and two floods read side by side each arrive whole and in order.
TEST_F(UnixPtyProcessTest, TerminalsSharingTheReaderAreReadEachOnItsOwn) {
  auto stalled = SpawnShell("exec yes flood");
  ASSERT_TRUE(WaitUntil([&] {
    return stalled->ReaderQueuedBytes() + UnixPtyReader::kReadBuffer > UnixPtyReader::kQueueBudget;
  }));
  std::vector<std::shared_ptr<UnixPtyProcess>> quiet;
  for (int i = 0; i < 3; ++i) quiet.push_back(SpawnShell("exec cat"));

  constexpr int kLines = 60000;
  std::string expected;
  for (int line = 1; line <= kLines; ++line) expected += std::to_string(line) + "\r\n";
  std::vector<Shared<UnixPtyProcess>> floods;
  for (int i = 0; i < 2; ++i) {
    PtySpawnOptions options;
    options.file = "seq";
    options.args = {"1", std::to_string(kLines)};
    auto spawned = TrySpawn(options);
    ASSERT_TRUE(spawned) << spawned.error().message;
    floods.push_back(*spawned);
  }
  // Read side by side on the loop, as the daemon's relays do.
  auto texts = std::make_shared<std::vector<std::string>>(floods.size());
  auto ended = std::make_shared<int>(0);
  for (size_t i = 0; i < floods.size(); ++i) {
    boost::asio::co_spawn(
        io_,
        [](Shared<UnixPtyProcess> process, std::shared_ptr<std::vector<std::string>> texts, size_t at,
           std::shared_ptr<int> ended) -> boost::asio::awaitable<void> {
          for (;;) {
            auto chunk = co_await process->ReadOutputAsync();
            if (!chunk || !chunk->has_value()) break;
            (*texts)[at] += **chunk;
          }
          ++*ended;
        }(floods[i], texts, i, ended),
        testing_support::FailTestOnException{"read"});
  }
  io_.restart();
  ASSERT_TRUE(WaitFor([&] { return *ended == 2; }, &io_));
  for (const std::string& text : *texts) {
    EXPECT_EQ(text.size(), expected.size());
    EXPECT_TRUE(text == expected) << "the output was reordered, lost or duplicated";
  }
  EXPECT_LE(stalled->ReaderQueuedBytes(), UnixPtyReader::kQueueBudget);
  EXPECT_FALSE(stalled->ReaderCompleted());

  // The quiet ones still answer.
  for (const auto& process : quiet) {
    Await(process->WriteAsync("ping\n"));
    EXPECT_NE(ReadUntil(*process, "ping").find("ping"), std::string::npos);
  }
}

// With output read ahead, chunks are there before the consumer asks; each
// must still be handed over through the loop's queue, or a consumer reading
// a flooding child would keep every other task on the loop waiting.
TEST_F(UnixPtyProcessTest, AConsumerOfReadAheadOutputLetsOtherTasksRun) {
  auto process = SpawnShell("exec yes flood");
  ASSERT_TRUE(WaitUntil([&] {
    return process->ReaderQueuedBytes() + UnixPtyReader::kReadBuffer > UnixPtyReader::kQueueBudget;
  }));
  constexpr int kChunks = 64;
  // Shared with the tasks: a task left over after a failure outlives the body.
  struct Progress {
    int read_chunks = 0;
    std::optional<int> read_when_other_task_ran;
  };
  auto progress = std::make_shared<Progress>();
  boost::asio::co_spawn(
      io_,
      [](std::shared_ptr<UnixPtyProcess> process, std::shared_ptr<Progress> progress) -> boost::asio::awaitable<void> {
        while (progress->read_chunks < kChunks) {
          auto chunk = co_await process->ReadOutputAsync();
          if (!chunk || !chunk->has_value()) co_return;
          ++progress->read_chunks;
        }
      }(process, progress),
      testing_support::FailTestOnException{"read"});
  boost::asio::post(io_, [progress] { progress->read_when_other_task_ran = progress->read_chunks; });
  io_.restart();
  EXPECT_TRUE(WaitFor([&] { return progress->read_chunks == kChunks; }, &io_));
  ASSERT_TRUE(progress->read_when_other_task_ran.has_value());
  EXPECT_LE(*progress->read_when_other_task_ran, 1);
}

// A read waiting for output when the process is disposed ends there with the
// end of the output, without waiting for the leader's exit to show.
TEST_F(UnixPtyProcessTest, DisposalEndsAWaitingReadWithTheEndOfOutput) {
  auto process = SpawnShell("echo ready; exec sleep 300");
  ReadUntil(*process, "ready");
  std::optional<Result<std::optional<std::string>>> read;
  boost::asio::co_spawn(
      io_, [&]() -> boost::asio::awaitable<void> { read = co_await process->ReadOutputAsync(); },
      testing_support::FailTestOnException{"read"});
  io_.restart();
  io_.poll();
  ASSERT_FALSE(read.has_value());
  bool disposed = false;
  boost::asio::co_spawn(
      io_,
      [&]() -> boost::asio::awaitable<void> {
        co_await process->DisposeAsync();
        disposed = true;
      },
      testing_support::FailTestOnException{"dispose"});
  EXPECT_TRUE(WaitFor([&] { return read.has_value() && disposed; }, &io_));
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->has_value());
  EXPECT_FALSE(read->value().has_value());
  // A later read finds the output over as well.
  auto after = Await(process->ReadOutputAsync());
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
}

TEST_F(UnixPtyProcessTest, ADisposedProcessIgnoresEverything) {
  auto process = SpawnShell("exec cat");
  Run(process->DisposeAsync());
  Run(process->DisposeAsync());
  EXPECT_FALSE(process->IsInputCooked());
  process->Resize(10, 10);
  EXPECT_TRUE(Await(process->WriteAsync("ignored\r")));
  auto chunk = Await(process->ReadOutputAsync());
  ASSERT_TRUE(chunk);
  EXPECT_FALSE(chunk->has_value());
}

TEST_F(UnixPtyProcessTest, ReadingIsCancellable) {
  auto process = SpawnShell("echo ready; exec sleep 300");
  ReadUntil(*process, "ready");
  CancelSource cancel;
  cancel.Cancel();
  auto chunk = Await(process->ReadOutputAsync(cancel.Token()));
  EXPECT_TRUE(!chunk || !chunk->has_value());
  CancelSource later;
  std::optional<Result<std::optional<std::string>>> read;
  boost::asio::co_spawn(
      io_, [&]() -> boost::asio::awaitable<void> { read = co_await process->ReadOutputAsync(later.Token()); },
      testing_support::FailTestOnException{"read"});
  io_.restart();
  io_.poll();
  later.Cancel();
  EXPECT_TRUE(WaitFor([&] { return read.has_value(); }, &io_));
  ASSERT_TRUE(read.has_value());
  ASSERT_FALSE(read->has_value());
  EXPECT_TRUE(read->error().IsCancelled());
}

TEST_F(UnixPtyProcessTest, SpawnFailuresSayWhichStepFailed) {
  std::filesystem::path text_file = root_ / "notes.txt";
  std::ofstream(text_file) << "not a program\n";

  struct Case {
    PtySpawnOptions options;
    std::string code;
    std::string message;
  };
  PtySpawnOptions missing_program;
  missing_program.file = "drav-no-such-program";
  PtySpawnOptions missing_relative;
  missing_relative.file = "./tool";
  PtySpawnOptions not_executable;
  not_executable.file = text_file.string();
  PtySpawnOptions missing_cwd;
  missing_cwd.file = "/bin/true";
  missing_cwd.working_directory = (root_ / "gone").string();
  const std::vector<Case> cases = {
      {missing_program, "not_found", "'drav-no-such-program' not found on PATH"},
      {missing_relative, "invalid",
       "pty_preflight failed for '" + (root_ / "tool").string() + "' — the executable could not be resolved"},
      {not_executable, "invalid",
       "pty_preflight failed for '" + text_file.string() + "' — the executable could not be resolved"},
      {missing_cwd, "io", "pty_spawn failed: step 11, errno 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto process = TrySpawn(c.options);
    ASSERT_FALSE(process);
    EXPECT_EQ(process.error().code, c.code);
    EXPECT_EQ(process.error().message, c.message);
  }
}

TEST_F(UnixPtyProcessTest, LaunchesThatCannotBeContainedWarnAndStillRun) {
  const std::filesystem::path setuid_true = root_ / "true-setuid";
  std::filesystem::copy_file("/bin/true", setuid_true);
  ASSERT_EQ(chmod(setuid_true.c_str(), 04755), 0);
  // An interpreter with its argument runs contained like one without: the
  // kernel hands either the script through the inspected descriptor. A line
  // the kernel cannot take whole (no line end in its first 256 bytes) is run
  // by its path.
  const std::filesystem::path env_script = root_ / "env-script";
  std::ofstream(env_script) << "#!/usr/bin/env sh\necho from-env-script\n";
  const std::filesystem::path split_script = root_ / "split-script";
  std::ofstream(split_script) << "#!/usr/bin/env -S sh -e\necho from-split-script\n";
  const std::filesystem::path plain_script = root_ / "plain-script";
  std::ofstream(plain_script) << "#!/bin/sh\necho from-plain-script\n";
  const std::filesystem::path long_script = root_ / "long-script";
  std::ofstream(long_script) << "#!/bin/sh " << std::string(300, ' ') << "\necho from-long-script\n";
  for (const auto& path : {env_script, split_script, plain_script, long_script}) {
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }

  struct Case {
    std::filesystem::path file;
    bool warned;
    std::string output;
  };
  for (const Case& c : std::vector<Case>{{setuid_true, true, ""},
                                         {env_script, false, "from-env-script"},
                                         {split_script, false, "from-split-script"},
                                         {long_script, true, "from-long-script"},
                                         {plain_script, false, "from-plain-script"},
                                         {"/bin/true", false, ""}}) {
    SCOPED_TRACE(c.file);
    PtySpawnOptions options;
    options.file = c.file.string();
    testing::internal::CaptureStderr();
    auto process = TrySpawn(options);
    const std::string warning = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(process) << process.error().message;
    EXPECT_EQ(warning.find("[drav] warning: launch of '" + c.file.string() + "' is UNCONTAINED") == 0, c.warned)
        << warning;
    EXPECT_NE(ReadAll(**process).find(c.output), std::string::npos);
    EXPECT_EQ((*process)->ExitCode(), 0);
  }
}

TEST_F(UnixPtyProcessTest, ArgumentsReachTheProgramUninterpreted) {
  PtySpawnOptions options;
  options.file = "printf";
  options.args = {"[%s]", "$(id)", "a b", "; echo injected"};
  auto process = TrySpawn(options);
  ASSERT_TRUE(process) << process.error().message;
  EXPECT_EQ(ReadAll(**process), "[$(id)][a b][; echo injected]");
}

TEST_F(UnixPtyProcessTest, TheChildSeesTheScrubbedEnvironment) {
  setenv("DRAV_AGENT_ID", "inherited-agent", 1);
  setenv("CLAUDE_CODE_SESSION_ID", "inherited-session", 1);
  PtySpawnOptions options;
  options.file = "/bin/sh";
  options.args = {"-c", "echo \"[$TERM][$DRAV_AGENT_ID][$CLAUDE_CODE_SESSION_ID][$COLUMNS x $LINES][$0]\""};
  options.env_overrides = {{"DRAV_AGENT_ID", "override"}};
  options.cols = 120;
  options.rows = 30;
  auto process = TrySpawn(options);
  unsetenv("DRAV_AGENT_ID");
  unsetenv("CLAUDE_CODE_SESSION_ID");
  ASSERT_TRUE(process) << process.error().message;
  EXPECT_NE(ReadAll(**process).find("[xterm-256color][override][][120 x 30][/bin/sh]"), std::string::npos);
}

TEST_F(UnixPtyProcessTest, FactorySpawnsAndNoopProcessIsInert) {
  UnixPtyProcessFactory factory(spawner_, reader_, SystemClock());
  PtySpawnOptions options;
  options.file = "/bin/sh";
  options.args = {"-c", "echo via-factory"};
  options.working_directory = root_.string();
  auto process = Await(factory.SpawnAsync(options));
  ASSERT_TRUE(process) << process.error().message;
  EXPECT_NE(ReadAll(**process).find("via-factory"), std::string::npos);
  Run((*process)->DisposeAsync());
}

TEST(UnixSpawnerThreadTest, ASpawnAfterDisposalFails) {
  const char* argv[] = {"true", nullptr};
  const char* envp[] = {nullptr};
  PtySpawnPlan* plan = nullptr;
  ASSERT_EQ(PtyPreflight("/bin/true", argv, envp, PtyProbeExecveat(), &plan), 0);
  UnixSpawnerThread spawner;
  spawner.Dispose();
  spawner.Dispose();
  boost::asio::io_context io;
  auto answer = testing_support::AwaitInTest(io, spawner.SpawnAsync(PtySpawnRequest{.plan = *plan}));
  const bool refused_on = !spawner.SpawnOn(PtySpawnRequest{.plan = *plan}).has_value();
  PtyPlanFree(&plan);
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error().code, "invalid_operation");
  EXPECT_TRUE(refused_on);
}

// A contained child dies with the thread that forked it, which is why every
// fork happens on the one long-lived spawner thread.
TEST(UnixSpawnerThreadTest, ARequestQueuedBeforeDisposalIsServedAndItsChildDiesWithTheThread) {
  const char* argv[] = {"sleep", "300", nullptr};
  const char* envp[] = {nullptr};
  PtySpawnPlan* plan = nullptr;
  ASSERT_EQ(PtyPreflight("/bin/sleep", argv, envp, PtyProbeExecveat(), &plan), 0);
  ASSERT_NE(PtyPlanContained(plan), 0);
  UnixSpawnerThread spawner;
  boost::asio::io_context io;
  std::optional<Result<PtySpawnResult>> answer;
  PtySpawnRequest request{.plan = *plan};
  request.expected_parent = getpid();
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { answer = co_await spawner.SpawnAsync(request); },
      testing_support::FailTestOnException{"spawn"});
  io.poll();  // queued now
  spawner.Dispose();
  EXPECT_TRUE(WaitFor([&] { return answer.has_value(); }, &io));
  PtyPlanFree(&plan);
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->has_value()) << answer->error().message;
  const PtySpawnResult& spawned = **answer;
  ASSERT_EQ(spawned.failed_step, 0);
  int status = 0;
  EXPECT_EQ(waitpid(spawned.pid, &status, 0), spawned.pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  close(spawned.master_fd);
}

}  // namespace
}  // namespace drav
