// The takeover of an interrupted agent's earlier session by the agent that
// continues it: it waits for the new agent's own session to be known and
// recorded, runs once, and logs how it ended; against the loopback server.

#include "daemon/orchestrator/resume/continuation_takeovers.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "daemon/orchestrator/agent_instance.h"
#include "tests/support/captured_log.h"
#include "tests/support/handoff_lease_doubles.h"
#include "tests/support/manual_clock.h"
#include "tests/support/manual_loop.h"
#include "tests/support/scratch_dir_test.h"
#include "tools/test_server/test_hub_server.h"
#include "tests/support/ended_runtime.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr char kEarlier[] = "0a1b2c3d00004000800000000000000f";
constexpr char kCurrent[] = "5e6f7a8b00004000800000000000000a";

class ContinuationTakeoversTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    ASSERT_TRUE(server_.Start());
    server_.takeover().Script("GET", std::string("/api/sessions/") + kEarlier + "/summary",
                              {{200, R"({"session_id":"x","status":"Ended"})"}});
    server_.takeover().ScriptUnder("GET", "/api/", {{200, "[]"}});
    http_.emplace(io_, server_.base_url());
    takeovers_.emplace(io_.get_executor(), *http_, clock_, shutdown_.Token(), Logger("test"));
  }

  size_t SummaryReads() {
    size_t reads = 0;
    for (const auto& request : server_.takeover().Requests()) {
      reads += request.path == std::string("/api/sessions/") + kEarlier + "/summary" ? 1 : 0;
    }
    return reads;
  }

  // Lets the loop (and the clock) run until the takeover's log line is
  // there.
  void UntilLogged() {
    // Both outlive the drive.
    auto logged = [](testing_support::CapturedLog& log, testing_support::ManualClock& clock) -> asio::awaitable<void> {
      while (!log.Contains("took over")) co_await clock.Wait(100ms);
    };
    loop_.Drive(logged(log_, clock_));
  }

  testing_support::CapturedLog log_;
  asio::io_context io_;
  testing_support::ManualClock clock_;
  testing_support::ManualLoop loop_{io_, clock_};
  test_server::TestHubServer server_;
  std::optional<testing_support::LoopbackTakeoverServer> http_;
  CancelSource shutdown_;
  std::optional<ContinuationTakeovers> takeovers_;
};

TEST_F(ContinuationTakeoversTest, TheTakeoverWaitsForTheNewSessionToBeKnownAndRecordedAndRunsOnce) {
  auto agent = std::make_shared<AgentInstance>(io_.get_executor(), AgentLaunchFacts{.id = "agent-2"}, MakeShared<testing_support::EndedRuntime>());
  takeovers_->Start(agent, std::string(kEarlier));
  loop_.Settle();
  EXPECT_EQ(agent->continued_from_session_id, kEarlier);
  // Its session is known, but nothing records its transcript yet.
  agent->session_id = kCurrent;
  takeovers_->Start(agent, std::nullopt);
  loop_.Settle();
  EXPECT_EQ(agent->continued_from_session_id, kEarlier);
  EXPECT_EQ(SummaryReads(), 0u);

  // Discovery found the transcript: the earlier session is taken over.
  agent->transcript_path = (root_ / "t.jsonl").string();
  takeovers_->Start(agent, std::nullopt);
  EXPECT_FALSE(agent->continued_from_session_id);
  UntilLogged();
  EXPECT_EQ(SummaryReads(), 1u);
  EXPECT_TRUE(log_.Contains(std::string("Continue: agent agent-2 session ") + kCurrent + " took over " + kEarlier +
                            ": "))
      << ::testing::PrintToString(log_.Texts());
  // Nothing is pending any more: a later discovery starts nothing.
  takeovers_->Start(agent, std::nullopt);
  loop_.Settle();
  EXPECT_EQ(SummaryReads(), 1u);
}

TEST(ContinuationOutcomeTest, EveryResultHasItsText) {
  const std::vector<std::pair<TakeoverResult, std::string>> cases = {
      {TakeoverCompleted{}, "completed"},
      {TakeoverCompleted{.unsuccessful = true}, "partial"},
      {TakeoverRefused{.reason = "not_ended", .code = "409"}, "refused: not_ended"},
      {TakeoverFailed{.reason = "server_error", .code = "500"}, "failed: server_error"},
      {TakeoverInterrupted{.code = "cancelled"}, "failed: interrupted (cancelled)"},
      {TakeoverUnauthorized{}, "unauthorized"},
  };
  for (const auto& [result, text] : cases) EXPECT_EQ(ContinuationTakeovers::OutcomeText(result), text);
}

}  // namespace
}  // namespace drav
