// The built daemon started over agents an older run of it left behind.

#include <signal.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/contracts/startup_candidate_records.h"
#include "core/harness/hosted_agent.h"
#include "core/json/json.h"
#include "core/process/agent_environment.h"
#include "core/process/process_identity.h"
#include "core/store/agent_process_stores.h"
#include "tests/support/daemon_process.h"
#include "tests/support/orphan_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::DaemonProcess;
using testing_support::OrphanProcess;
using testing_support::WaitUntil;

class OrphanReapingDaemonTest : public testing_support::ScratchDirTest {};

TEST_F(OrphanReapingDaemonTest, StartUpEndsTheAgentsOfAnOlderRun) {
  fs::create_directories(root_ / "home");
  const std::string daemon_id = HostedAgent::DaemonId("reap");
  const fs::path state = root_ / "daemons" / "reap";
  // Carries this daemon's id with an older epoch in its environment, so it can be found by its
  // markers as well as by the pid record written below.
  OrphanProcess plain(
      root_ / "plain",
      AgentEnvironment{.agent_id = "plain", .daemon_id = daemon_id, .daemon_epoch = "older-epoch"}.Variables());
  // Ignores SIGTERM and has no pid record, so the daemon has to find it by its environment alone
  // and go beyond a polite signal to end it.
  OrphanProcess stubborn(
      root_ / "stubborn",
      AgentEnvironment{.agent_id = "stubborn", .daemon_id = daemon_id, .daemon_epoch = "older-epoch"}.Variables(),
      /*ignore_term=*/true);
  // The id is this daemon's id plus one character. A sweep that compared ids by prefix would take
  // this process for its own and end it.
  OrphanProcess foreign(
      root_ / "foreign",
      AgentEnvironment{.agent_id = "foreign", .daemon_id = daemon_id + "0", .daemon_epoch = "older-epoch"}.Variables());
  // The plain one also left its pid record.
  AgentPidRecordStore records(Logger("test"), (state / "agents").string());
  // Written before the daemon starts, because the sweep under test runs during startup.
  ASSERT_TRUE(records.Write({.agent_id = "plain",
                             .pid = plain.pid(),
                             .start_identity = plain.token(),
                             .identity_kind = PidIdentityKind::kPresent,
                             .kind = "Default",
                             .vendor = "claude",
                             .daemon_id = daemon_id,
                             .daemon_epoch = "older-epoch"}));

  DaemonProcess daemon({.args = {"--name", "reap"},
                        .env = testing_support::IsolatedDaemonEnvironment(root_),
                        .new_session = true});
  EXPECT_TRUE(WaitUntil([&] { return !plain.Running(); }, std::chrono::seconds(60))) << daemon.Text();
  EXPECT_TRUE(WaitUntil([&] { return !stubborn.Running(); }, std::chrono::seconds(90))) << daemon.Text();
  // Everything below depends on a finished sweep: before this line appears, a surviving foreign
  // process or an absent ledger entry would prove nothing.
  ASSERT_TRUE(daemon.WaitForLine("startup phase: prior agents reaped", std::chrono::seconds(90))) << daemon.Text();
  EXPECT_TRUE(foreign.Running());
  EXPECT_FALSE(records.Exists("plain"));

  std::ifstream in(state / "resolved-candidates.json");
  const auto ledger =
      json::Read<ResolvedCandidatesLedgerFile>(std::string(std::istreambuf_iterator<char>(in), {})).value();
  std::vector<std::string> resolved;
  // Each incarnation is named by agent id and old epoch together, such as plain@older-epoch. The
  // plain agent was discoverable in two ways and must still be entered just once.
  for (const auto& entry : ledger.entries.value()) resolved.push_back(entry.agent_id + "@" + entry.old_epoch);
  // The order in which the agents were resolved is not part of the expectation.
  std::sort(resolved.begin(), resolved.end());
  EXPECT_EQ(resolved, (std::vector<std::string>{"plain@older-epoch", "stubborn@older-epoch"}));
  // A missing directory and one without .json files both count as no candidate left.
  bool candidate_left = false;
  if (fs::exists(state / "marker-candidates")) {
    for (const auto& entry : fs::directory_iterator(state / "marker-candidates")) {
      candidate_left |= entry.path().extension() == ".json";
    }
  }
  EXPECT_FALSE(candidate_left);

  daemon.Signal(SIGTERM);
  // SIGTERM must lead to an orderly exit with code 0, not to death by the signal.
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0);
}

}  // namespace
}  // namespace drav
