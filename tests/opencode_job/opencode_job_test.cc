// The pinned OpenCode as the daemon's one-shot OpenCode program: the
// server's headless prompt reaches the real `opencode` through the built
// daemon and the loopback test hub, and OpenCode's model is the loopback chat
// completions stand-in (tests/support/chat_completions_stand_in.py), named
// as a provider in the scratch home's OpenCode configuration with a dummy
// key. The reply is the stand-in's text with the usage and cost OpenCode
// reported, and nothing is left in the run root; the models the program
// lists offline, the configured ones among them, are advertised; an
// unattended reviewer's `opencode acp` opens its session under its
// confinement. Run by scripts/opencode-job,
// which installs the pinned package, starts the stand-in and names both in
// DRAV_OPENCODE_PATH and DRAV_MODEL_STAND_IN_URL; never part of the default
// test run.

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/support/advertised_capabilities.h"
#include "tests/support/daemon_process.h"
#include "tests/support/headless_prompts.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_acp_hub.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::DaemonProcess;
using testing_support::IsolatedDaemonEnvironment;

using testing_support::HeadlessDeadlineIn;

std::string OpenCodeJobSetting(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The person's own configuration names the stand-in as a provider with two
// models; what the daemon runs is built from it.
class OpenCodeJobTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    program_ = OpenCodeJobSetting("DRAV_OPENCODE_PATH");
    const std::string stand_in = OpenCodeJobSetting("DRAV_MODEL_STAND_IN_URL");
    ASSERT_FALSE(program_.empty() || stand_in.empty())
        << "DRAV_OPENCODE_PATH or DRAV_MODEL_STAND_IN_URL is not set: run this binary through scripts/opencode-job";
    const boost::json::object provider{
        {"npm", "@ai-sdk/openai-compatible"},
        {"name", "Stand-in"},
        {"options", {{"baseURL", stand_in}, {"apiKey", "dummy"}}},
        {"models",
         {{"stand-in-model",
           {{"name", "Stand-in model"}, {"cost", {{"input", 3}, {"output", 15}, {"cache_read", 0.3}}}}},
          {"second-model", {{"name", "Second stand-in model"}}}}}};
    const boost::json::object config{{"provider", {{"drav-stand-in", provider}}}};
    fs::create_directories(root_ / "home" / ".config" / "opencode");
    std::ofstream(root_ / "home" / ".config" / "opencode" / "opencode.json") << boost::json::serialize(config);
    ASSERT_TRUE(server_.Start());
  }

  DaemonProcess Start(const std::map<std::string, std::optional<std::string>>& extra = {}) {
    std::map<std::string, std::optional<std::string>> env = {
        {"DRAV_URL", server_.base_url()},          {"DRAV_OPENCODE_PATH", program_},
        {"OPENCODE_CONFIG", std::nullopt},         {"OPENCODE_CONFIG_DIR", std::nullopt},
        {"OPENCODE_CONFIG_CONTENT", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt},
        {"XDG_DATA_HOME", std::nullopt},           {"XDG_STATE_HOME", std::nullopt},
        {"XDG_CACHE_HOME", std::nullopt}};
    for (const auto& [name, value] : extra) env[name] = value;
    return DaemonProcess(
        {.args = {"--name", "opencode-job"}, .env = IsolatedDaemonEnvironment(root_, env), .new_session = true});
  }

  std::string program_;
  test_server::TestHubServer server_;
};

