// The built daemon gives a scratch reviewer a workspace of its own: a fresh
// owner-only repository under ~/.brindaval/worktrees/scratch, named after the
// agent, in which the vendor program runs.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "daemon/orchestrator/agent_instance.h"
#include "tests/support/build_paths.h"
#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_server::ServerRecords;
using testing_support::DaemonProcess;

// Source tree root, fixed at build time by the DRAV_SOURCE_DIR macro; the daemon's PATH is built
// from it.
const fs::path kWorkspacesSourceDir = DRAV_SOURCE_DIR;

class OwnedWorkspacesDaemonTest : public testing_support::ScratchDirTest {};

// The outcome of the numbered command `seq` once it was processed; none
// before.
std::optional<std::string> Outcome(const ServerRecords& records, int64_t seq) {
  for (const auto& m : records.messages) {
    // An ack carries its JSON as text in the first argument. Acks for another seq, or in a state
    // before "processed", are passed over so that the wait goes on.
    if (m.message.target != "CommandAck") continue;
    const boost::json::object ack = boost::json::parse(m.message.arguments.at(0)).as_object();
    if (ack.at("seq").to_number<int64_t>() != seq || ack.at("state").as_string() != "processed") continue;
    // A processed ack without a textual outcome gives "-", not nullopt, so the waiting ends and
    // the assertion shows what came.
    const boost::json::value* kind = ack.if_contains("outcome_kind");
    return kind && kind->is_string() ? std::string(kind->as_string()) : "-";
  }
  return std::nullopt;
}

TEST_F(OwnedWorkspacesDaemonTest, AScratchReviewerWorksInAFreshOwnerOnlyRepository) {
  fs::create_directories(root_ / "home");
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  server.auth().AcceptClientCredentials("machine-scratch", "secret-scratch");
  test_server::RegisteredDaemon registered(server);
  // PATH may be unset, and getenv then returns null, which is replaced by an empty string below.
  // tools/demo goes first so that its programs win over installed ones of the same name.
  const char* path = std::getenv("PATH");
  DaemonProcess daemon({.args = {"--name", "scratch-run"},
                        .env = testing_support::IsolatedDaemonEnvironment(
                            root_, {{"DRAV_URL", server.base_url()},
                                    {"DRAV_CLIENT_ID", "machine-scratch"},
                                    {"DRAV_CLIENT_SECRET", "secret-scratch"},
                                    {"PATH", (kWorkspacesSourceDir / "tools/demo").string() + ":" + (path ? path : "")}}),
                        .new_session = true});
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'scratch-run'", 90s)) << daemon.Text();

  boost::json::object launch;
  launch["agent_id"] = "scratch-agent-1";
  // The launch carries the epoch of the registration just made, and seq 1 is the number that
  // Outcome looks for below.
  launch["epoch"] = registered.Epoch();
  launch["seq"] = 1;
  launch["command_id"] = "cmd-1";
  launch["prompt"] = "look around";
  launch["vendor"] = "claude";
  launch["kind"] = "ReviewFlow";
  launch["scratch_workspace"] = true;
  launch["effort"] = "AUTO";
  launch["requester_is_owner"] = true;
  server.InvokeClient("LaunchAgent", {boost::json::serialize(launch)});
  std::optional<std::string> outcome;
  // The predicate stores the outcome while testing for it. After a time-out the variable is still
  // empty, so the next assertion fails and prints the daemon's text.
  server.WaitFor([&](const ServerRecords& r) { return (outcome = Outcome(r, 1)).has_value(); }, 60s);
  ASSERT_EQ(outcome, "launch_executed") << daemon.Text();
  ASSERT_TRUE(daemon.WaitForLine("Agent scratch-agent-1 spawned")) << daemon.Text();

  const fs::path workspace =
      root_ / "home/.brindaval/worktrees/scratch" / AgentWorkspaceNames::Scratch("scratch-agent-1");
  // The name has a fixed length: the 8 characters of "scratch-" and 16 more, 24 in all.
  EXPECT_EQ(workspace.filename().string().size(), std::string("scratch-").size() + 16);
  EXPECT_NE(daemon.Text().find("worktree=" + workspace.string()), std::string::npos) << daemon.Text();
  ASSERT_TRUE(fs::is_directory(workspace / ".git")) << daemon.Text();
  struct stat info {};
  ASSERT_EQ(::stat(workspace.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds. The parent directory is checked
  // too, since both must be closed to group and others.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(workspace.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace drav
