// The pinned Pi coding agent as the daemon's one-shot Pi program: the
// server's headless prompt reaches the real `pi` through the built daemon
// and the loopback test hub. This Pi release does not know the runner's
// "--no-approve", so the run must end as a process failure whose error is
// Pi's own refusal, with nothing left in the run root. Run by scripts/pi-job,
// which installs the pinned package and names its program in DRAV_PI_PATH;
// never part of the default test run.

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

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

TEST_F(PiJobTest, TheRealPiRefusesTheRunnersArgumentsAsAProcessFailure) {
  const char* program = std::getenv("DRAV_PI_PATH");
  ASSERT_TRUE(program != nullptr && *program != '\0')
      << "DRAV_PI_PATH names no Pi program: run this binary through scripts/pi-job";
  fs::create_directories(root_ / "home");
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  DaemonProcess daemon({.args = {"--name", "pi-job"},
                        .env = IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server.base_url()},
                                                                 {"DRAV_PI_PATH", std::string(program)},
                                                                 {"PI_CODING_AGENT_DIR", std::nullopt}}),
                        .new_session = true});
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as", testing_support::kDaemonConnectLimit))
      << daemon.Text();

  const boost::json::object request{{"request_id", "real-pi"}, {"harness", "pi"},  {"model", "stand-in/m"},
                                    {"prompt", "say hi"},      {"max_turns", 1}, {"deadline", HeadlessDeadlineIn(240)}};
  const std::string id = server.InvokeClient("RunHeadlessPrompt", {boost::json::serialize(request)}, true);
  const std::optional<signalr::HubMessage> completion =
      test_server::WaitForCompletion(server, id, std::chrono::seconds(240));
  ASSERT_TRUE(completion && completion->result) << daemon.Text();
  const boost::json::object reply = boost::json::parse(*completion->result).as_object();
  EXPECT_EQ(reply.at("started"), true) << reply;
  EXPECT_EQ(reply.at("failure_kind"), "process_failure") << reply;
  ASSERT_TRUE(reply.at("error").is_string()) << reply;
  EXPECT_NE(std::string(reply.at("error").as_string()).find("Unknown option: --no-approve"), std::string::npos)
      << reply;
  const fs::path runs = root_ / "daemons" / "pi-job" / "headless-runs";
  EXPECT_TRUE(fs::is_empty(runs)) << runs;

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
