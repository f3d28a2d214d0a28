/*
 * Drives a child process that talks in lines, using real shell scripts on the fixture's
 * io_context. Tests start a script, write to it, read until its output ends, and only then wait
 * for its exit and dispose of it. The exit code and the kept stderr text are looked at last.
 */
#include "core/process/line_protocol_child.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "tests/core/async/await_in_test.h"
#include "tests/support/captured_log.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using testing_support::AwaitInTest;

// Real children: a shell script speaks the protocol.
class LineProtocolChildTest : public ::testing::Test {
 protected:
  std::unique_ptr<LineProtocolChild> Start(const std::string& script) {
    SpawnRequest request{.file_name = "/bin/sh", .args = {"-c", script}, .environment = {"PATH=/usr/bin:/bin"}};
    Result<std::unique_ptr<LineProtocolChild>> started =
        LineProtocolChild::Start(io_.get_executor(), request, SystemClock(), Logger("line-child-test"), "Test");
    EXPECT_TRUE(started) << started.error().message;
    return started ? std::move(*started) : nullptr;
  }
  std::vector<std::string> ReadAll(LineProtocolChild& child) {
    std::vector<std::string> lines;
    while (true) {
      // Three layers can end the loop: no answer from the wait, a failed read, or the end of
      // output. A failure therefore shows only as missing lines in the caller's comparison.
      std::optional<Result<std::optional<std::string>>> line = AwaitInTest(io_, child.ReadLineAsync());
      if (!line || !*line || !**line) return lines;
      lines.push_back(***line);
    }
  }
  void Finish(LineProtocolChild& child) {
    // The child is a parameter, not a capture, because a coroutine's frame keeps its parameters
    // but not the lambda's captures.
    AwaitInTest(io_, [](LineProtocolChild& c) -> asio::awaitable<bool> {
      co_await c.WaitForExitAsync(std::chrono::seconds(30));
      co_await c.DisposeAsync();
      co_return true;
    }(child));
  }

  asio::io_context io_;
};

TEST_F(LineProtocolChildTest, AnswersEachLineAndHandsOverAnUnterminatedLastLineAtExit) {
  std::unique_ptr<LineProtocolChild> child =
      Start("while read -r line; do echo \"got $line\"; done; printf 'last words'; exit 3");
  ASSERT_TRUE(child);
  std::optional<Result<void>> written = AwaitInTest(io_, child->WriteLineAsync("one"));
  ASSERT_TRUE(written && *written);
  // The script's loop ends only at the end of its input, so "last words" can arrive only if this
  // call also closes stdin.
  child->WriteLastLine("two");
  EXPECT_EQ(ReadAll(*child), (std::vector<std::string>{"got one", "got two", "last words"}));
  Finish(*child);
  EXPECT_EQ(child->ExitCode(), 3);
  EXPECT_EQ(child->StderrText(), std::nullopt);
}

// 100 lines of 50 two-byte characters: the head holds whole lines, each
// with its line feed, up to its limit in bytes, and the log holds only each
// line's length in bytes.
TEST_F(LineProtocolChildTest, KeepsTheStderrHeadToItsLimitAndLogsOnlyByteLengths) {
  testing_support::CapturedLog log;
  // printf repeats its format for each of seq's 50 arguments and prints none of them, giving 100
  // bytes and a line feed per line.
  std::unique_ptr<LineProtocolChild> child = Start(
      "i=0; while [ $i -lt 100 ]; do printf '\\303\\251%.0s' $(seq 50) >&2; echo >&2; i=$((i+1)); done; echo done");
  ASSERT_TRUE(child);
  EXPECT_EQ(ReadAll(*child), std::vector<std::string>{"done"});
  Finish(*child);
  const std::optional<std::string> head = child->StderrText();
  ASSERT_TRUE(head);
  EXPECT_LE(head->size(), LineProtocolChild::kStderrHeadBytes);
  // A line takes 101 bytes, so a head that stops at the first line that doesn't fit has at most
  // 100 bytes to spare.
  EXPECT_GT(head->size(), LineProtocolChild::kStderrHeadBytes - 101);
  EXPECT_TRUE(head->ends_with("\xC3\xA9\n")) << head->substr(head->size() - 8);
  EXPECT_EQ(head->substr(0, 101), std::string(*head).substr(101, 101));
  bool shape = false;
  for (const testing_support::CapturedLog::Entry& entry : log.Entries()) {
    EXPECT_EQ(entry.text.find("\xC3\xA9"), std::string::npos) << entry.text;
    // The logged length leaves out the line feed: 100, not 101.
    if (entry.text == "Test stderr: 100 bytes") {
      shape = true;
      EXPECT_EQ(entry.event_id, LineProtocolChild::kLogStderrShape.event_id);
    }
  }
  EXPECT_TRUE(shape);

  child->AddToHead("late");
  EXPECT_EQ(child->StderrText(), head) << "a full head takes nothing more";
}

}  // namespace
}  // namespace drav
