// The built daemon keeping what it advertises about its vendors current:
// replacing the stand-in `codex` (tests/support/fake_codex.py) is noticed
// once and re-advertised to the loopback test server, and a Codex account
// added to the registry while the daemon runs probes the vendors again.
// The watcher's tick comes from its debug setting.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/build_paths.h"
#include "tests/support/daemon_process.h"
#include "tests/support/debug_ticks.h"
#include "tests/support/python_interpreter.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/test_hub_server.h"
#include "tests/support/harness_registry_fixture.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::DaemonProcess;
using testing_support::WaitUntil;

constexpr std::string_view kCodexReprobeLine =
    "Re-probing advertised vendor CLIs: codex CLI binary or catalog files changed on disk";

class VendorCliWatchDaemonTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    if (std::string reason = testing_support::DebugTicksUnavailable(); !reason.empty()) GTEST_SKIP() << reason;
    fs::create_directories(Records());
    fs::create_directories(root_ / "home");
    WriteCodex("");
    ASSERT_TRUE(server_.Start());
  }

  fs::path Records() const { return root_ / "records"; }

  // The stand-in `codex`, `extra` making it another file; replaced whole,
  // as an installer does.
  void WriteCodex(const std::string& extra) const {
    fs::create_directories(root_ / "bin");
    const fs::path next = root_ / "bin" / ".codex.next";
    std::ofstream(next) << "#!/bin/sh\n"
                        << extra << "FAKE_CODEX_DIR='" << Records().string() << "' exec '"
                        << testing_support::PythonInterpreter() << "' '" << DRAV_SOURCE_DIR
                        << "/tests/support/fake_codex.py' \"$@\"\n";
    fs::permissions(next, fs::perms::owner_all);
    fs::rename(next, root_ / "bin" / "codex");
  }

  std::unique_ptr<DaemonProcess> Start(std::optional<std::string> shell = std::nullopt) const {
    const char* path = std::getenv("PATH");
    auto daemon = std::make_unique<DaemonProcess>(testing_support::DaemonProcessOptions{
        .args = {"--name", "watch"},
        .env = testing_support::IsolatedDaemonEnvironment(
            root_, {{"DRAV_URL", server_.base_url()},
                    {"SHELL", shell.value_or("/bin/bash")},
                    {"DRAV_DEBUG_AGENT_DISCOVERY_TICK_MS", "300"},
                    {"CODEX_HOME", std::nullopt},
                    {"CLAUDE_CONFIG_DIR", std::nullopt},
                    {"DRAV_CLAUDE_PATH", (root_ / "bin" / "no-claude").string()},
                    {"PATH", (root_ / "bin").string() + ":" + (path ? path : "")},
                    {"DRAV_DEBUG_VENDOR_WATCH_TICK_MS", "200"},
                    {"DRAV_DEBUG_ACCOUNTS_SEND_INTERVAL_MS", "500"}}),
        .new_session = true});
    EXPECT_TRUE(daemon->WaitForLine("Connected and registered as 'watch'", testing_support::kDaemonConnectLimit))
        << daemon->Text();
    return daemon;
  }

  // The registrations and capability updates the server got.
  static size_t Advertisements(const test_server::ServerRecords& records, std::string_view holding) {
    size_t count = 0;
    for (const auto& m : records.messages) {
      if (m.message.target != "DaemonConnect" && m.message.target != "DaemonUpdateCapabilities") continue;
      if (m.record.find(holding) != std::string::npos) ++count;
    }
    return count;
  }

  static size_t CountLines(const DaemonProcess& daemon, std::string_view fragment) {
    const std::vector<std::string> lines = daemon.Lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(fragment) != std::string::npos; });
  }

  test_server::TestHubServer server_;
};

// Another `codex` of a new version in place of the first is reported once,
// its version reaches the server, and later checks are quiet.
TEST_F(VendorCliWatchDaemonTest, AReplacedCodexIsProbedAgainOnceAndReadvertised) {
  auto daemon = Start();
  ASSERT_EQ(Advertisements(server_.Records(), "0.147.0"), 0u);
  std::ofstream(Records() / "version") << "codex-cli 0.147.0\n";
  WriteCodex("# the upgraded program\n");
  ASSERT_TRUE(daemon->WaitForLine(kCodexReprobeLine, testing_support::kDaemonEventLimit)) << daemon->Text();
  ASSERT_TRUE(server_.WaitFor([&](const test_server::ServerRecords& r) { return Advertisements(r, "0.147.0") > 0; },
                              testing_support::kDaemonEventLimit))
      << daemon->Text();
  // Many more checks pass without a second report.
  EXPECT_FALSE(WaitUntil([&] { return CountLines(*daemon, kCodexReprobeLine) > 1; }, 3s)) << daemon->Text();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
}

