/*
 * Checks against real processes whether a pid still names the process that was recorded, and
 * whether it may be signalled. ProcessIdentity answers from the pid alone, while ProcessReaper
 * also weighs a recorded start token and is expected to spare a pid whose token does not match.
 * Its coroutines run on the fixture's io_ and take their time from a fake or manual clock, so
 * graces and polls are counted in steps and not slept through.
 */
#include "core/process/process_identity.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/process/agent_environment.h"
#include "core/process/process_start_token.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/orphan_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

using testing_support::AwaitInTest;
using testing_support::OrphanProcess;

TEST(FindEnvValueTest, MatchesTheWholeNameOnly) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs; as a plain C string the block would end after the first
  // entry. That entry is a decoy a prefix match would take, and LAST has no closing NUL.
  const std::string block = "DRAV_AGENT_ID_X=wrong\0DRAV_AGENT_ID=a1\0EMPTY=\0LAST=tail"s;
  struct Case {
    std::string name;
    std::optional<std::string> value;
  };
  // A variable set to nothing yields an empty string, which is not the same as absent.
  for (const Case& c : std::vector<Case>{{"DRAV_AGENT_ID", "a1"},
                                         {"DRAV_AGENT", std::nullopt},
                                         {"EMPTY", ""},
                                         {"LAST", "tail"},
                                         {"MISSING", std::nullopt},
                                         {"", std::nullopt}}) {
    EXPECT_EQ(ProcessIdentity::FindEnvValue(block, c.name), c.value) << c.name;
  }
}

class ProcessIdentityTest : public testing_support::ScratchDirTest {
 protected:
  boost::asio::io_context io_;
  testing_support::CapturedLog log_;
  Logger logger_{"test"};
};

TEST_F(ProcessIdentityTest, AZombieIsDeadAndALiveProcessIsAlive) {
  // To kill() zero and negative pids mean process groups, so a bare kill(pid, 0) could succeed on
  // them.
  EXPECT_FALSE(ProcessIdentity::IsAlive(0));
  EXPECT_FALSE(ProcessIdentity::IsAlive(-5));
  EXPECT_TRUE(ProcessIdentity::IsAlive(::getpid()));
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Not reaped yet: kill(pid, 0) still succeeds on it.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !ProcessIdentity::IsAlive(child); }, std::chrono::seconds(30)));
  EXPECT_EQ(::kill(child, 0), 0);
  // Being gone outranks the token: this made-up one leads to neither kPidReused nor kUncomparable.
  EXPECT_EQ(ProcessReaper::Classify(child, "linux:x:1"), PidClassification::kGone);
  ::waitpid(child, nullptr, 0);
}

TEST_F(ProcessIdentityTest, ReadsTheMarkersOfARealProcess) {
  OrphanProcess orphan(
      root_ / "pid",
      AgentEnvironment{.agent_id = "agent-1", .daemon_id = "d1", .daemon_epoch = "epoch-old"}.Variables());
  EXPECT_EQ(ProcessIdentity::ReadAgentEnv(orphan.pid(), "DRAV_AGENT_ID"), "agent-1");
  EXPECT_EQ(ProcessIdentity::ReadAgentEnv(orphan.pid(), "DRAV_DAEMON_ID"), "d1");
  EXPECT_EQ(ProcessIdentity::ReadAgentEnv(orphan.pid(), "DRAV_DAEMON_EPOCH"), "epoch-old");
  // Absent itself, though it is a prefix of two names that are set.
  EXPECT_EQ(ProcessIdentity::ReadAgentEnv(orphan.pid(), "DRAV_DAEMON"), std::nullopt);
  const std::vector<pid_t> ours = ProcessIdentity::EnumeratePids(::getuid());
  EXPECT_NE(std::find(ours.begin(), ours.end(), orphan.pid()), ours.end());
}

TEST_F(ProcessIdentityTest, ClassifiesByStartToken) {
  OrphanProcess orphan(root_ / "pid", {});
  // The same boot, another start time: the pid was reused by this process.
  const std::string reused = orphan.token().substr(0, orphan.token().rfind(':')) + ":1";
  EXPECT_EQ(ProcessReaper::Classify(orphan.pid(), orphan.token()), PidClassification::kSameProcess);
  EXPECT_EQ(ProcessReaper::Classify(orphan.pid(), reused), PidClassification::kPidReused);
  // A token of another scheme, or an empty one, proves neither sameness nor reuse, so it gets a
  // verdict of its own.
  EXPECT_EQ(ProcessReaper::Classify(orphan.pid(), "other-scheme:1"), PidClassification::kUncomparable);
  EXPECT_EQ(ProcessReaper::Classify(orphan.pid(), ""), PidClassification::kUncomparable);
}

