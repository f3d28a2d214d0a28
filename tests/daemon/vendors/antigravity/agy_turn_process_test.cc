#include "daemon/vendors/antigravity/agy_turn_process.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/core/async/await_in_test.h"
#include "tests/support/captured_log.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using testing_support::AwaitInTest;

// Real children: a shell script stands in for `agy`.
class AgyTurnProcessTest : public ::testing::Test {
 protected:
  std::unique_ptr<AgyTurnProcess> Start(const std::string& script, const std::string& prompt) {
    SpawnRequest request{.file_name = "/bin/sh", .args = {"-c", script}, .environment = {"PATH=/usr/bin:/bin"}};
    Result<std::unique_ptr<AgyTurnProcess>> started = AgyTurnProcess::Start(
        io_.get_executor(), AgyTurnSpawn{request, prompt}, SystemClock(), Logger("agy-turn-test"));
    EXPECT_TRUE(started) << started.error().message;
    return started ? std::move(*started) : nullptr;
  }
  std::vector<std::string> ReadAll(AgyTurnProcess& process) {
    std::vector<std::string> lines;
    while (true) {
      std::optional<Result<std::optional<std::string>>> line = AwaitInTest(io_, process.ReadLineAsync(CancelToken{}));
      if (!line || !*line || !**line) return lines;
      lines.push_back(***line);
    }
  }
  void Finish(AgyTurnProcess& process) {
    AwaitInTest(io_, [](AgyTurnProcess& p) -> asio::awaitable<bool> {
      co_await p.WaitForExitAsync(std::chrono::seconds(30));
      co_await p.DisposeAsync();
      co_return true;
    }(process));
  }

  testing_support::TempDir dir_;
  asio::io_context io_;
};

TEST_F(AgyTurnProcessTest, TheChildGetsOneLineThenEndOfInputAndItsTextIsKeptAsDiagnostics) {
  const std::string seen = dir_ / "stdin.txt";
  std::unique_ptr<AgyTurnProcess> process = Start(
      "cat > '" + seen + "'; echo 'Warning: plain text'; echo '{\"event\":\"init\"}'; echo oops >&2", "hi \"you\"");
  ASSERT_TRUE(process);
  EXPECT_EQ(ReadAll(*process), (std::vector<std::string>{"Warning: plain text", R"({"event":"init"})"}));
  Finish(*process);
  const std::string line = testing_support::ReadText(seen);
  ASSERT_TRUE(line.ends_with("}\n")) << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  EXPECT_EQ(boost::json::parse(line),
            boost::json::parse(R"({"event":"user","message":{"role":"user","content":"hi \"you\""}})"));
  const std::optional<std::string> head = process->DiagnosticHead();
  ASSERT_TRUE(head);
  EXPECT_NE(head->find("Warning: plain text\n"), std::string::npos);
  EXPECT_NE(head->find("oops\n"), std::string::npos);
  EXPECT_EQ(head->find("init"), std::string::npos);
  EXPECT_EQ(process->ExitCode(), 0);
}

TEST_F(AgyTurnProcessTest, StderrIsKeptToItsCapacityAndOnlyItsLengthsAreLogged) {
  testing_support::CapturedLog log;
  std::unique_ptr<AgyTurnProcess> process =
      Start("exec 0<&-; i=0; while [ $i -lt 100 ]; do printf 'secret%094d\\n' $i >&2; i=$((i+1)); done", "x");
  ASSERT_TRUE(process);
  ReadAll(*process);
  Finish(*process);
  const std::optional<std::string> head = process->DiagnosticHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->size(), AgyTurnProcess::kStderrCapacity);
  EXPECT_TRUE(log.Contains("Antigravity turn stderr: 100 bytes"));
  for (const std::string& text : log.Texts()) EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

TEST_F(AgyTurnProcessTest, AProgramThatCannotStartIsNamedAndAChildThatNeverReadsIsNoFailure) {
  SpawnRequest missing{.file_name = dir_ / "no-agy", .environment = {"PATH=/usr/bin:/bin"}};
  Result<std::unique_ptr<AgyTurnProcess>> refused =
      AgyTurnProcess::Start(io_.get_executor(), AgyTurnSpawn{missing, "x"}, SystemClock(), Logger("agy-turn-test"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().message.starts_with("antigravity_turn_spawn_failed: '" + (dir_ / "no-agy") + "' did not start ("))
      << refused.error().message;

  std::unique_ptr<AgyTurnProcess> process = Start("exit 0", std::string(1 << 20, 'p'));
  ASSERT_TRUE(process);
  EXPECT_TRUE(ReadAll(*process).empty());
  Finish(*process);
  EXPECT_EQ(process->ExitCode(), 0);
}

}  // namespace
}  // namespace drav
