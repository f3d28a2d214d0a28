// The built daemon hosts an ACP vendor (OpenCode, played by the ACP test
// agent, which reloads a session it is given) for the loopback test server,
// whose hub keeps each number of a session once, as the team server does. A
// kept agent resumed by the next daemon reopens its session and numbers its
// events on from the last one the server holds, so every event of the turns
// after the resume is kept.

#include <signal.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/acp_runtime_agent_program.h"
#include "tests/support/daemon_ctl.h"
#include "tests/support/daemon_process.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/test_dependencies.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_acp_hub.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using test_server::ServerRecords;
using testing_support::DaemonProcess;

constexpr const char* kAgentId = "acp-resume-1";

class AcpRestartNumberingDaemonTest : public testing_support::ScratchDirTest {
 protected:
  testing_support::DaemonProcessOptions Options() const {
    return testing_support::DaemonProcessOptions{
        .args = {"--name", "acpresume"},
        .env = testing_support::IsolatedDaemonEnvironment(
            root_, {{"DRAV_URL", server_.base_url()},
                    {"DRAV_OPENCODE_PATH", (root_ / "bin" / "opencode").string()},
                    {"DRAV_RESUME_READINESS_SECONDS", "0"}}),
        .new_session = true};
  }
  std::string Socket() const { return (root_ / "daemons" / "acpresume.sock").string(); }

  // The session the server keeps for the agent: the one its batches name.
  std::string SessionId() const {
    for (const auto& batch : acp_.Batches()) {
      if (batch.agent_id == kAgentId && !batch.acp_session_id.empty()) return batch.acp_session_id;
    }
    return {};
  }
  // Whether the server keeps an answer of the agent holding `text`.
  bool Keeps(std::string_view text) const {
    for (const std::string& kept : acp_.Kept(kAgentId, SessionId())) {
      const boost::json::object envelope = boost::json::parse(kept).as_object();
      const boost::json::value* said = envelope.if_contains("text");
      if (envelope.at("kind") == "assistant_text" && said != nullptr && said->is_string() &&
          said->as_string().find(text) != boost::json::string::npos) {
        return true;
      }
    }
    return false;
  }
  bool WaitUntilKept(std::string_view text) const {
    return testing_support::WaitUntil([&] { return Keeps(text); }, testing_support::kDaemonEventLimit);
  }
  bool WaitUntilAwaitingInput() const {
    return testing_support::WaitUntil(
        [&] { return testing_support::CtlAgentAwaitingInput(Socket(), kAgentId) == true; },
        testing_support::kDaemonEventLimit);
  }
  void SendInput(const std::string& text) {
    server_.InvokeClient("SendInput",
                         {boost::json::serialize(boost::json::object{{"agent_id", kAgentId}, {"text", text}})});
  }

  testing_support::GitSandbox sandbox_;
  test_server::TestHubServer server_;
  test_server::TestAcpHub acp_{server_};
  // Stopped first, before the server goes.
  std::optional<DaemonProcess> daemon_;
};

std::vector<int64_t> SentSeqs(const std::vector<test_server::AcpEventsBatch>& batches) {
  std::vector<int64_t> seqs;
  for (const auto& batch : batches) seqs.insert(seqs.end(), batch.seqs.begin(), batch.seqs.end());
  return seqs;
}

TEST_F(AcpRestartNumberingDaemonTest, AResumedSessionContinuesItsNumberingSoTheServerKeepsTheTurnsAfterIt) {
  DRAV_NEEDS(testing_support::MissingProgram("python3"));
  std::filesystem::create_directories(root_ / "home");
  const std::filesystem::path repo = sandbox_.InitRepo("repo");
  testing_support::WriteAcpRuntimeAgentProgram(root_ / "bin" / "opencode");
  ASSERT_TRUE(server_.Start());
  test_server::LaunchAfterRegistration(server_, {.agent_id = kAgentId,
                                                 .seq = 1,
                                                 .command_id = "cmd-1",
                                                 .prompt = "say:first|turn",
                                                 .vendor = "opencode",
                                                 .repo = repo.string(),
                                                 .members = {{"borrowed", "false"}}});
  DaemonProcess* daemon = &daemon_.emplace(Options());
  ASSERT_TRUE(daemon->WaitForLine("Connected and registered as 'acpresume'", testing_support::kDaemonConnectLimit))
      << daemon->Text();
  // Two turns before the restart, so that the server holds more numbers than
  // the turn after it takes.
  ASSERT_TRUE(WaitUntilKept("turn")) << daemon->Text();
  ASSERT_TRUE(WaitUntilAwaitingInput()) << daemon->Text();
  SendInput("say:second|one");
  ASSERT_TRUE(WaitUntilKept("one")) << daemon->Text();
  ASSERT_TRUE(WaitUntilAwaitingInput()) << daemon->Text();

  server_.OnRegistered([](const signalr::HubMessage&) {});
  const testing_support::ChildResult stopped = testing_support::RunCtl(Socket(), {"stop", "keep"});
  ASSERT_EQ(stopped.exit_code, 0) << stopped.stdout_text << stopped.stderr_text;
  ASSERT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
  const size_t before = acp_.Batches().size();
  const std::vector<int64_t> first_run = SentSeqs(acp_.Batches());
  ASSERT_FALSE(first_run.empty());
  const int64_t held = *std::max_element(first_run.begin(), first_run.end());

  daemon = &daemon_.emplace(Options());
  ASSERT_TRUE(daemon->WaitForLine(std::string("Resume: agent ") + kAgentId + " resumed its own session",
                                  testing_support::kDaemonConnectLimit + testing_support::kDaemonEventLimit))
      << daemon->Text();
  ASSERT_TRUE(WaitUntilAwaitingInput()) << daemon->Text();
  SendInput("say:after|the restart");
  EXPECT_TRUE(WaitUntilKept("the restart")) << daemon->Text();

  std::vector<test_server::AcpEventsBatch> batches = acp_.Batches();
  batches.erase(batches.begin(), batches.begin() + static_cast<std::ptrdiff_t>(before));
  const std::vector<int64_t> resumed = SentSeqs(batches);
  ASSERT_FALSE(resumed.empty());
  EXPECT_EQ(resumed.front(), held + 1) << "the resumed session goes on after the server's last number";
  // Every envelope sent since the resume is the one the server keeps under
  // its number.
  const std::vector<std::string> kept = acp_.Kept(kAgentId, SessionId());
  for (const auto& batch : batches) {
    for (size_t i = 0; i < batch.seqs.size(); ++i) {
      EXPECT_NE(batch.kinds[i], "session_started") << batch.envelopes[i];
      EXPECT_NE(std::find(kept.begin(), kept.end(), batch.envelopes[i]), kept.end())
          << "dropped as a duplicate: " << batch.envelopes[i];
    }
  }
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
}

}  // namespace
}  // namespace drav
