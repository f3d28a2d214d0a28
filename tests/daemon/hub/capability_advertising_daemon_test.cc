// The built daemon advertises its capabilities again after a settings change
// over its control socket (`drav-ctl max-agents`), and logs what it
// advertises.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/daemon_ctl.h"
#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::DaemonProcess;
using testing_support::IsolatedDaemonEnvironment;

class CapabilityAdvertisingDaemonTest : public testing_support::ScratchDirTest {
 protected:
  // A daemon that finds no vendor program: its PATH holds only an empty
  // folder and the system's, and no vendor's own variable is set.
  std::unique_ptr<DaemonProcess> Start(test_server::TestHubServer& server, const std::string& name) {
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "bin");
    const std::map<std::string, std::optional<std::string>> extra = {
        {"DRAV_URL", server.base_url()},
        {"PATH", (root_ / "bin").string() + ":/usr/bin:/bin"},
        {"CURSOR_CONFIG_DIR", std::nullopt},
        {"XDG_CONFIG_HOME", std::nullopt}};
    auto daemon = std::make_unique<DaemonProcess>(testing_support::DaemonProcessOptions{
        .args = {"--name", name}, .env = IsolatedDaemonEnvironment(root_, extra), .new_session = true});
    socket_ = (root_ / "daemons" / (name + ".sock")).string();
    return daemon;
  }

  testing_support::ChildResult MaxAgents(int count) {
    return testing_support::RunCtl(socket_, {"max-agents", std::to_string(count)});
  }

  std::string socket_;
};

// With no vendor program installed there are no versions to list: the line
// says so instead of ending on its colon.
TEST_F(CapabilityAdvertisingDaemonTest, ASettingsChangeWithNoVendorProgramLogsNone) {
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  std::unique_ptr<DaemonProcess> daemon = Start(server, "no-vendors");
  ASSERT_TRUE(daemon->WaitForLine("Connected and registered as 'no-vendors'", testing_support::kDaemonConnectLimit))
      << daemon->Text();
  ASSERT_TRUE(daemon->WaitForLine("startup phase: vendors probed", testing_support::kDaemonEventLimit))
      << daemon->Text();
  const testing_support::ChildResult set = MaxAgents(5);
  ASSERT_EQ(set.exit_code, 0) << set.stdout_text << set.stderr_text;
  EXPECT_TRUE(daemon->WaitForLine("Re-advertising unattended vendor capabilities (settings): none",
                                  testing_support::kDaemonEventLimit))
      << daemon->Text();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(60s), 0) << daemon->Text();
}

}  // namespace
}  // namespace drav
