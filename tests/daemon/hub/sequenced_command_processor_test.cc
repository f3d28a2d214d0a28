// The ordered command lane on its own: admission, duplicates, retirement,
// outcomes, stop merging, shutdown and the saturation signal. Senders and
// the liveness reader are recorded; the lane runs on a real loop.

#include "daemon/hub/sequenced_command_processor.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/wait_until.h"
#include "tests/tools/test_server/hub_test_support.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using testing_support::LoopThread;

constexpr const char* kEpoch = "e1";

class SequencedCommandProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }
  void TearDown() override {
    loop_.Run([&]() -> asio::awaitable<void> { co_await processor_->DisposeAsync(); });
  }

  // The test's readings and answer lists.
  class Peer final : public ICommandLanePeer {
   public:
    Peer(SequencedCommandProcessorTest& test, std::function<bool(const std::string&)> stop_target_known)
        : test_(test), stop_target_known_(std::move(stop_target_known)) {}
    std::optional<AgentLiveness> Liveness(const std::string&) override {
      if (test_.liveness_throws_) throw std::runtime_error("reader down");
      return test_.liveness_;
    }
    bool StopTargetKnown(const std::string& agent_id) override {
      return stop_target_known_ && stop_target_known_(agent_id);
    }
    void SendAck(const CommandAck& ack) override { test_.acks_.push_back(ack); }
    void SendRejection(const CommandRejected& r) override { test_.rejections_.push_back(r); }

   private:
    SequencedCommandProcessorTest& test_;
    std::function<bool(const std::string&)> stop_target_known_;
  };

  void Make(std::function<bool(const std::string&)> stop_target_known = {}) {
    if (processor_) loop_.Run([&]() -> asio::awaitable<void> { co_await processor_->DisposeAsync(); });
    loop_.Do([&] {
      processor_ = std::make_shared<SequencedCommandProcessor>(
          loop_.executor(), SequencedProcessorOptions{.epoch = kEpoch, .clock = clock_},
          MakeShared<Peer>(*this, std::move(stop_target_known)));
      processor_->Start();
    });
  }

  static SequencedItem Item(int64_t seq, std::string command_id = "", std::string epoch = kEpoch,
                            UnsequencedKind kind = UnsequencedKind::kStop) {
    if (command_id.empty()) command_id = "c" + std::to_string(seq);
    return SequencedItem{.epoch = std::move(epoch), .command_id = std::move(command_id), .agent_id = "a",
                         .seq = seq, .kind = kind};
  }

  CommandWork Work(CommandOutcome outcome) {
    return [this, outcome]() -> asio::awaitable<Result<CommandOutcome>> {
      ++runs_;
      co_return outcome;
    };
  }
  CommandWork Stopped() { return Work(CommandOutcome{.kind = CommandOutcomeKind::kStopExecuted, .agent_id = "a"}); }

  // Submits on the loop; the event is the command's settlement.
  std::shared_ptr<Event> Submit(SequencedItem item, CommandWork work) {
    std::shared_ptr<Event> done;
    loop_.Do([&] { done = processor_->Submit(std::move(item), std::move(work)); });
    return done;
  }
  void Settle(const std::shared_ptr<Event>& done) {
    loop_.Run([&]() -> asio::awaitable<void> { co_await done->Wait(); });
  }

  testing_support::ManualClock clock_;
  testing_support::CapturedLog log_;
  LoopThread loop_;
  std::shared_ptr<SequencedCommandProcessor> processor_;
  std::vector<CommandAck> acks_;
  std::vector<CommandRejected> rejections_;
  AgentLiveness liveness_ = AgentLiveness::kLive;
  bool liveness_throws_ = false;
  int runs_ = 0;
};

