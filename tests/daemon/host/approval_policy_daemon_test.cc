// The built daemon reads the approval policy of each launch: the user's
// approvals.yaml in its configuration root and the repository's
// .drav/approvals.yaml of the borrowed directory. A policy file that cannot
// be used never stops the agent; the daemon's log says which file was left
// out and why. A repository's own allow rules count only when the user's
// file lists the repository under repo_allow, and the log says when they
// were ignored.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tests/support/build_paths.h"
#include "tests/support/daemon_process.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/scratch_dir_test.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_server::ServerRecords;
using testing_support::DaemonProcess;
using testing_support::DaemonProcessOptions;

const fs::path kPolicySourceDir = DRAV_SOURCE_DIR;
constexpr auto kPolicyConnectLimit = 90s;
constexpr auto kPolicyEventLimit = 60s;

class ApprovalPolicyDaemonTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "config");
    repo_ = sandbox_.InitRepo("repo");
    ASSERT_TRUE(server_.Start());
    server_.auth().AcceptClientCredentials("machine-policy", "secret-policy");
    registered_.emplace(server_);
  }

  DaemonProcessOptions Options() const {
    const char* path = std::getenv("PATH");
    return {.args = {"--name", "policy-run", "--max-agents", "5"},
            .env = testing_support::IsolatedDaemonEnvironment(
                root_, {{"DRAV_URL", server_.base_url()},
                        {"DRAV_CLIENT_ID", "machine-policy"},
                        {"DRAV_CLIENT_SECRET", "secret-policy"},
                        // The demo Claude Code stand-in is found first.
                        {"PATH", (kPolicySourceDir / "tools/demo").string() + ":" + (path ? path : "")}}),
            .new_session = true};
  }

  std::string UserPolicy() const { return (root_ / "config" / "approvals.yaml").string(); }

  static void Write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // A numbered launch of a borrowed Claude Code agent in the repository;
  // answers its outcome once the daemon acknowledged it as processed.
  std::string LaunchAndWait(int64_t seq, const std::string& agent_id) {
    const std::string epoch = registered_->Epoch();
    server_.InvokeClient("LaunchAgent", {test_server::BorrowedLaunchCommand({.agent_id = agent_id,
                                                                            .epoch = epoch,
                                                                            .seq = seq,
                                                                            .command_id = "cmd-" + std::to_string(seq),
                                                                            .prompt = "look around",
                                                                            .vendor = "claude",
                                                                            .repo = repo_.string()})});
    std::string outcome = "none";
    server_.WaitFor(
        [&](const ServerRecords& records) {
          for (const auto& m : records.messages) {
            if (m.message.target != "CommandAck") continue;
            const boost::json::object ack = boost::json::parse(m.message.arguments.at(0)).as_object();
            if (ack.at("seq").to_number<int64_t>() != seq || ack.at("state").as_string() != "processed") continue;
            const boost::json::value* kind = ack.if_contains("outcome_kind");
            outcome = kind && kind->is_string() ? std::string(kind->as_string()) : "-";
            return true;
          }
          return false;
        },
        kPolicyEventLimit);
    return outcome;
  }

  testing_support::GitSandbox sandbox_;
  fs::path repo_;
  test_server::TestHubServer server_;
  std::optional<test_server::RegisteredDaemon> registered_;
};

// Over 2 s: one real daemon run through three launches.
TEST_F(ApprovalPolicyDaemonTest, PolicyFilesAreReadAtEachLaunchAndNeverStopIt) {
  // The repository allows every shell command; nothing opts it in yet.
  Write(repo_ / ".drav" / "approvals.yaml",
        "version: 1\nrules:\n  - match: {kind: shell}\n    outcome: allow\n");
  DaemonProcess daemon(Options());
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'policy-run'", kPolicyConnectLimit)) << daemon.Text();

  ASSERT_EQ(LaunchAndWait(1, "agent-1"), "launch_executed") << daemon.Text();
  EXPECT_TRUE(daemon.WaitForLine("Approval policy of agent agent-1: 1 allow rule(s) of the repository policy in " +
                                 repo_.string() + " ignored"))
      << daemon.Text();

  // The user's file names the repository: its allow rules apply, and the
  // launch says nothing about them.
  Write(UserPolicy(), "version: 1\nrepo_allow: [" + repo_.string() + "]\n");
  ASSERT_EQ(LaunchAndWait(2, "agent-2"), "launch_executed") << daemon.Text();
  ASSERT_TRUE(daemon.WaitForLine("Agent agent-2 spawned")) << daemon.Text();

  // A user file with a tab after the indentation of line 3 is left out; the
  // agent still starts.
  Write(UserPolicy(), "version: 1\nrules:\n  \t- {match: {kind: shell}, outcome: deny}\n");
  ASSERT_EQ(LaunchAndWait(3, "agent-3"), "launch_executed") << daemon.Text();
  EXPECT_TRUE(daemon.WaitForLine("Approval-policy snapshot for agent agent-3 is degraded: user policy at " +
                                 UserPolicy() + " ignored: line 3: tab in indentation"))
      << daemon.Text();
  ASSERT_TRUE(daemon.WaitForLine("Agent agent-3 spawned")) << daemon.Text();
  EXPECT_EQ(daemon.Text().find("Approval policy of agent agent-2"), std::string::npos) << daemon.Text();
  EXPECT_EQ(daemon.Text().find("snapshot for agent agent-1 is degraded"), std::string::npos);
}

}  // namespace
}  // namespace drav
