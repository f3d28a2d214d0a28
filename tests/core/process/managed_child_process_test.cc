#include "core/process/managed_child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/process/process_tree.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/manual_clock.h"
#include "tests/support/process_test_util.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/test_task.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using testing_support::AwaitInTest;
using testing_support::IsGone;
using testing_support::WaitFor;

class ManagedChildProcessTest : public ::testing::Test {
 protected:
  std::unique_ptr<ManagedChildProcess> StartShell(const std::string& script, ManagedChildLimits limits = {},
                                                  const Clock& clock = SystemClock()) {
    SpawnRequest request{"/bin/sh", {"-c", script}, ChildEnvironment({}), ""};
    auto child = ManagedChildProcess::Start(io_.get_executor(), request, clock,
                                            [this](std::string_view line) { stderr_lines_.emplace_back(line); },
                                            limits);
    EXPECT_TRUE(child.has_value()) << child.error().message;
    return child ? std::move(*child) : nullptr;
  }

  // Runs a task that answers nothing to its end.
  void Await(boost::asio::awaitable<void> task) {
    auto wrapped = [](boost::asio::awaitable<void> inner) -> boost::asio::awaitable<bool> {
      co_await std::move(inner);
      co_return true;
    };
    EXPECT_TRUE(AwaitInTest(io_, wrapped(std::move(task))).has_value());
  }

  // Every stdout line until the end, dropped ones as "<dropped N>".
  std::vector<std::string> ReadAll(ManagedChildProcess& child) {
    std::vector<std::string> lines;
    for (;;) {
      auto line = AwaitInTest(io_, child.ReadLineAsync());
      EXPECT_TRUE(line.has_value() && line->has_value());
      if (!line || !*line || !line->value()) break;
      const ChildLine& read = *line->value();
      lines.push_back(read.dropped ? "<dropped " + std::to_string(read.length) + ">" : read.text);
    }
    return lines;
  }

  boost::asio::io_context io_;
  // Its waits end at once: for the waits whose limit is the subject.
  testing_support::FakeTime fake_time_;
  std::vector<std::string> stderr_lines_;
};

TEST_F(ManagedChildProcessTest, SplitsStdoutIntoLinesOnEveryLineEnd) {
  // A byte-order mark only counts at the very start; a lone CR ends a line,
  // CRLF is one end, invalid bytes become U+FFFD, the last line needs no end.
  auto child = StartShell(R"(printf '\357\273\277first\n\nsecond\r\nthird\rfourth\r\n\357\273\277fifth\n\377x\nlast')");
  ASSERT_TRUE(child);
  EXPECT_EQ(ReadAll(*child), (std::vector<std::string>{"first", "", "second", "third", "fourth", "\xEF\xBB\xBF" "fifth",
                                                       "\xEF\xBF\xBDx", "last"}));
  Await(child->DisposeAsync());
}

// Lines of every length, some far longer than one read of the pipe, ended
// by a mix of "\n", "\r\n" and a lone "\r", so that line ends (and the two
// bytes of a CRLF) fall on every side of a read's edge: the lines read are
// those of a byte-at-a-time split.
TEST_F(ManagedChildProcessTest, SplitsLongMixedStreamsAsAByteAtATimeSplit) {
  std::mt19937 random(66);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
  const std::string ends[] = {"\n", "\r\n", "\r"};
  std::string stream;
  while (stream.size() < 600 * 1024) {
    const size_t length = pick(4) == 0 ? pick(150 * 1024) : pick(200);
    for (size_t i = 0; i < length; ++i) stream.push_back(static_cast<char>('a' + pick(26)));
    stream += ends[pick(3)];
  }
  stream += "unended";
  std::vector<std::string> expected(1);
  for (size_t i = 0; i < stream.size(); ++i) {
    if (stream[i] != '\r' && stream[i] != '\n') {
      expected.back().push_back(stream[i]);
      continue;
    }
    if (stream[i] == '\r' && i + 1 < stream.size() && stream[i + 1] == '\n') ++i;
    expected.emplace_back();
  }
  testing_support::TempDir dir;
  testing_support::WriteText(dir / "stream", stream);
  auto child = StartShell("exec cat " + dir / "stream");
  ASSERT_TRUE(child);
  const std::vector<std::string> lines = ReadAll(*child);
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], expected[i]) << "line " << i;
  Await(child->DisposeAsync());
}

