// The pinned Pi coding agent as the daemon's one-shot Pi program: the
// server's headless prompt reaches the real `pi` through the built daemon
// and the loopback test hub, and Pi's model is the loopback chat completions
// stand-in (tests/support/chat_completions_stand_in.py), named as a provider
// in the scratch home's Pi models with a dummy key. The reply is the
// stand-in's text with the usage Pi reported, the daemon offered Pi for
// headless prompts (its help lists every option of the run), and nothing is
// left in the run root. Run by scripts/pi-job, which installs the pinned
// package, starts the stand-in and names both in DRAV_PI_PATH and
// DRAV_MODEL_STAND_IN_URL; never part of the default test run.

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/support/advertised_capabilities.h"
#include "tests/support/daemon_process.h"
#include "tests/support/headless_prompts.h"
#include "tests/support/scratch_dir_test.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::DaemonProcess;
using testing_support::IsolatedDaemonEnvironment;

using testing_support::HeadlessDeadlineIn;

class PiJobTest : public testing_support::ScratchDirTest {};

TEST_F(PiJobTest, TheRealPiAnswersAHeadlessPromptFromTheModelStandIn) {
  const char* program = std::getenv("DRAV_PI_PATH");
  const char* stand_in = std::getenv("DRAV_MODEL_STAND_IN_URL");
  ASSERT_TRUE(program != nullptr && *program != '\0' && stand_in != nullptr && *stand_in != '\0')
      << "DRAV_PI_PATH or DRAV_MODEL_STAND_IN_URL is not set: run this binary through scripts/pi-job";
  const fs::path agent = root_ / "home" / ".pi" / "agent";
  fs::create_directories(agent);
  const boost::json::object provider{{"baseUrl", stand_in},
                                     {"api", "openai-completions"},
                                     {"apiKey", "dummy"},
                                     {"compat", {{"supportsDeveloperRole", false}, {"supportsReasoningEffort", false}}},
                                     {"models", boost::json::array{{{"id", "stand-in-model"}}}}};
  std::ofstream(agent / "models.json")
      << boost::json::serialize(boost::json::object{{"providers", {{"drav-stand-in", provider}}}});
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  DaemonProcess daemon({.args = {"--name", "pi-job"},
                        .env = IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server.base_url()},
                                                                 {"DRAV_PI_PATH", std::string(program)},
                                                                 {"PI_CODING_AGENT_DIR", std::nullopt}}),
                        .new_session = true});
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  EXPECT_EQ(testing_support::LastOfferedForHeadlessPrompts(server.Records(), "pi"), true);

  const boost::json::object request{{"request_id", "real-pi"},
                                    {"harness", "pi"},
                                    {"model", "drav-stand-in/stand-in-model"},
                                    {"prompt", "say hi"},
                                    {"max_turns", 1},
                                    {"deadline", HeadlessDeadlineIn(240)}};
  const std::string id = server.InvokeClient("RunHeadlessPrompt", {boost::json::serialize(request)}, true);
  const std::optional<signalr::HubMessage> completion =
      test_server::WaitForCompletion(server, id, std::chrono::seconds(240));
  ASSERT_TRUE(completion && completion->result) << daemon.Text();
  const boost::json::object reply = boost::json::parse(*completion->result).as_object();
  EXPECT_EQ(reply.at("started"), true) << reply;
  EXPECT_EQ(reply.at("text"), "Hello from the stand-in.") << reply << "\n" << daemon.Text();
  // 120 prompt tokens, 32 of them read from the cache, and 7 completion
  // tokens.
  EXPECT_EQ(reply.at("input_tokens"), 120) << reply;
  EXPECT_EQ(reply.at("output_tokens"), 7) << reply;
  EXPECT_EQ(daemon.Text().find("does not list the headless run's options"), std::string::npos) << daemon.Text();
  const fs::path runs = root_ / "daemons" / "pi-job" / "headless-runs";
  EXPECT_TRUE(fs::is_empty(runs)) << runs;

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
