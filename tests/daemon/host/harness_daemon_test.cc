// The built daemon reading the vendors' own files in a scratch home, against
// the loopback test server: its status report carries what it detects of
// each vendor and whether our plug-in and hooks are wired, VS Code's Copilot
// shim is not taken for the Copilot CLI, and a launch of Claude Code with no
// `claude` on PATH starts the newest verified copy the desktop app carries.
// The vendor programs are small scripts.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "tests/support/daemon_process.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/harness_registry_fixture.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_server::ServerRecords;
using testing_support::DaemonProcess;
using testing_support::IsolatedDaemonEnvironment;

// Start-up probes the vendor programs it finds before it connects.
constexpr auto kInventoryConnectLimit = 90s;
constexpr auto kInventoryEventLimit = 60s;

using testing_support::WriteVendorFile;

std::optional<boost::json::object> InventoryReportWithNonce(const ServerRecords& records, std::string_view nonce) {
  for (const auto& m : records.messages) {
    if (m.message.target != "DaemonStatusReport") continue;
    boost::json::object report = boost::json::parse(m.message.arguments.at(0)).as_object();
    if (const auto* echo = report.if_contains("echo_nonce"); echo && echo->is_string() && echo->as_string() == nonce) {
      return report;
    }
  }
  return std::nullopt;
}

// A PATH of the system's own directories, which hold no vendor program.
std::string VendorFreeSystemPath() { return "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"; }

class HarnessDaemonTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    home_ = root_ / "home";
    fs::create_directories(home_);
    ASSERT_TRUE(server_.Start());
  }

  DaemonProcess Start(const std::string& name, const std::string& path = VendorFreeSystemPath()) {
    return DaemonProcess({.args = {"--name", name},
                          .env = IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server_.base_url()},
                                                                   {"PATH", path},
                                                                   {"CLAUDE_CONFIG_DIR", std::nullopt},
                                                                   {"CODEX_HOME", std::nullopt},
                                                                   {"GEMINI_CLI_HOME", std::nullopt},
                                                                   {"GROK_HOME", std::nullopt},
                                                                   {"COPILOT_HOME", std::nullopt},
                                                                   {"VIBE_HOME", std::nullopt},
                                                                   {"KIRO_HOME", std::nullopt},
                                                                   {"XDG_CONFIG_HOME", std::nullopt},
                                                                   {"XDG_DATA_HOME", std::nullopt}}),
                          .new_session = true});
  }

  // The "harness_inventory" of a status report the server asked for.
  boost::json::object Inventory(DaemonProcess& daemon, const std::string& nonce) {
    server_.InvokeClient("RequestStatusReport2", {boost::json::serialize(boost::json::object{{"nonce", nonce}})});
    std::optional<boost::json::object> report;
    EXPECT_TRUE(server_.WaitFor(
        [&](const ServerRecords& r) { return (report = InventoryReportWithNonce(r, nonce)).has_value(); }, kInventoryEventLimit))
        << daemon.Text();
    if (!report || !report->contains("harness_inventory") || !report->at("harness_inventory").is_object()) {
      ADD_FAILURE() << (report ? boost::json::serialize(*report) : "no report");
      return {};
    }
    return report->at("harness_inventory").as_object();
  }

  static boost::json::value Vendor(const boost::json::object& inventory, std::string_view vendor) {
    const boost::json::value* vendors = inventory.if_contains("vendors");
    if (vendors == nullptr || !vendors->is_object() || !vendors->as_object().contains(vendor)) return nullptr;
    return vendors->as_object().at(vendor);
  }

  fs::path home_;
  test_server::TestHubServer server_;
};

