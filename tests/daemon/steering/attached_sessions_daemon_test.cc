// A terminal session attached before the daemon stopped is registered with
// the server again by the next daemon, under its own agent id, as a "mod"
// agent of vendor "claude", and reported running; the daemon advertises
// "steering/1" and lists the session among its live agents.

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/permissions/launch_consent_store.h"
#include "daemon/steering/claude/mod_agent_ids.h"
#include "daemon/steering/mod_attachment_store.h"
#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace attached_sessions_daemon_test {
namespace {

using testing_support::DaemonProcess;
using testing_support::IsolatedDaemonEnvironment;

class AttachedSessionsDaemonTest : public testing_support::ScratchDirTest {};

bool HasInvocation(const test_server::ServerRecords& records, std::string_view target,
                   std::initializer_list<std::string_view> fragments) {
  for (const test_server::ReceivedMessage& received : records.messages) {
    if (received.message.type != signalr::MessageType::kInvocation || received.message.target != target) continue;
    bool all = true;
    for (std::string_view fragment : fragments) all = all && received.record.find(fragment) != std::string::npos;
    if (all) return true;
  }
  return false;
}

TEST_F(AttachedSessionsDaemonTest, AStoredAttachmentIsRegisteredAgainAndReportedRunning) {
  std::filesystem::create_directories(root_ / "home");
  const std::string state = (root_ / "daemons" / "att").string();
  const std::string session = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  const std::string agent = *ModAgentIds::AgentIdOfSession(session);
  {
    LaunchConsentStore consent(state, Logger("test"), SystemAtomicWriteCalls());
    ASSERT_TRUE(consent.TrySetSteering(true));
    ModAttachmentFile file;
    file.attachments.push_back({.agent_id = agent,
                                .session_id = session,
                                .process_key = "4242:tty1",
                                .replaces_agent_id = std::nullopt,
                                .attached_at = json::DateTimeOffset::FromUnixNanos(1'700'000'000'000'000'000)});
    ASSERT_TRUE(ModAttachmentStore(state + "/steering-attachments.json", SystemClock(), Logger("test")).TrySave(file));
  }

  test_server::TestHubServer server;
  server.AnswerInvocations("AgentRegisteredAcked", [](const signalr::HubMessage&) {
    return std::optional(test_server::InvocationAnswer{R"({"registered":true})", {}});
  });
  // The steering probe: a server that takes attached agents drops the
  // empty dispatch.
  server.AnswerInvocations("ConfirmInputHandover", [](const signalr::HubMessage&) {
    return std::optional(test_server::InvocationAnswer{R"({"outcome":"drop"})", {}});
  });
  ASSERT_TRUE(server.Start());
  DaemonProcess daemon({.args = {"--name", "att"},
                        .env = IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server.base_url()}}),
                        .new_session = true});
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'att'")) << daemon.Text();
  EXPECT_TRUE(server.WaitFor(
      [&](const test_server::ServerRecords& r) {
        return HasInvocation(r, "AgentStatusChanged", {agent, "Running"});
      },
      std::chrono::seconds(30)))
      << daemon.Text();
  const test_server::ServerRecords records = server.Records();
  EXPECT_TRUE(HasInvocation(records, "DaemonConnect", {"steering/1"}));
  // Restored before the hub was up, it is among the daemon's live agents
  // from the first registration on.
  EXPECT_TRUE(HasInvocation(records, "DaemonConnect", {"steering/1", agent}));
  EXPECT_TRUE(HasInvocation(records, "AgentRegisteredAcked", {agent, "\"mod\"", "\"claude\"", "4242:tty1"}));

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(), 0) << daemon.Text();
  // The attachment is still in the state file for the next daemon.
  EXPECT_EQ(ModAttachmentStore(state + "/steering-attachments.json", SystemClock(), Logger("test")).Load().attachments.size(),
            1u);
}

}  // namespace
}  // namespace attached_sessions_daemon_test
}  // namespace drav
