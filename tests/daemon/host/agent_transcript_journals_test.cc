/*
 * Checks how a launch's context decides whether its agent events reach a JSONL transcript on disk.
 * Each test opens a recorder through the journals object with a context, then reads back the file
 * under the scratch root to see what was written. The test and the journal share one lock table
 * and one manual clock, so a test can occupy the journal's path and end the wait without real time
 * passing. Coroutines run on the fixture's loop, and the file is read only after they finish.
 */
#include "daemon/host/acp_launch_wiring.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/async/spawn.h"
#include "daemon/orchestrator/agent_instance.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::AwaitInTest;

// A file that cannot be opened yields an empty vector, because the first getline fails. A final
// newline adds no extra element, so two newline-ended records give two lines.
std::vector<std::string> LinesOf(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

AcpEventEnvelope Said(std::string text) {
  AcpEventEnvelope envelope;
  envelope.kind = "agent_message";
  envelope.text = std::move(text);
  return envelope;
}

class AgentTranscriptJournalsTest : public testing_support::ScratchDirTest {
 protected:
  // Before the loop: coroutines the loop still holds at its end leave the
  // clock's waiter list as they are destroyed.
  testing_support::ManualClock clock_;
  asio::io_context io_;
  // Built from clock_, so it must stay declared after it. Journals receive this same table, which
  // is what lets a path held by a test block them.
  std::shared_ptr<JournalPathLocks> locks_ = std::make_shared<JournalPathLocks>(clock_);
  FileJournalAppender appender_;
};

// The launch's journal is the one the orchestrator built for it: opened with
// the launch's directory and model, then fed. A launch the orchestrator
// built none for is not journaled (nobody would complete or discard it).
TEST_F(AgentTranscriptJournalsTest, ALaunchIsJournaledOnlyInTheJournalItWasGiven) {
  AgentTranscriptJournals journals;
  RuntimeStartContext context;
  context.agent_id = "agent-1";
  const fs::path own = root_ / "transcripts" / (AgentFileNames::For("agent-1") + ".jsonl");
  ASSERT_TRUE(AwaitInTest(io_, [&]() -> asio::awaitable<bool> {
    Result<IAcpTranscriptJournals::Recorder> recorder = co_await journals.OpenAsync(context, "/w", "m-1");
    // Two levels are tested: the Result tells success from failure, and the recorder inside it may
    // still be null.
    EXPECT_TRUE(recorder && !*recorder) << "no recorder, and no failure";
    co_return true;
  }()));
  EXPECT_FALSE(fs::exists(root_ / "transcripts"));

  context.journal = TranscriptJournal::ForAgent(
      JournalServices{io_.get_executor(), clock_, Logger("test"), *locks_, appender_}, root_.string(),
      AgentFileNames::For("agent-1"));
  ASSERT_TRUE(AwaitInTest(io_, [&]() -> asio::awaitable<bool> {
    Result<IAcpTranscriptJournals::Recorder> recorder = co_await journals.OpenAsync(context, "/w", "m-1");
    EXPECT_TRUE(recorder && *recorder);
    // EXPECT does not stop the coroutine, so the guard prevents dereferencing a failed result.
    // ASSERT macros cannot be used here, since their plain return is not allowed in a coroutine.
    if (recorder && *recorder) (*recorder)->Record(Said("hello"));
    co_return co_await context.journal->CompleteAsync();
  }()));
  const std::vector<std::string> lines = LinesOf(own);
  // One line comes from opening and one from the recorded message; the checks below index both,
  // hence ASSERT.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("kind":"session_started")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("cwd":"/w")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("model":"m-1")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("text":"hello")"), std::string::npos) << lines[1];
}

// A journal whose path another holder keeps past the 2 s wait leaves the
// launch unjournaled, not failed.
TEST_F(AgentTranscriptJournalsTest, AJournalKeptBusyLeavesTheLaunchUnjournaled) {
  AgentTranscriptJournals journals;
  RuntimeStartContext context;
  context.agent_id = "agent-2";
  const fs::path own = root_ / "transcripts" / (AgentFileNames::For("agent-2") + ".jsonl");
  context.journal = TranscriptJournal::ForAgent(
      JournalServices{io_.get_executor(), clock_, Logger("test"), *locks_, appender_}, root_.string(),
      AgentFileNames::For("agent-2"));
  ASSERT_TRUE(AwaitInTest(io_, [&]() -> asio::awaitable<bool> {
    auto held = co_await locks_->AcquireAsync(own.string(), 1s);
    EXPECT_TRUE(held && *held);
    auto executor = co_await asio::this_coro::executor;
    std::optional<Result<IAcpTranscriptJournals::Recorder>> opened;
    // The state is passed as reference parameters, not captured: the closure is a temporary and
    // captures would die with it while the coroutine is suspended. The referents outlive it
    // because the outer coroutine waits for opened.
    Spawn(executor, "open", [](AgentTranscriptJournals& journals, RuntimeStartContext& context,
                               std::optional<Result<IAcpTranscriptJournals::Recorder>>& opened) -> asio::awaitable<void> {
      opened = co_await journals.OpenAsync(context, "/w", std::nullopt);
    }(journals, context, opened));
    while (clock_.WaiterCount() == 0) co_await asio::post(executor, asio::use_awaitable);
    // Advance only once a waiter is registered; time moved earlier would not count towards its
    // wait.
    clock_.Advance(TranscriptJournal::kLockWait);
    while (!opened) co_await asio::post(executor, asio::use_awaitable);
    EXPECT_TRUE(*opened && !**opened) << "no recorder, and no failure";
    co_return true;
  }()));
  EXPECT_TRUE(LinesOf(own).empty());
}

}  // namespace
}  // namespace drav