TEST_F(OpenCodeJobTest, TheRealOpenCodeAnswersAHeadlessPromptFromTheModelStandIn) {
  DaemonProcess daemon = Start();
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as", testing_support::kDaemonConnectLimit)) << daemon.Text();

  const boost::json::object request{
      {"request_id", "real-opencode"}, {"harness", "opencode"}, {"model", "drav-stand-in/stand-in-model"},
      {"prompt", "Say hello."},        {"max_turns", 1},        {"deadline", HeadlessDeadlineIn(240)}};
  const std::string id = server_.InvokeClient("RunHeadlessPrompt", {boost::json::serialize(request)}, true);
  const std::optional<signalr::HubMessage> completion =
      test_server::WaitForCompletion(server_, id, std::chrono::seconds(240));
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

// The daemon asks the real program for its models ("opencode models", in
// its own probe directory) and advertises what it lists: the configured
// provider's models among OpenCode's own, each its own label.
TEST_F(OpenCodeJobTest, TheRealOpenCodesListingIsAdvertisedAsItsModels) {
  DaemonProcess daemon = Start();
  std::optional<boost::json::array> models;
  ASSERT_TRUE(server_.WaitFor(
      [&](const test_server::ServerRecords& records) {
        const std::optional<boost::json::value> listed = testing_support::LastAdvertisedModels(records, "opencode");
        if (listed && listed->is_array() && !listed->as_array().empty()) models = listed->as_array();
        return models.has_value();
      },
      testing_support::kDaemonConnectLimit))
      << daemon.Text();
  for (const char* id : {"drav-stand-in/stand-in-model", "drav-stand-in/second-model"}) {
    const boost::json::value expected{{"value", id}, {"label", id}};
    EXPECT_NE(std::find(models->begin(), models->end(), expected), models->end())
        << id << " in " << boost::json::serialize(*models) << "\n"
        << daemon.Text();
  }

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// An unattended reviewer: the daemon starts the real `opencode acp` with the
// reviewer's confinement (its isolated home and configuration, the
// deny-by-default permission table, the person's model and provider carried
// in OPENCODE_CONFIG_CONTENT), and the program still answers initialize and
// session/new, offline: the launch is executed, its session bound on the
// server, and the reviewer's directory is gone once the agent stopped.
TEST_F(OpenCodeJobTest, TheRealOpenCodeOpensAReviewersSessionUnderItsConfinement) {
  // The tool's own program, which the reviewer's MCP servers are started with.
  fs::create_directories(root_ / "bin");
  std::ofstream(root_ / "bin" / "drav") << "#!/bin/sh\nexit 0\n";
  fs::permissions(root_ / "bin" / "drav", fs::perms::owner_all);
  server_.auth().AcceptClientCredentials("machine-oc", "secret-oc");
  test_server::TestAcpHub acp(server_);
  test_server::RegisteredDaemon registered(server_);
  DaemonProcess daemon = Start({{"DRAV_CLIENT_ID", "machine-oc"},
                                {"DRAV_CLIENT_SECRET", "secret-oc"},
                                {"PATH", (root_ / "bin").string() + ":/usr/local/bin:/usr/bin:/bin"}});
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as", testing_support::kDaemonConnectLimit)) << daemon.Text();
  // A review flow goes to a daemon that offers the vendor as a reviewer,
  // which its version floor, seeded beside the registration, decides.
  ASSERT_TRUE(server_.WaitFor(
      [](const test_server::ServerRecords& r) { return testing_support::LastAdvertisedUnattended(r, "opencode"); },
      testing_support::kDaemonEventLimit))
      << daemon.Text();

  const boost::json::object launch{{"agent_id", "oc-reviewer"},
                                   {"epoch", registered.Epoch()},
                                   {"seq", 1},
                                   {"command_id", "cmd-1"},
                                   {"prompt", "Say hello."},
                                   {"vendor", "opencode"},
                                   {"model", "drav-stand-in/stand-in-model"},
                                   {"kind", "ReviewFlow"},
                                   {"scratch_workspace", true},
                                   {"effort", "AUTO"},
                                   {"requester_is_owner", true}};
  server_.InvokeClient("LaunchAgent", {boost::json::serialize(launch)});
  std::optional<std::string> outcome;
  ASSERT_TRUE(server_.WaitFor(
      [&](const test_server::ServerRecords& records) {
        for (const auto& m : records.messages) {
          if (m.message.target == "LaunchFailed") {
            outcome = "failed: " + m.record;
          } else if (m.message.target == "AcpSessionStarted") {
            outcome = "session";
          }
        }
        return outcome.has_value();
      },
      std::chrono::seconds(240)))
      << daemon.Text();
  ASSERT_EQ(outcome, "session") << daemon.Text();
  const fs::path reviewers = root_ / "daemons" / "opencode-job" / "opencode-reviewers";
  ASSERT_TRUE(fs::is_directory(reviewers)) << daemon.Text();
  EXPECT_FALSE(fs::is_empty(reviewers));

  server_.InvokeClient("StopAgentV2", {test_server::NumberedStopCommand("oc-reviewer", registered.Epoch(), 2)});
  EXPECT_TRUE(testing_support::WaitUntil([&] { return fs::is_empty(reviewers); }, testing_support::kDaemonEventLimit))
      << daemon.Text();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