TEST_F(SequencedCommandProcessorTest, AdmitsOnlyTheNextNumberOfItsOwnEpoch) {
  loop_.Do([&] { processor_->MarkReady(); });
  struct Case {
    SequencedItem item;
    std::optional<CommandRejectedReason> rejected;
  };
  const Case cases[] = {
      {Item(2), CommandRejectedReason::kWrongNext},
      {Item(1, "", "E1"), CommandRejectedReason::kStaleEpoch},
      {Item(0), CommandRejectedReason::kWrongNext},
      {Item(1), std::nullopt},
      {Item(3), CommandRejectedReason::kWrongNext},
      {Item(2), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item.seq);
    rejections_.clear();
    Settle(Submit(c.item, Stopped()));
    if (c.rejected) {
      ASSERT_EQ(rejections_.size(), 1u);
      EXPECT_EQ(rejections_[0].reason, *c.rejected);
      EXPECT_EQ(rejections_[0].epoch, c.item.epoch);  // the command's own
    } else {
      EXPECT_TRUE(rejections_.empty());
    }
  }
  loop_.Do([&] {
    EXPECT_EQ(processor_->HighestAcceptedSeq(), 2);
    EXPECT_EQ(processor_->LastProcessedSeq(), 2);
  });
  EXPECT_EQ(runs_, 2);
  ASSERT_EQ(acks_.size(), 2u);
  EXPECT_EQ(acks_[1].state, CommandAckState::kProcessed);
  EXPECT_EQ(acks_[1].outcome_kind, CommandOutcomeKind::kStopExecuted);
  EXPECT_EQ(acks_[1].current_state, AgentLiveness::kLive);
}

// A re-delivered command is answered, never run again: accepted while it
// waits, the frozen settled ack once it ran, a collision for another id.
TEST_F(SequencedCommandProcessorTest, DuplicatesGetTheSameAnswer) {
  Submit(Item(1), Stopped());
  Submit(Item(1), Stopped());
  ASSERT_EQ(acks_.size(), 1u);
  EXPECT_EQ(acks_[0].state, CommandAckState::kAccepted);
  EXPECT_EQ(acks_[0].outcome_kind, std::nullopt);
  loop_.Do([&] { processor_->MarkReady(); });
  Settle(Submit(Item(2), Stopped()));
  ASSERT_EQ(acks_.size(), 3u);
  const CommandAck first = acks_[1];
  EXPECT_EQ(first.seq, 1);
  liveness_ = AgentLiveness::kDead;
  Submit(Item(1), Stopped());
  ASSERT_EQ(acks_.size(), 4u);
  EXPECT_EQ(acks_[3], first);
  Submit(Item(1, "other"), Stopped());
  ASSERT_EQ(rejections_.size(), 1u);
  EXPECT_EQ(rejections_[0].reason, CommandRejectedReason::kDuplicateCollision);
  EXPECT_EQ(runs_, 2);
}

TEST_F(SequencedCommandProcessorTest, TheTableBoundCountsUnretiredCommands) {
  loop_.Do([&] { processor_->MarkReady(); });
  std::shared_ptr<Event> last;
  for (int64_t seq = 1; seq <= 256; ++seq) last = Submit(Item(seq), Stopped());
  Settle(last);
  Settle(Submit(Item(257), Stopped()));
  ASSERT_EQ(rejections_.size(), 1u);
  EXPECT_EQ(rejections_[0].reason, CommandRejectedReason::kBackpressure);
  // Prefixes that change nothing: another epoch, past the processed mark.
  loop_.Do([&] {
    processor_->AckPrefix("E1", 256);
    processor_->AckPrefix(kEpoch, 300);
    EXPECT_EQ(processor_->Retained(), 256u);
    processor_->AckPrefix(kEpoch, 200);
    EXPECT_EQ(processor_->Retained(), 56u);
    processor_->AckPrefix(kEpoch, 100);  // not above the last prefix
    EXPECT_EQ(processor_->Retained(), 56u);
  });
  Settle(Submit(Item(257), Stopped()));
  EXPECT_EQ(rejections_.size(), 1u);
  // A retired number comes back as a new command, which is not the next.
  Settle(Submit(Item(5), Stopped()));
  ASSERT_EQ(rejections_.size(), 2u);
  EXPECT_EQ(rejections_[1].reason, CommandRejectedReason::kWrongNext);
}

