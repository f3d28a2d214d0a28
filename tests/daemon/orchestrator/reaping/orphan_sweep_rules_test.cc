// What an orphan sweep must never do: end or forget a process it could not
// record first, clear the record of an agent this run hosts again under the
// same id, or give up the whole pass for one failing record.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/process/agent_environment.h"
#include "core/process/process_identity.h"
#include "daemon/orchestrator/agent_process_recovery.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/captured_log.h"
#include "tests/support/orphan_process.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::AwaitInTest;
using testing_support::OrphanProcess;

constexpr const char* kSweepEpoch = "epoch-now";
constexpr const char* kSweepOldEpoch = "epoch-before";

boost::asio::awaitable<bool> SweepFinished(boost::asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

pid_t SweepGonePid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// The resume ledger is unreadable for agent "boom"; nothing is resumed.
class ThrowingResumePlans final : public IResumePlans {
 public:
  bool Resuming(std::string_view id) const override {
    if (id == "boom") throw std::runtime_error("resume ledger unreadable");
    return false;
  }
  bool StoppedForResume(std::string_view) const override { return false; }
};

class OrphanSweepRulesTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    daemon_id_ = "sweep-rules-" + root_.filename().string();
    recovery_ = std::make_unique<AgentProcessRecovery>(AgentProcessRecovery::Options{
        .state_directory = root_.string(),
        .daemon_id = daemon_id_,
        .epoch = kSweepEpoch,
        .clock = SystemClock(),
        .uid = ::getuid()},
        MakeShared<ThrowingResumePlans>());
  }

  AgentPidRecord Record(std::string id, pid_t pid, std::string token, std::string epoch) const {
    return {.agent_id = std::move(id),
            .pid = pid,
            .start_identity = std::move(token),
            .identity_kind = PidIdentityKind::kPresent,
            .kind = "Default",
            .vendor = "claude",
            .daemon_id = daemon_id_,
            .daemon_epoch = std::move(epoch)};
  }

  void Sweep() { EXPECT_TRUE(AwaitInTest(io_, SweepFinished(recovery_->ReapOrphansOnceAsync({})))); }

  std::vector<std::string> LedgerIds() const {
    std::vector<std::string> ids;
    for (const auto& entry : recovery_->Ledger().Snapshot()) ids.push_back(entry.agent_id + "@" + entry.old_epoch);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  boost::asio::io_context io_;
  testing_support::CapturedLog log_;
  std::string daemon_id_;
  std::unique_ptr<AgentProcessRecovery> recovery_;
};

// An agent of an earlier run, found by its markers, whose id this run hosts
// again: resolving the leftover enters the old incarnation in the ledger and
// leaves the live agent's record alone.
TEST_F(OrphanSweepRulesTest, ResolvingAMarkerLeavesThisRunsRecordOfTheSameId) {
  OrphanProcess live(root_ / "live", {});
  ASSERT_TRUE(recovery_->Records().Write(Record("a", live.pid(), live.token(), kSweepEpoch)));
  ASSERT_TRUE(recovery_->Markers().Write(
      MarkerCandidate{.agent_id = "a", .daemon_id = daemon_id_, .old_epoch = kSweepOldEpoch, .pid = SweepGonePid()}));

  Sweep();

  EXPECT_TRUE(recovery_->Records().Exists("a"));
  EXPECT_TRUE(live.Running());
  EXPECT_TRUE(recovery_->Markers().ReadAll().empty());
  EXPECT_EQ(LedgerIds(), (std::vector<std::string>{"a@epoch-before"}));
}

// A leftover whose candidate cannot be written is left for a later sweep:
// a kill that a crash could lose before it is recorded never happens.
TEST_F(OrphanSweepRulesTest, AnUnrecordedMarkerCandidateIsNotEnded) {
  OrphanProcess marked(
      root_ / "marked",
      AgentEnvironment{.agent_id = "marked", .daemon_id = daemon_id_, .daemon_epoch = kSweepOldEpoch}.Variables());
  const fs::path store = root_ / "marker-candidates";
  fs::remove_all(store);
  std::ofstream(store) << "not a directory";

  Sweep();

  EXPECT_TRUE(marked.Running());
  EXPECT_TRUE(log_.Contains("marker-candidate source write failed for pid " + std::to_string(marked.pid())));
  EXPECT_EQ(recovery_->Reaper().CurrentDiscovery().marker_scan_state, MarkerScanState::kFailed);

  fs::remove(store);
  Sweep();

  EXPECT_FALSE(marked.Running());
  EXPECT_EQ(LedgerIds(), (std::vector<std::string>{"marked@epoch-before"}));
}

// One record whose resolution throws is logged; the pass goes on.
TEST_F(OrphanSweepRulesTest, OneFailingRecordDoesNotStopThePass) {
  ASSERT_TRUE(recovery_->Records().Write(Record("boom", SweepGonePid(), "x:1", kSweepOldEpoch)));
  ASSERT_TRUE(recovery_->Records().Write(Record("fine", SweepGonePid(), "x:1", kSweepOldEpoch)));

  Sweep();

  EXPECT_TRUE(log_.Contains("OrphanReaper: record-pass reap failed for boom"));
  EXPECT_TRUE(recovery_->Records().Exists("boom"));
  EXPECT_FALSE(recovery_->Records().Exists("fine"));
  EXPECT_EQ(LedgerIds(), (std::vector<std::string>{"fine@epoch-before"}));
}

}  // namespace
}  // namespace drav
