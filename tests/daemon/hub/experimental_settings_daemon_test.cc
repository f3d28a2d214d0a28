// The running daemon advertises its capabilities again when
// experimental.json changes.

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string_view>

#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using testing_support::DaemonProcess;
using testing_support::IsolatedDaemonEnvironment;

class ExperimentalSettingsDaemonTest : public testing_support::ScratchDirTest {};

TEST_F(ExperimentalSettingsDaemonTest, AnEditOfTheSettingsIsAdvertised) {
  std::filesystem::create_directories(root_ / "home");
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  DaemonProcess daemon({.args = {"--name", "exp"},
                        .env = IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server.base_url()}}),
                        .new_session = true});
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'exp'")) << daemon.Text();
  ASSERT_TRUE(daemon.WaitForLine("startup phase: services started")) << daemon.Text();
  EXPECT_EQ(test_server::CountMessages(server.Records(), signalr::MessageType::kInvocation, "DaemonUpdateCapabilities"),
            0u);
  // A start that changed nothing is no change of the settings: the start-up
  // sends what its probes found, and nothing else is re-advertised.
  ASSERT_TRUE(daemon.WaitForLine("startup phase: vendors probed")) << daemon.Text();
  constexpr std::string_view kChanged = "(experimental settings changed)";
  EXPECT_EQ(daemon.Text().find(kChanged), std::string::npos) << daemon.Text();
  const size_t updates_at_start =
      test_server::CountMessages(server.Records(), signalr::MessageType::kInvocation, "DaemonUpdateCapabilities");
  // An edit that changes the Codex transport: there is something new to tell.
  std::ofstream(root_ / "config" / "experimental.json") << R"({"default":{"codex-app-server":true}})";
  EXPECT_TRUE(server.WaitFor(
      [&](const test_server::ServerRecords& r) {
        return test_server::CountMessages(r, signalr::MessageType::kInvocation, "DaemonUpdateCapabilities") >
               updates_at_start;
      },
      std::chrono::seconds(20)))
      << daemon.Text();
  EXPECT_TRUE(daemon.WaitForLine(kChanged)) << daemon.Text();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