TEST_F(SequencedCommandProcessorTest, OutcomesBecomeRejectionsAndSettledAcks) {
  loop_.Do([&] { processor_->MarkReady(); });
  Settle(Submit(Item(1, "", kEpoch, UnsequencedKind::kLaunch),
                Work(CommandOutcome{.kind = CommandOutcomeKind::kLaunchRejected,
                                    .reject_reason = CommandRejectedReason::kDaemonCapacity})));
  Settle(Submit(Item(2), []() -> asio::awaitable<Result<CommandOutcome>> {
    throw std::runtime_error("boom");
    co_return CommandOutcome{};
  }));
  Settle(Submit(Item(3), Work(CommandOutcome{.kind = CommandOutcomeKind::kStopExecuted,
                                             .agent_id = "a",
                                             .session_id = "not-a-launch"})));
  Settle(Submit(Item(4, "", kEpoch, UnsequencedKind::kLaunch),
                Work(CommandOutcome{.kind = CommandOutcomeKind::kLaunchExecuted, .agent_id = "a", .session_id = "s1"})));
  // A work that answers an error is a fault, answered as a throw is.
  Settle(Submit(Item(5), []() -> asio::awaitable<Result<CommandOutcome>> {
    co_return Error::Make("io", "stop failed");
  }));
  ASSERT_EQ(rejections_.size(), 3u);
  EXPECT_EQ(rejections_[0].reason, CommandRejectedReason::kDaemonCapacity);
  EXPECT_EQ(rejections_[1].reason, CommandRejectedReason::kInternalError);
  EXPECT_EQ(rejections_[2].reason, CommandRejectedReason::kInternalError);
  EXPECT_EQ(rejections_[2].seq, 5);
  ASSERT_EQ(acks_.size(), 5u);
  EXPECT_EQ(acks_[4].outcome_kind, CommandOutcomeKind::kInternalError);
  EXPECT_EQ(acks_[4].rejection_reason, std::nullopt);
  EXPECT_TRUE(log_.Contains("SequencedCommandProcessor: execution faulted for seq 5 — internal_error"));
  EXPECT_TRUE(log_.Contains("stop failed"));
  EXPECT_EQ(acks_[0].rejection_reason, "daemon_capacity");
  EXPECT_EQ(acks_[0].agent_id, "a");  // the command's, when the outcome names none
  EXPECT_EQ(acks_[1].outcome_kind, CommandOutcomeKind::kInternalError);
  EXPECT_EQ(acks_[2].outcome_kind, CommandOutcomeKind::kStopExecuted);
  // Only a launch that ran names a session; every other outcome sends null.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(acks_[i].session_id, std::nullopt) << i;
  EXPECT_EQ(acks_[3].session_id, "s1");
  Result<std::string> wire = json::Write(acks_[2], json::HubOptions());
  ASSERT_TRUE(wire);
  EXPECT_NE(wire->find(R"("session_id":null)"), std::string::npos) << *wire;
  EXPECT_TRUE(log_.Contains("SequencedCommandProcessor: execution faulted for seq 2 — internal_error"));
}

TEST_F(SequencedCommandProcessorTest, ALivenessReadThatThrowsDefersTheAck) {
  loop_.Do([&] { processor_->MarkReady(); });
  liveness_throws_ = true;
  Settle(Submit(Item(1), Stopped()));
  EXPECT_TRUE(acks_.empty());
  liveness_throws_ = false;
  loop_.Do([&] { processor_->RedeliverUnretiredProcessedAcks(); });
  ASSERT_EQ(acks_.size(), 1u);
  EXPECT_EQ(acks_[0].state, CommandAckState::kProcessed);
}

