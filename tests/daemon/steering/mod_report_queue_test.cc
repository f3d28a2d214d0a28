/*
 * Checks the report queue against a hub with scripted answers and an owner that records what it is
 * asked to do. The owner says which dispatches are still handed over, and that decides what may be
 * evicted when the queue is full. The hub's answer decides whether a report leaves the queue,
 * stops the flush or waits for a new sweep. When a dispatch's last report is settled, the owner is
 * told to forget its hand-over.
 */
#include "daemon/steering/mod_report_queue.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/support/attached_report_hub_double.h"
#include "tests/support/captured_log.h"
#include "tests/support/run_awaitable.h"

namespace drav {
namespace mod_report_queue_test {
namespace {

using testing_support::CapturedLog;
using testing_support::RunAwaitable;

// Two bytes carry n, so ids differ up to 65535: 5000 is 0x1388 and ends in 0x13, 0x88. The
// capacity test needs more ids than one byte holds.
json::Guid Dispatch(int n) {
  json::Guid guid;
  guid.bytes[14] = static_cast<uint8_t>(n >> 8);
  guid.bytes[15] = static_cast<uint8_t>(n);
  return guid;
}

ModInputReport Rejected(int n, std::string reason = "not_held_by_mod") {
  return {.kind = "rejected", .dispatch_id = Dispatch(n), .agent_id = "mod-0123456789abcdef",
          .session_id = std::nullopt, .row_uuid = std::nullopt, .reason = std::move(reason), .refusals = 0};
}

ModInputReport Link(int n) {
  return {.kind = "link", .dispatch_id = Dispatch(n), .agent_id = "mod-0123456789abcdef",
          .session_id = "6f9619ff-8b86-d011-b42d-00c04fc964ff", .row_uuid = Dispatch(9999), .reason = std::nullopt,
          .refusals = 0};
}

// The test fills handed_over itself; ForgetHandover only notes the id and leaves the set alone, so
// forgetting never changes what HandedOver answers.
class RecordingOwner final : public IModReportOwner {
 public:
  bool HandedOver(const json::Guid& dispatch_id) const override { return handed_over.contains(dispatch_id.ToString()); }
  void ForgetHandover(const json::Guid& dispatch_id) override { forgotten.push_back(dispatch_id.ToString()); }
  void Save() override { ++saves; }

  std::set<std::string> handed_over;
  std::vector<std::string> forgotten;
  int saves = 0;
};

class ModReportQueueTest : public ::testing::Test {
 protected:
  // With new_sweep true, reports refused in an earlier sweep are sent again; with false they are
  // skipped.
  void Flush(bool new_sweep) { RunAwaitable(queue_.FlushAsync(new_sweep)); }