TEST_F(ManagedChildProcessTest, DropsOverlongLinesWholeOnBothStreams) {
  ManagedChildLimits limits;
  limits.max_stdout_line_bytes = 8;
  limits.max_stderr_line_bytes = 8;
  // The long stdout line crosses several reads: it arrives in pieces.
  auto child = StartShell(
      "printf 'short\\n0123456789'; sleep 0.01; printf 'abcdef\\n12345678\\n'; "
      "printf 'err\\n\\nstderr-too-long\\nok\\n' >&2",
      limits);
  ASSERT_TRUE(child);
  EXPECT_EQ(ReadAll(*child), (std::vector<std::string>{"short", "<dropped 16>", "12345678"}));
  Await(child->WaitForExitAsync(std::nullopt));
  EXPECT_TRUE(WaitFor([&] { return stderr_lines_.size() >= 2; }, &io_));
  // Empty lines never reach the callback.
  EXPECT_EQ(stderr_lines_, (std::vector<std::string>{"err", "ok"}));
  Await(child->DisposeAsync());
}

TEST_F(ManagedChildProcessTest, WritesLinesAndReportsWritesAfterCloseAndDisposal) {
  auto child = StartShell("exec cat");
  ASSERT_TRUE(child);
  for (const char* text : {"one", "two"}) {
    auto written = AwaitInTest(io_, child->WriteLineAsync(text));
    ASSERT_TRUE(written && written->has_value());
    auto line = AwaitInTest(io_, child->ReadLineAsync());
    ASSERT_TRUE(line && line->has_value() && line->value());
    EXPECT_EQ(line->value()->text, text);
  }
  Await(child->CloseInputAsync(1s));
  // cat sees the end of its input and exits.
  Await(child->WaitForExitAsync(std::nullopt));
  EXPECT_TRUE(child->HasExited());
  EXPECT_EQ(child->ExitCode(), 0);
  EXPECT_EQ(ReadAll(*child), std::vector<std::string>{});

  auto after_close = AwaitInTest(io_, child->WriteLineAsync("three"));
  ASSERT_TRUE(after_close && after_close->has_error());
  EXPECT_EQ(after_close->error().code, ErrorReason::kIo);

  Await(child->DisposeAsync());
  Await(child->DisposeAsync());
  auto after_dispose = AwaitInTest(io_, child->WriteLineAsync("four"));
  ASSERT_TRUE(after_dispose && after_dispose->has_error());
  EXPECT_EQ(after_dispose->error().code, ChildProcessReason::kDisposed);
  // Closing, waiting and terminating after disposal are quiet no-ops.
  Await(child->CloseInputAsync(1s));
  Await(child->TerminateAsync());
}

TEST_F(ManagedChildProcessTest, WritingToAChildThatExitedFails) {
  auto child = StartShell("exit 3");
  ASSERT_TRUE(child);
  Await(child->WaitForExitAsync(std::nullopt));
  EXPECT_EQ(child->ExitCode(), 3);
  auto written = AwaitInTest(io_, child->WriteLineAsync("hello"));
  ASSERT_TRUE(written && written->has_error());
  EXPECT_EQ(written->error().system, std::errc::broken_pipe);
  Await(child->DisposeAsync());
}