// A Codex account registered by another process while the daemon runs has
// its own catalog probed, in its own CODEX_HOME, and advertised under its
// id; it is watched from then on: a change of its models cache is noticed
// under its own key. (The registry is polled, so the cache is rewritten
// until the watcher has taken the account in.)
TEST_F(VendorCliWatchDaemonTest, ACodexAccountAddedToTheRegistryIsWatchedFromThenOn) {
  auto daemon = Start();
  constexpr std::string_view kWorkCatalog = "\"vendor_models_by_account\":{\"work\":";
  ASSERT_EQ(Advertisements(server_.Records(), kWorkCatalog), 0u);
  const fs::path work = root_ / "codex-work";
  fs::create_directories(work);
  fs::create_directories(root_ / "accounts");
  std::ofstream(root_ / "accounts" / "accounts.json")
      << R"({"version":1,"revision":1,"accounts":[{"id":"work","vendor":"Codex","directory":")" << work.string()
      << R"(","label":"work","added_at":"2026-01-02T03:04:05+00:00"}]})";
  ASSERT_TRUE(daemon->WaitForLine("Re-advertising unattended vendor capabilities (accounts changed)",
                                  testing_support::kDaemonEventLimit))
      << daemon->Text();
  ASSERT_TRUE(server_.WaitFor([&](const test_server::ServerRecords& r) { return Advertisements(r, kWorkCatalog) > 0; },
                              testing_support::kDaemonEventLimit))
      << daemon->Text();
  std::string by_account;
  for (const auto& m : server_.Records().messages) {
    if (const size_t at = m.record.find(kWorkCatalog); at != std::string::npos) {
      by_account = m.record.substr(at);
    }
  }
  EXPECT_NE(by_account.find("gpt-fake"), std::string::npos) << by_account;
  std::ifstream probes(Records() / "probe.env");
  const std::string probe_homes((std::istreambuf_iterator<char>(probes)), std::istreambuf_iterator<char>());
  EXPECT_NE(probe_homes.find("\"CODEX_HOME\": \"" + work.string() + "\""), std::string::npos) << probe_homes;
  constexpr std::string_view kAccountLine =
      "Re-probing advertised vendor CLIs: codex account work CLI binary or catalog files changed on disk";
  bool noticed = false;
  for (int round = 0; round < 30 && !noticed; ++round) {
    std::ofstream(work / "models_cache.json") << R"({"models":[)" << round << "]}";
    noticed = daemon->WaitForLine(kAccountLine, 2s);
  }
  EXPECT_TRUE(noticed) << daemon->Text();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
}

// The supported vendors of the last registration or capability update.
std::string LastSupportedVendors(const test_server::ServerRecords& records) {
  std::string last;
  for (const auto& m : records.messages) {
    if (m.message.target != "DaemonConnect" && m.message.target != "DaemonUpdateCapabilities") continue;
    const size_t at = m.record.find("\"supported_vendors\":[");
    if (at != std::string::npos) last = m.record.substr(at, m.record.find(']', at) - at + 1);
  }
  return last;
}

// The login shell's PATH is read again every discovery tick: once it names
// a folder holding Kiro's program, Kiro is advertised. Its relative and
// repeated entries are dropped.
TEST_F(VendorCliWatchDaemonTest, AVendorOnTheLoginShellsNewPathIsAdvertisedAfterADiscoveryTick) {
  const fs::path opt = root_ / "opt" / "x" / "bin";
  testing_support::WriteVendorFile(opt / "kiro-cli", "#!/bin/sh\necho 'kiro-cli 1.20.0'\n", true);
  const fs::path login_path = root_ / "login-path";
  std::ofstream(login_path) << "/usr/bin:/bin";
  const fs::path shell_path = root_ / "shell" / "login-sh";
  testing_support::WriteVendorFile(
      shell_path, "#!/bin/sh\nprintf '<<DRAV-PATH>>%s<<DRAV-PATH>>' \"$(cat '" + login_path.string() + "')\"\n", true);
  auto daemon = Start(shell_path.string());
  ASSERT_EQ(LastSupportedVendors(server_.Records()).find("\"kiro\""), std::string::npos)
      << LastSupportedVendors(server_.Records());
  std::ofstream(login_path, std::ios::trunc) << "rel:" << opt.string() << ":/usr/bin:/usr/bin:" << root_.string()
                                             << "/bin";
  std::string supported;
  EXPECT_TRUE(server_.WaitFor(
      [&](const test_server::ServerRecords& r) {
        return (supported = LastSupportedVendors(r)).find("\"kiro\"") != std::string::npos;
      },
      testing_support::kDaemonEventLimit))
      << supported << daemon->Text();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
}

}  // namespace
}  // namespace drav