  // Hub and owner come before the queue because it is built with references to both.
  testing_support::ScriptedAttachedReportHub hub_;
  RecordingOwner owner_;
  ModReportQueue queue_{hub_, owner_, Logger("Steering")};
};

TEST_F(ModReportQueueTest, AReportSayingTheSameAsAQueuedOneIsNotQueuedAgain) {
  queue_.Enqueue(Rejected(1));
  ModInputReport refused_once = Rejected(1);
  // The refusal count is no part of what a report says, so this one is a duplicate and the first
  // copy stays with 0. A different reason makes a different report.
  refused_once.refusals = 4;
  queue_.Enqueue(refused_once);
  queue_.Enqueue(Rejected(1, "other"));
  ASSERT_EQ(queue_.Snapshot().size(), 2u);
  EXPECT_EQ(queue_.Snapshot()[0], Rejected(1));
  EXPECT_TRUE(queue_.Holds(Dispatch(1)));
  EXPECT_FALSE(queue_.Holds(Dispatch(2)));
}

TEST_F(ModReportQueueTest, PastCapacityOnlyAReportOfASettledDispatchGivesWay) {
  // The loop includes kCapacity, so one report more than fits is queued. All of them belong to
  // dispatches still handed over, so none may go and the queue grows past its limit.
  for (int n = 0; n <= static_cast<int>(ModReportQueue::kCapacity); ++n) owner_.handed_over.insert(Dispatch(n).ToString());
  CapturedLog log;
  for (int n = 0; n <= static_cast<int>(ModReportQueue::kCapacity); ++n) queue_.Enqueue(Rejected(n));
  EXPECT_EQ(queue_.Snapshot().size(), ModReportQueue::kCapacity + 1);
  EXPECT_FALSE(log.Contains("queue is full"));

  // Dispatch 3 is settled: its report is the oldest that may go.
  owner_.handed_over.erase(Dispatch(3).ToString());
  // Reports 0 to 2 are older, but their dispatches are still handed over, so 3 is the one that
  // goes. One in and one out leaves the size unchanged.
  queue_.Enqueue(Rejected(5000));
  EXPECT_EQ(queue_.Snapshot().size(), ModReportQueue::kCapacity + 1);
  EXPECT_FALSE(queue_.Holds(Dispatch(3)));
  EXPECT_TRUE(log.Contains("The steering report queue is full; dropped the rejected report of dispatch " +
                           Dispatch(3).ToString()));
}

TEST_F(ModReportQueueTest, SendsEachKindByItsHubCallOldestFirstAndSavesAfterEachAnswer) {
  ModInputReport unconfirmed = Rejected(3, "attachment_lapsed");
  unconfirmed.kind = "unconfirmed";
  queue_.Enqueue(Link(1));
  queue_.Enqueue(Rejected(2));
  queue_.Enqueue(unconfirmed);
  Flush(false);
  ASSERT_EQ(hub_.calls.size(), 3u);
  EXPECT_EQ(hub_.calls[0].method, "ReportInputLink");
  EXPECT_EQ(hub_.calls[1].method, "SendInputRejected");
  EXPECT_EQ(hub_.calls[2].method, "ReportInputUnconfirmed");
  EXPECT_TRUE(queue_.Snapshot().empty());
  EXPECT_EQ(owner_.saves, 3);
  EXPECT_EQ(owner_.forgotten.size(), 3u);
}

TEST_F(ModReportQueueTest, NothingGoesWhileTheHubIsDownAndAnUnansweredReportStopsTheFlushInPlace) {
  queue_.Enqueue(Rejected(1));
  queue_.Enqueue(Rejected(2));
  hub_.ready = false;
  Flush(true);
  EXPECT_TRUE(hub_.calls.empty());

  hub_.ready = true;
  // A single scripted answer: it stops the flush at report 1 and report 2 is not tried. Once the
  // script is used up, the double accepts reports.
  hub_.answers = {AttachedReportAnswer::kNoAnswer};
  Flush(false);
  ASSERT_EQ(hub_.calls.size(), 1u);
  EXPECT_EQ(queue_.Snapshot(), (std::vector<ModInputReport>{Rejected(1), Rejected(2)}));
  EXPECT_EQ(owner_.saves, 0);

  Flush(false);
  ASSERT_EQ(hub_.calls.size(), 3u);
  // Report 1 is sent again ahead of report 2, so the order survives the failed flush.
  EXPECT_EQ(hub_.calls[1].dispatch_id, Dispatch(1));
}

TEST_F(ModReportQueueTest, ARefusedReportWaitsForTheNextSweepAndTheThirtySixthRefusalDropsIt) {
  queue_.Enqueue(Rejected(1));
  queue_.Enqueue(Rejected(2));
  // Report 1 is refused and stays; report 2 is still sent and accepted. A refusal, unlike a
  // missing answer, does not stop the flush.
  hub_.answers = {AttachedReportAnswer::kRefused};
  CapturedLog log;
  Flush(true);
  ASSERT_EQ(queue_.Snapshot().size(), 1u);
  EXPECT_EQ(queue_.Snapshot()[0].refusals, 1);
  EXPECT_TRUE(log.Contains("under agent mod-0123456789abcdef (1 of 36); the next sweep sends it again"));

  // Skipped until a new sweep.
  Flush(false);
  EXPECT_EQ(hub_.calls.size(), 2u);

  for (int sweep = 2; sweep <= ModReportQueue::kMaxRefusals; ++sweep) {
    hub_.answers = {AttachedReportAnswer::kRefused};
    Flush(true);
  }
  // Two calls from the first flush and one for each of sweeps 2 to 36, which makes 35. The last of
  // them is refusal 36 and drops the report.
  EXPECT_EQ(hub_.calls.size(), 2u + 35u);
  EXPECT_TRUE(queue_.Snapshot().empty());
  EXPECT_TRUE(log.Contains("The server refused the rejected report of dispatch " + Dispatch(1).ToString() +
                           " under agent mod-0123456789abcdef 36 times; it was dropped"));
  // Dispatch 2 was settled in the first sweep and dispatch 1 only when it was dropped.
  EXPECT_EQ(owner_.forgotten, (std::vector<std::string>{Dispatch(2).ToString(), Dispatch(1).ToString()}));
}

TEST_F(ModReportQueueTest, AHandOverIsForgottenOnlyWhenItsLastReportIsSettled) {
  ModInputReport unconfirmed = Rejected(1, "attachment_lapsed");
  unconfirmed.kind = "unconfirmed";
  queue_.Enqueue(unconfirmed);
  queue_.Enqueue(Link(1));
  // The unconfirmed report is settled by the first answer, but the link for the same dispatch
  // remains queued, so the hand-over must not be forgotten yet.
  hub_.answers = {AttachedReportAnswer::kUnknownDispatch, AttachedReportAnswer::kNoAnswer};
  CapturedLog log;
  Flush(false);
  EXPECT_TRUE(owner_.forgotten.empty());
  EXPECT_TRUE(log.Contains("The server holds no dispatch " + Dispatch(1).ToString() +
                           " for agent mod-0123456789abcdef, so its unconfirmed report was dropped"));
  Flush(false);
  EXPECT_EQ(owner_.forgotten, std::vector<std::string>{Dispatch(1).ToString()});
}

}  // namespace
}  // namespace mod_report_queue_test
}  // namespace drav