TEST_F(ManagedChildProcessTest, TerminateAndDisposeEndTheWholeTree) {
  for (const bool dispose : {false, true}) {
    SCOPED_TRACE(dispose ? "dispose" : "terminate");
    // The grandchild leaves the group, so only the tree walk finds it.
    auto child = StartShell("setsid sleep 1000 & echo $!; exec sleep 1000");
    ASSERT_TRUE(child);
    const pid_t pid = child->Pid();
    auto line = AwaitInTest(io_, child->ReadLineAsync());
    ASSERT_TRUE(line && line->has_value() && line->value());
    const pid_t grandchild = std::stoi(line->value()->text);
    ASSERT_TRUE(WaitFor([&] { return ProcessTree::Children(pid).size() == 1; }));

    if (dispose) {
      Await(child->DisposeAsync());
      // Reads end after disposal.
      auto after = AwaitInTest(io_, child->ReadLineAsync());
      ASSERT_TRUE(after && after->has_value());
      EXPECT_FALSE(after->value());
    } else {
      Await(child->TerminateAsync());
      EXPECT_TRUE(child->HasExited());
      EXPECT_EQ(child->ExitCode(), 128 + SIGKILL);
    }
    EXPECT_TRUE(WaitFor([&] { return IsGone(grandchild) && IsGone(pid); }, &io_));
    EXPECT_EQ(child->Pid(), pid);
    Await(child->DisposeAsync());
  }
}

TEST_F(ManagedChildProcessTest, DroppingTheObjectKillsTheChild) {
  auto child = StartShell("exec sleep 1000");
  ASSERT_TRUE(child);
  const pid_t pid = child->Pid();
  child.reset();
  EXPECT_TRUE(WaitFor([&] { return testing_support::IsReaped(pid); }, &io_));
}

TEST_F(ManagedChildProcessTest, CloseInputGivesUpWhileALongWriteHoldsTheLock) {
  // The child never reads, so a write larger than the pipe blocks.
  auto child = StartShell("exec sleep 1000", {}, fake_time_);
  ASSERT_TRUE(child);
  const std::string big(4 * 1024 * 1024, 'x');
  CancelSource cancel_write;
  std::optional<Result<void>> write_result;
  boost::asio::co_spawn(
      io_,
      [&]() -> boost::asio::awaitable<void> {
        write_result = co_await child->WriteLineAsync(big, cancel_write.Token());
      },
      testing_support::FailTestOnException{"write"});
  io_.poll();
  ASSERT_FALSE(write_result);

  Await(child->CloseInputAsync(1s));
  io_.poll();
  // Still writing: stdin was not closed under it.
  EXPECT_FALSE(write_result);

  cancel_write.Cancel();
  ASSERT_TRUE(WaitFor([&] { return write_result.has_value(); }, &io_));
  EXPECT_TRUE(write_result->has_error() && write_result->error().IsCancelled());

  // A wait with a limit returns although the child still runs.
  Await(child->WaitForExitAsync(10s));
  EXPECT_FALSE(child->HasExited());
  Await(child->DisposeAsync());
}

TEST_F(ManagedChildProcessTest, ACancelledReadReportsCancellationAndLaterReadsContinue) {
  auto child = StartShell("read line; echo \"got $line\"");
  ASSERT_TRUE(child);
  CancelSource cancel;
  std::optional<Result<std::optional<ChildLine>>> first;
  boost::asio::co_spawn(
      io_, [&]() -> boost::asio::awaitable<void> { first = co_await child->ReadLineAsync(cancel.Token()); },
      testing_support::FailTestOnException{"read"});
  io_.poll();
  cancel.Cancel();
  ASSERT_TRUE(WaitFor([&] { return first.has_value(); }, &io_));
  EXPECT_TRUE(first->has_error() && first->error().IsCancelled());

  ASSERT_TRUE(AwaitInTest(io_, child->WriteLineAsync("ping")).value().has_value());
  EXPECT_EQ(ReadAll(*child), std::vector<std::string>{"got ping"});
  Await(child->DisposeAsync());
}

TEST_F(ManagedChildProcessTest, AMissingProgramIsNotFound) {
  const testing_support::TempDir dir;
  SpawnRequest request{dir / "program", {}, ChildEnvironment({}), ""};
  auto child = ManagedChildProcess::Start(io_.get_executor(), request, SystemClock(), nullptr);
  ASSERT_TRUE(child.has_error());
  EXPECT_EQ(child.error().code, ErrorReason::kNotFound);
}

}  // namespace
}  // namespace drav