TEST_F(HarnessDaemonTest, StatusReportCarriesWhatIsDetectedAndWired) {
  WriteVendorFile(home_ / ".claude/history.jsonl", "");
  WriteVendorFile(home_ / ".claude/settings.json", R"({"enabledPlugins":{"drav@drav":true}})");
  fs::create_directories(home_ / ".codex/sessions");
  WriteVendorFile(home_ / ".codex/hooks.json",
        R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"/usr/local/bin/drav hook --codex"}]}]}})");
  {
    DaemonProcess daemon = Start("inventory");
    ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'inventory'", kInventoryConnectLimit)) << daemon.Text();
    const boost::json::object inventory = Inventory(daemon, "wired");
    const boost::json::value both = boost::json::parse(R"({"detected":true,"wired":true})");
    EXPECT_EQ(Vendor(inventory, "claude"), both) << boost::json::serialize(inventory);
    EXPECT_EQ(Vendor(inventory, "codex"), both) << boost::json::serialize(inventory);
    EXPECT_EQ(Vendor(inventory, "grok"), boost::json::parse(R"({"detected":false,"wired":false})"));
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(kInventoryEventLimit), 0) << daemon.Text();
  }
  // Only the current plug-in key wires Claude Code.
  WriteVendorFile(home_ / ".claude/settings.json", R"({"enabledPlugins":{"drav@tolvane":true}})");
  {
    DaemonProcess daemon = Start("inventory-old-key");
    ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'inventory-old-key'", kInventoryConnectLimit))
        << daemon.Text();
    const boost::json::object inventory = Inventory(daemon, "old-key");
    EXPECT_EQ(Vendor(inventory, "claude"), boost::json::parse(R"({"detected":true,"wired":false})"))
        << boost::json::serialize(inventory);
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(kInventoryEventLimit), 0) << daemon.Text();
  }
}

// The hook-recorded vendors, each read from the file of its own: our entry
// under any event counts, a command that only looks like ours does not, and
// an install marker never makes Muse wired.
TEST_F(HarnessDaemonTest, HookRecordedVendorsAreDetectedAndWiredFromTheirOwnFiles) {
  WriteVendorFile(home_ / ".grok/hooks/drav.json", R"({"hooks":{"Any":{"x":["drav hook --grok"]}}})");
  WriteVendorFile(home_ / ".copilot/hooks/drav.json",
                  R"({"hooks":{"sessionStart":[{"type":"command","bash":"./drav hook --copilot"}]}})");
  WriteVendorFile(home_ / ".config/muse/settings.json", R"({"theme":"dark"})");
  WriteVendorFile(home_ / ".config/muse/.drav-hooks-version", "3");
  fs::create_directories(home_ / ".cursor");
  {
    DaemonProcess daemon = Start("hooked");
    ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'hooked'", kInventoryConnectLimit)) << daemon.Text();
    const boost::json::object inventory = Inventory(daemon, "hooked");
    EXPECT_EQ(Vendor(inventory, "grok"), boost::json::parse(R"({"detected":false,"wired":true})"))
        << boost::json::serialize(inventory);
    EXPECT_EQ(Vendor(inventory, "copilot"), boost::json::parse(R"({"detected":false,"wired":false})"))
        << boost::json::serialize(inventory);
    EXPECT_EQ(Vendor(inventory, "muse"), boost::json::parse(R"({"detected":true,"wired":false})"))
        << boost::json::serialize(inventory);
    EXPECT_EQ(Vendor(inventory, "cursor"), boost::json::parse(R"({"detected":true,"wired":false})"))
        << boost::json::serialize(inventory);
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(kInventoryEventLimit), 0) << daemon.Text();
  }
  // A quoted absolute path to our program is ours.
  WriteVendorFile(home_ / ".copilot/hooks/drav.json",
                  R"({"hooks":{"sessionStart":[{"type":"command","bash":"'/opt/tools/drav' hook --copilot"}]}})");
  DaemonProcess daemon = Start("hooked-again");
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'hooked-again'", kInventoryConnectLimit))
      << daemon.Text();
  EXPECT_EQ(Vendor(Inventory(daemon, "hooked-again"), "copilot"), boost::json::parse(R"({"detected":false,"wired":true})"));
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(kInventoryEventLimit), 0) << daemon.Text();
}

