#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>

#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/launch_tracking.h"
#include "tests/support/ended_runtime.h"

namespace drav {
namespace {

std::shared_ptr<AgentInstance> MakeRecordUnderTest(boost::asio::io_context& io, std::string prompt = "Fix the build") {
  return std::make_shared<AgentInstance>(
      io.get_executor(), AgentInstance::Launch{.id = "a1", .prompt = std::move(prompt), .vendor = "claude"},
      MakeShared<testing_support::EndedRuntime>());
}

TEST(AgentRecordTest, NewRecordDefaultsAndLatches) {
  boost::asio::io_context io;
  auto agent = MakeRecordUnderTest(io);
  EXPECT_EQ(agent->status, "Starting");
  EXPECT_EQ(agent->pending_end_reason, "agent_exited");
  EXPECT_EQ(agent->work, WorkLocation::kOwnedWorktree);
  EXPECT_EQ(agent->placement, AttachmentPlacement::kWorktree);
  EXPECT_EQ(agent->kind, LaunchKind::kDefault);
  EXPECT_EQ(agent->run_report.load(), run_report::kNone);

  // Reopened transcript: only Pending (or an earlier refusal) refuses.
  EXPECT_FALSE(agent->TryRefuseReopenedTranscript());
  agent->reopened_transcript = ReopenedTranscript::kPending;
  EXPECT_TRUE(agent->TryRefuseReopenedTranscript());
  EXPECT_EQ(agent->reopened_transcript.load(), ReopenedTranscript::kRefused);
  EXPECT_TRUE(agent->TryRefuseReopenedTranscript());
  agent->reopened_transcript = ReopenedTranscript::kAccepted;
  EXPECT_FALSE(agent->TryRefuseReopenedTranscript());

  // The first refusal reason stays; the registration completes once, false.
  agent->RefuseRegistration("x");
  agent->RefuseRegistration("y");
  EXPECT_EQ(agent->registration_refusal, "x");
  ASSERT_TRUE(agent->registration.IsDone());
  EXPECT_EQ(agent->registration.Peek()->value(), false);

  auto private_agent = MakeRecordUnderTest(io);
  private_agent->is_private = true;
  private_agent->registration.TrySet(true);
  EXPECT_TRUE(private_agent->IsServerSilent());

  private_agent->SetTranscriptBound(false);
  EXPECT_EQ(private_agent->TranscriptBound(), false);
  private_agent->SetTranscriptBound(std::nullopt);
  EXPECT_EQ(private_agent->TranscriptBound(), std::nullopt);
}

TEST(AgentRecordTest, TitleIsFixedByItsFirstRead) {
  boost::asio::io_context io;
  auto agent = MakeRecordUnderTest(io, "Fix the flaky test\nand more");
  EXPECT_EQ(agent->Title(), "Fix the flaky test");
  agent->start_title = AgentStartTitle{.text = "Given later"};
  EXPECT_EQ(agent->Title(), "Fix the flaky test");

  auto titled = MakeRecordUnderTest(io);
  titled->start_title = AgentStartTitle{.text = "Given"};
  EXPECT_EQ(titled->Title(), "Given");
}

TEST(AgentRecordTest, ResumedSessionIsAnnouncedOnlyWhenItIsTheCurrentOne) {
  boost::asio::io_context io;
  auto agent = MakeRecordUnderTest(io);
  agent->resumed_session_id = "{0E3F5C1A-2B4D-4F6E-8A9B-0C1D2E3F4A5B}";
  EXPECT_EQ(agent->AnnouncedResumedSessionId(), std::nullopt);
  agent->session_id = "0e3f5c1a2b4d4f6e8a9b0c1d2e3f4a5b";
  EXPECT_EQ(agent->AnnouncedResumedSessionId(), agent->resumed_session_id);
  agent->session_id = "11111111-2b4d-4f6e-8a9b-0c1d2e3f4a5b";
  EXPECT_EQ(agent->AnnouncedResumedSessionId(), std::nullopt);
}

TEST(AgentRecordTest, FileAndWorkspaceNames) {
  EXPECT_EQ(AgentFileNames::For(std::nullopt), AgentFileNames::For(""));
  EXPECT_EQ(AgentFileNames::For("a1").size(), 64u);
  const std::string scratch = AgentWorkspaceNames::Scratch("a1");
  EXPECT_EQ(scratch, "scratch-" + AgentFileNames::For("a1").substr(0, 16));
  EXPECT_EQ(AgentWorkspaceNames::BorrowedSnapshot("a1"), "borrowed-" + AgentFileNames::For("a1").substr(0, 16));
  EXPECT_EQ(scratch.find_first_not_of("0123456789abcdef", 8), std::string::npos);
}

TEST(AgentRecordTest, AgentIdCheck) {
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"a1", true},
      {"Agent_1.2-x", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {".hidden", false},
      {"..", false},
      {"../etc", false},
      {"a/b", false},
      {"a b", false},
      {"a\nb", false},
      {"é", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidAgentId(c.id), c.valid) << c.id;
}

TEST(LaunchTrackingTest, AbandonAndFinishRaceHasOneWinner) {
  boost::asio::io_context io;
  CancellableLaunchTable table(io.get_executor());
  auto first = table.Track("a1", LaunchKind::kDefault);
  auto second = table.Track("a1", LaunchKind::kReview);
  auto other = table.Track("b2", LaunchKind::kDefault);
  ASSERT_EQ(table.For("a1").size(), 2u);
  EXPECT_EQ(table.For("a1")[0], first);
  EXPECT_EQ(table.For("a1")[1], second);

  EXPECT_TRUE(first->TryStart());
  EXPECT_TRUE(first->Abandon());
  EXPECT_FALSE(first->TryFinish());
  EXPECT_TRUE(second->TryFinish());
  EXPECT_FALSE(second->Abandon());

  // Cancelled before it started: the start is refused.
  other->Cancel();
  EXPECT_FALSE(other->TryStart());

  first->Dispose();
  first->Dispose();
  EXPECT_TRUE(first->Settled().IsDone());
  ASSERT_EQ(table.For("a1").size(), 1u);
  EXPECT_EQ(table.For("a1")[0], second);
  second->Dispose();
  other->Dispose();
  EXPECT_EQ(table.Size(), 0u);
  // A stop may cancel a launch its dispatch already disposed.
  second->Cancel();
  EXPECT_FALSE(second->IsCancelled());
}

TEST(LaunchTrackingTest, HoldIsCountedOnce) {
  auto count = std::make_shared<std::atomic<int32_t>>(0);
  {
    LaunchHold hold(count);
    LaunchHold other(count);
    EXPECT_EQ(count->load(), 2);
    hold.Dispose();
    hold.Dispose();
    EXPECT_EQ(count->load(), 1);
  }
  EXPECT_EQ(count->load(), 0);
}

}  // namespace
}  // namespace drav