TEST_F(ProcessIdentityTest, NeverSignalsAReusedOrUncomparablePid) {
  // The orphan does not ignore SIGTERM here, so a signal sent by mistake would end it and
  // Running() would show it.
  OrphanProcess orphan(root_ / "pid", {}, /*ignore_term=*/false);
  const std::string reused = orphan.token().substr(0, orphan.token().rfind(':')) + ":1";
  testing_support::FakeTime time;
  AgentPidRecord record{.agent_id = "a1", .pid = orphan.pid(), .start_identity = reused};
  // A reused pid means the recorded process is gone, which counts as success (true); an
  // uncomparable one leaves that open (false).
  EXPECT_EQ(AwaitInTest(io_, ProcessReaper::ReapByRecordAsync(record, logger_, time, {})), true);
  record.start_identity = "other-scheme:1";
  EXPECT_EQ(AwaitInTest(io_, ProcessReaper::ReapByRecordAsync(record, logger_, time, {})), false);
  EXPECT_TRUE(log_.Contains("identity uncomparable for pid " + std::to_string(orphan.pid()) +
                            " (agent a1) — sparing (ambiguity never kills)"));
  EXPECT_EQ(AwaitInTest(io_, ProcessReaper::KillConfirmAsync(orphan.pid(), "other-scheme:1", "a1", logger_, time, {})),
            false);
  EXPECT_TRUE(orphan.Running());
  // No wait was asked for, so each refusal came before any grace or polling.
  EXPECT_TRUE(time.waits.empty());
}

TEST_F(ProcessIdentityTest, PollingCountsStepsOnTheClock) {
  OrphanProcess orphan(root_ / "pid", {});
  testing_support::FakeTime time;
  EXPECT_EQ(AwaitInTest(io_, ProcessReaper::PollForConfirmedDeathAsync(orphan.pid(), orphan.token(),
                                                                       std::chrono::seconds(1), time, {})),
            false);
  // One second in steps of 250 ms makes four waits; the orphan stays alive, so the whole limit is
  // spent.
  EXPECT_EQ(time.waits, std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(250)));
}

// The grace before SIGKILL on a manual clock, moved a poll step at a time:
// freely while a TERM-ignoring process spends its grace (it cannot die of
// TERM), and otherwise only once the process is seen gone, so that no wait
// passes faster than a real signal takes to land.
TEST_F(ProcessIdentityTest, EndsAPlainAndATermIgnoringProcess) {
  OrphanProcess plain(root_ / "plain", {});
  OrphanProcess stubborn(root_ / "stubborn", {}, /*ignore_term=*/true);
  constexpr int kGraceSteps = ProcessReaper::kGrace / ProcessReaper::kPollStep;
  for (OrphanProcess* process : {&plain, &stubborn}) {
    const bool ignores_term = process == &stubborn;
    testing_support::ManualClock clock;
    std::optional<bool> confirmed;
    boost::asio::co_spawn(io_, ProcessReaper::KillConfirmAsync(process->pid(), process->token(), "p", logger_, clock, {}),
                          [&](std::exception_ptr failure, bool gone) {
                            if (failure) std::rethrow_exception(failure);
                            confirmed = gone;
                          });
    for (int step = 0;; ++step) {
      // A context that ran out of work stays stopped, and poll() would then return 0 without
      // running the second process's coroutine.
      io_.restart();
      while (io_.poll() > 0) {
      }
      if (confirmed) break;
      // The coroutine must be parked on the clock before the clock moves, or the step would be
      // lost to it.
      ASSERT_EQ(clock.WaiterCount(), 1u);
      // If the grace held four steps, the stubborn process would have to be running at steps 0 to
      // 3 and be found dead from step 4 on.
      if (ignores_term && step < kGraceSteps) {
        EXPECT_TRUE(process->Running()) << "killed before its grace ran out, at step " << step;
      } else {
        ASSERT_TRUE(testing_support::WaitUntil([&] { return !process->Running(); })) << step;
      }
      clock.Advance(ProcessReaper::kPollStep);
    }
    EXPECT_EQ(confirmed, true);
    EXPECT_FALSE(process->Running());
  }
  EXPECT_FALSE(log_.Contains("not confirmed gone"));
}

}  // namespace
}  // namespace drav