// The supported vendors of the first DaemonConnect.
std::optional<boost::json::array> SupportedVendors(const ServerRecords& records) {
  for (const auto& m : records.messages) {
    if (m.message.target != "DaemonConnect") continue;
    const boost::json::object connect = boost::json::parse(m.message.arguments.at(0)).as_object();
    const boost::json::value* listed = connect.if_contains("supported_vendors");
    return listed != nullptr && listed->is_array() ? listed->as_array() : boost::json::array{};
  }
  return std::nullopt;
}

// A `copilot` on the search path that is a link into VS Code's
// "copilot-shim" folder shows that Copilot is there, but it is no Copilot
// CLI the daemon could host.
TEST_F(HarnessDaemonTest, VsCodesCopilotShimIsDetectedButNeverHosted) {
  const fs::path shim = root_ / "vscode/data/User/globalStorage/github.copilot-chat/copilot-shim/copilot";
  WriteVendorFile(shim, "#!/bin/sh\necho 'VS Code shim'\n", true);
  fs::create_directories(root_ / "bin");
  fs::create_symlink(shim, root_ / "bin/copilot");
  const std::string path = (root_ / "bin").string() + ":" + VendorFreeSystemPath();
  // A login shell keeps the folder on its PATH too.
  WriteVendorFile(home_ / ".profile", "export PATH='" + (root_ / "bin").string() + "':\"$PATH\"\n");
  DaemonProcess daemon = Start("shimmed", path);
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'shimmed'", kInventoryConnectLimit)) << daemon.Text();
  EXPECT_EQ(Vendor(Inventory(daemon, "shimmed"), "copilot"), boost::json::parse(R"({"detected":true,"wired":false})"));
  std::optional<boost::json::array> supported;
  ASSERT_TRUE(server_.WaitFor([&](const ServerRecords& r) { return (supported = SupportedVendors(r)).has_value(); },
                              kInventoryEventLimit));
  EXPECT_EQ(std::find(supported->begin(), supported->end(), boost::json::value("copilot")), supported->end())
      << boost::json::serialize(*supported);
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(kInventoryEventLimit), 0) << daemon.Text();
}

TEST_F(HarnessDaemonTest, ClaudeLaunchFallsBackToTheNewestDesktopCopy) {
  testing_support::GitSandbox sandbox;
  const fs::path repo = sandbox.InitRepo("repo");
  // Each copy logs its arguments under its own version (it is started through
  // a descriptor, so its own path is not in $0), answers --version at
  // once, and otherwise runs until its input ends or says "/exit".
  for (const std::string version : {"2.0.9", "2.0.10"}) {
    const fs::path build = home_ / "Applications/Claude/claude-code" / version / "build-1";
    WriteVendorFile(build / ".verified", "");
    const fs::path log = root_ / ("started-" + version);
    WriteVendorFile(build / "claude.app/Contents/MacOS/claude",
          "#!/bin/sh\n"
          "if [ \"$1\" = --version ]; then echo '" + version + " (Claude Code)'; exit 0; fi\n"
          "printf '%s\\n' \"$@\" > '" + log.string() + ".tmp' && mv '" + log.string() + ".tmp' '" +
              log.string() + "'\n"
          "while IFS= read -r line; do case \"$line\" in */exit*) exit 0;; esac; done\n",
          true);
  }
  const std::function<std::string()> epoch = test_server::LaunchAfterRegistration(
      server_, {.agent_id = "agent-desktop",
                .seq = 1,
                .command_id = "cmd-1",
                .prompt = "hello",
                .vendor = "claude",
                .repo = repo.string()});
  DaemonProcess daemon = Start("desktop");
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'desktop'", kInventoryConnectLimit)) << daemon.Text();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return fs::exists(root_ / "started-2.0.10"); }, kInventoryEventLimit))
      << daemon.Text();
  // The interactive launch, not the version probe, wrote it.
  std::ifstream started(root_ / "started-2.0.10");
  std::string first_argument;
  std::getline(started, first_argument);
  EXPECT_NE(first_argument, "--version");
  EXPECT_FALSE(fs::exists(root_ / "started-2.0.9"));
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(kInventoryEventLimit), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
