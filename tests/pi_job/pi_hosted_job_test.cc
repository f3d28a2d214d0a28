// The pinned Pi coding agent hosted by the built daemon over `pi --mode
// rpc`: the loopback test server launches it with a prompt, the model API is
// a loopback stand-in named in a scratch Pi home, and the agent is driven
// for two turns. Each answer reaches the server, the agent then shows as
// waiting for input, and a stop at the turn boundary after the second turn
// ends the daemon at once. Run by scripts/pi-job; never part of the default
// test run.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/pi_job/pi_model_stand_in.h"
#include "tests/support/daemon_ctl.h"
#include "tests/support/daemon_process.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_acp_hub.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using signalr::MessageType;
using test_server::ServerRecords;
using testing_support::DaemonProcess;

// A hang guard for one step of the hosted program's work (node start-up, a
// model round trip); never a measure of speed.
constexpr std::chrono::seconds kPiHostedStepLimit{240};
constexpr char kPiHostedAgent[] = "pi-job-agent";

bool PiHostedAnswered(const ServerRecords& records, std::string_view text) {
  for (const auto& m : records.messages) {
    if (m.message.type != MessageType::kInvocation || m.message.target != "AcpSessionEvents" ||
        m.message.arguments.size() < 3) {
      continue;
    }
    const boost::json::value batch = boost::json::parse(m.message.arguments.at(2));
    for (const boost::json::value& envelope : batch.as_array()) {
      const boost::json::object& fields = envelope.as_object();
      const boost::json::value* kind = fields.if_contains("kind");
      const boost::json::value* said = fields.if_contains("text");
      if (kind != nullptr && *kind == "assistant_text" && said != nullptr && *said == boost::json::string_view(text))
        return true;
    }
  }
  return false;
}

class PiHostedJobTest : public testing_support::ScratchDirTest {};

TEST_F(PiHostedJobTest, TheRealPiAnswersTwoTurnsWaitsForInputAfterEachAndStopsAtTheTurnBoundaryAtOnce) {
  const char* program = std::getenv("DRAV_PI_PATH");
  ASSERT_TRUE(program != nullptr && *program != '\0')
      << "DRAV_PI_PATH names no Pi program: run this binary through scripts/pi-job";
  testing_support::PiModelStandIn model;
  fs::create_directories(root_ / "home" / ".pi" / "agent");
  std::ofstream(root_ / "home" / ".pi" / "agent" / "models.json") << model.ModelsJson();
  std::ofstream(root_ / "home" / ".pi" / "agent" / "settings.json") << testing_support::PiModelStandIn::SettingsJson();
  testing_support::GitSandbox sandbox;
  const fs::path repo = sandbox.InitRepo("repo");

  test_server::TestHubServer server;
  test_server::TestAcpHub acp(server);
  ASSERT_TRUE(server.Start());
  test_server::LaunchAfterRegistration(server, {.agent_id = kPiHostedAgent,
                                                .seq = 1,
                                                .command_id = "pi-job-launch",
                                                .prompt = "Say hello.",
                                                .vendor = "pi",
                                                .repo = repo.string(),
                                                .members = {{"borrowed", "false"}}});
  DaemonProcess daemon(
      {.args = {"--name", "pi-job"},
       .env = testing_support::IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server.base_url()},
                                                                 {"DRAV_PI_PATH", std::string(program)},
                                                                 {"PI_OFFLINE", "1"},
                                                                 {"PI_CODING_AGENT_DIR", std::nullopt}}),
       .new_session = true});
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'pi-job'", kPiHostedStepLimit)) << daemon.Text();
  const std::string socket = (root_ / "daemons" / "pi-job.sock").string();
  auto waiting = [&] { return testing_support::CtlAgentAwaitingInput(socket, kPiHostedAgent) == true; };

  ASSERT_TRUE(server.WaitFor([](const ServerRecords& r) { return PiHostedAnswered(r, "You said: Say hello."); },
                             kPiHostedStepLimit))
      << daemon.Text();
  EXPECT_TRUE(testing_support::WaitUntil(waiting, kPiHostedStepLimit)) << daemon.Text();

  server.InvokeClient("SendInput", {R"({"agent_id":")" + std::string(kPiHostedAgent) + R"(","text":"Say more."})"});
  ASSERT_TRUE(server.WaitFor([](const ServerRecords& r) { return PiHostedAnswered(r, "You said: Say more."); },
                             kPiHostedStepLimit))
      << daemon.Text();
  EXPECT_TRUE(testing_support::WaitUntil(waiting, kPiHostedStepLimit)) << daemon.Text();

  // Both turns are over: the stop is not queued behind a turn.
  const testing_support::ChildResult stopped = testing_support::RunCtl(socket, {"stop", "end", "at-turn-boundary"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.stdout_text << stopped.stderr_text;
  EXPECT_EQ(stopped.stdout_text.find("queued"), std::string::npos) << stopped.stdout_text;
  EXPECT_NE(stopped.stdout_text.find("stopping"), std::string::npos) << stopped.stdout_text;
  EXPECT_EQ(daemon.WaitForExit(kPiHostedStepLimit), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
