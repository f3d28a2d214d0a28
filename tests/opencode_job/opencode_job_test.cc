// The pinned OpenCode as the daemon's one-shot OpenCode program: the
// server's headless prompt reaches the real `opencode` through the built
// daemon and the loopback test hub, and OpenCode's model is the loopback chat
// completions stand-in (tests/support/chat_completions_stand_in.py), named
// as a provider in the scratch home's OpenCode configuration with a dummy
// key. The reply is the stand-in's text with the usage and cost OpenCode
// reported, and nothing is left in the run root. Run by scripts/opencode-job,
// which installs the pinned package, starts the stand-in and names both in
// DRAV_OPENCODE_PATH and DRAV_MODEL_STAND_IN_URL; never part of the default
// test run.

#include <signal.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::DaemonProcess;
using testing_support::IsolatedDaemonEnvironment;

std::string OpenCodeJobDeadlineIn(int seconds) {
  const std::time_t at = std::time(nullptr) + seconds;
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", std::gmtime(&at));
  return text;
}

std::string OpenCodeJobSetting(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

class OpenCodeJobTest : public testing_support::ScratchDirTest {};

TEST_F(OpenCodeJobTest, TheRealOpenCodeAnswersAHeadlessPromptFromTheModelStandIn) {
  const std::string program = OpenCodeJobSetting("DRAV_OPENCODE_PATH");
  const std::string stand_in = OpenCodeJobSetting("DRAV_MODEL_STAND_IN_URL");
  ASSERT_FALSE(program.empty() || stand_in.empty())
      << "DRAV_OPENCODE_PATH or DRAV_MODEL_STAND_IN_URL is not set: run this binary through scripts/opencode-job";
  // The person's own configuration names the provider; the run's private
  // configuration is built from it.
  const boost::json::object provider{
      {"npm", "@ai-sdk/openai-compatible"},
      {"name", "Stand-in"},
      {"options", {{"baseURL", stand_in}, {"apiKey", "dummy"}}},
      {"models",
       {{"stand-in-model",
         {{"name", "Stand-in model"}, {"cost", {{"input", 3}, {"output", 15}, {"cache_read", 0.3}}}}}}}};
  const boost::json::object config{{"provider", {{"drav-stand-in", provider}}}};
  fs::create_directories(root_ / "home" / ".config" / "opencode");
  std::ofstream(root_ / "home" / ".config" / "opencode" / "opencode.json") << boost::json::serialize(config);

  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  DaemonProcess daemon({.args = {"--name", "opencode-job"},
                        .env = IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server.base_url()},
                                                                 {"DRAV_OPENCODE_PATH", program},
                                                                 {"OPENCODE_CONFIG", std::nullopt},
                                                                 {"OPENCODE_CONFIG_DIR", std::nullopt},
                                                                 {"OPENCODE_CONFIG_CONTENT", std::nullopt},
                                                                 {"XDG_CONFIG_HOME", std::nullopt},
                                                                 {"XDG_DATA_HOME", std::nullopt},
                                                                 {"XDG_STATE_HOME", std::nullopt},
                                                                 {"XDG_CACHE_HOME", std::nullopt}}),
                        .new_session = true});
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as", testing_support::kDaemonConnectLimit)) << daemon.Text();

  const boost::json::object request{
      {"request_id", "real-opencode"}, {"harness", "opencode"}, {"model", "drav-stand-in/stand-in-model"},
      {"prompt", "Say hello."},        {"max_turns", 1},        {"deadline", OpenCodeJobDeadlineIn(240)}};
  const std::string id = server.InvokeClient("RunHeadlessPrompt", {boost::json::serialize(request)}, true);
  const std::optional<signalr::HubMessage> completion =
      test_server::WaitForCompletion(server, id, std::chrono::seconds(240));
  ASSERT_TRUE(completion && completion->result) << daemon.Text();
  const boost::json::object reply = boost::json::parse(*completion->result).as_object();
  EXPECT_EQ(reply.at("started"), true) << reply;
  EXPECT_EQ(reply.at("text"), "Hello from the stand-in.") << reply << "\n" << daemon.Text();
  // 120 prompt tokens, 32 of them read from the cache, and 7 completion
  // tokens, priced by the configuration's cost.
  EXPECT_EQ(reply.at("input_tokens"), 120) << reply;
  EXPECT_EQ(reply.at("output_tokens"), 7) << reply;
  ASSERT_TRUE(reply.at("cost_usd").is_double()) << reply;
  EXPECT_NEAR(reply.at("cost_usd").as_double(), 0.0003786, 1e-9) << reply;
  const fs::path runs = root_ / "daemons" / "opencode-job" / "headless-runs";
  EXPECT_TRUE(fs::is_empty(runs)) << runs;

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