TEST_F(SequencedCommandProcessorTest, StopsMergeWhileQueuedButNotAcrossALaunch) {
  Make([](const std::string& agent) { return agent != "stranger"; });
  std::vector<std::string> ran;
  auto stop = [&](std::string agent) {
    return UnsequencedItem{.agent_id = agent,
                           .payload_key = "stop",
                           .execute = [&ran, agent]() -> asio::awaitable<void> {
                             ran.push_back("stop " + agent);
                             co_return;
                           },
                           .kind = UnsequencedKind::kStop};
  };
  loop_.Do([&] {
    EXPECT_EQ(processor_->SubmitUnsequenced(stop("a")), UnsequencedSubmitResult::kQueued);
    EXPECT_EQ(processor_->SubmitUnsequenced(stop("a")), UnsequencedSubmitResult::kCoalesced);
    EXPECT_EQ(processor_->SubmitUnsequenced(stop("stranger")), UnsequencedSubmitResult::kUnknownTarget);
  });
  // A numbered launch of the agent: the next stop queues behind it.
  Submit(Item(1, "", kEpoch, UnsequencedKind::kLaunch),
         [&]() -> asio::awaitable<Result<CommandOutcome>> {
           ran.push_back("launch a");
           co_return CommandOutcome{.kind = CommandOutcomeKind::kLaunchExecuted};
         });
  loop_.Do([&] { EXPECT_EQ(processor_->SubmitUnsequenced(stop("a")), UnsequencedSubmitResult::kQueued); });
  loop_.Do([&] { processor_->MarkReady(); });
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    size_t count = 0;
    loop_.Do([&] { count = ran.size(); });
    return count == 3;
  }));
  loop_.Do([&] {
    EXPECT_EQ(ran, (std::vector<std::string>{"stop a", "launch a", "stop a"}));
    // Taken off the queue: a new stop queues again.
    EXPECT_EQ(processor_->SubmitUnsequenced(stop("a")), UnsequencedSubmitResult::kQueued);
  });
  // It runs too, and writes to `ran`: wait for it before `ran` goes.
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    size_t count = 0;
    loop_.Do([&] { count = ran.size(); });
    return count == 4;
  }));
}

TEST_F(SequencedCommandProcessorTest, AtShutdownCommandsSettleAsInternalErrors) {
  Submit(Item(1), Stopped());
  loop_.Do([&] {
    processor_->SubmitUnsequenced(
        UnsequencedItem{.agent_id = "a", .payload_key = "launch", .kind = UnsequencedKind::kLaunch});
    processor_->StopAcceptingForShutdown();
  });
  Settle(Submit(Item(2), Stopped()));
  loop_.Do([&] {
    EXPECT_EQ(processor_->SubmitUnsequenced(UnsequencedItem{.agent_id = "a", .kind = UnsequencedKind::kLaunch}),
              UnsequencedSubmitResult::kClosed);
  });
  loop_.Run([&]() -> asio::awaitable<void> { co_await processor_->DisposeAsync(); });
  EXPECT_EQ(runs_, 0);
  ASSERT_EQ(rejections_.size(), 2u);
  for (const auto& rejection : rejections_) EXPECT_EQ(rejection.reason, CommandRejectedReason::kInternalError);
  loop_.Do([&] {
    EXPECT_EQ(processor_->HighestAcceptedSeq(), 2);
    EXPECT_EQ(processor_->LastProcessedSeq(), 2);
  });
  EXPECT_TRUE(log_.Contains("discarding a queued un-sequenced Launch for agent a at shutdown"));
}

TEST_F(SequencedCommandProcessorTest, QueuedStopsPastTheThresholdAreReportedOncePerQuietPeriod) {
  Make([](const std::string&) { return true; });
  auto count_alarms = [&] {
    size_t alarms = 0;
    for (const auto& text : log_.Texts()) alarms += text.find("queued un-sequenced stops crossed 256") != std::string::npos;
    return alarms;
  };
  auto queue_stops = [&](int from, int to) {
    loop_.Do([&] {
      for (int i = from; i < to; ++i) {
        processor_->SubmitUnsequenced(UnsequencedItem{.agent_id = "a" + std::to_string(i), .payload_key = "stop",
                                                      .kind = UnsequencedKind::kStop});
      }
    });
  };
  queue_stops(0, 300);
  EXPECT_EQ(count_alarms(), 1u);
  // The lane drains the stops (re-arming the alarm), then sticks in a long
  // command while the stops pile up again within the quiet period.
  Event release(loop_.executor());
  bool started = false;
  std::shared_ptr<Event> long_command = Submit(Item(1), [&]() -> asio::awaitable<Result<CommandOutcome>> {
    started = true;
    co_await release.Wait();
    co_return CommandOutcome{.kind = CommandOutcomeKind::kStopExecuted};
  });
  loop_.Do([&] { processor_->MarkReady(); });
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    bool now = false;
    loop_.Do([&] { now = started; });
    return now;
  }));
  queue_stops(300, 600);
  EXPECT_EQ(count_alarms(), 1u);
  loop_.Do([&] { release.Set(); });
  Settle(long_command);
}

}  // namespace
}  // namespace drav
