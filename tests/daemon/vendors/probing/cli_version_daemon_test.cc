// The built daemon asking its vendors' programs for their versions, against
// the loopback test server. Each stand-in is a script of the test's own,
// named by the variable the daemon reads for the vendor's program: one that
// fails, lacks a library, hangs past the probe's limit or answers only
// later is advertised without a version, never with what it printed, and is
// asked again at the next capability refresh.

#include <signal.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/advertised_capabilities.h"
#include "tests/support/daemon_ctl.h"
#include "tests/support/daemon_process.h"
#include "tests/support/harness_registry_fixture.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using test_server::ServerRecords;
using testing_support::DaemonProcess;

// The unattended record the last advertisement that listed `vendor` gave it.
std::optional<boost::json::object> LastRecord(const ServerRecords& records, std::string_view vendor) {
  std::optional<boost::json::object> last;
  for (const boost::json::object& sent : testing_support::Advertisements(records)) {
    const boost::json::value* listed = sent.if_contains("unattended_vendor_capabilities");
    if (listed == nullptr || !listed->is_array()) continue;
    for (const boost::json::value& capability : listed->as_array()) {
      const boost::json::value* name = capability.as_object().if_contains("vendor");
      if (name && name->is_string() && name->as_string() == vendor) last = capability.as_object();
    }
  }
  return last;
}

// The version a record carries; none when it carries none.
std::optional<std::string> VersionOf(const boost::json::object& record) {
  const boost::json::value* version = record.if_contains("cli_version");
  if (version == nullptr || !version->is_string()) return std::nullopt;
  return std::string(version->as_string());
}

// Every registration and capabilities update, as sent.
std::string AllAdvertised(const ServerRecords& records) {
  std::string text;
  for (const boost::json::object& sent : testing_support::Advertisements(records)) {
    text += boost::json::serialize(sent) + "\n";
  }
  return text;
}

class CliVersionDaemonTest : public testing_support::ScratchDirTest {
 protected:
  // `claude` and `codex` stand-ins in `root`/bin whose `--version` runs
  // `answer` (shell text); any other start exits at once.
  static void WriteStandIns(const fs::path& root, const std::string& answer) {
    for (const char* program : {"claude", "codex"}) {
      testing_support::WriteVendorFile(
          root / "bin" / program, "#!/bin/sh\nif [ \"$1\" = --version ]; then\n" + answer + "\nfi\nexit 0\n", true);
    }
  }

  static std::unique_ptr<DaemonProcess> Start(const fs::path& root, const test_server::TestHubServer& server,
                                              const std::string& name) {
    fs::create_directories(root / "home");
    auto daemon = std::make_unique<DaemonProcess>(testing_support::DaemonProcessOptions{
        .args = {"--name", name},
        .env =
            testing_support::IsolatedDaemonEnvironment(root, {{"DRAV_URL", server.base_url()},
                                                              {"PATH", "/usr/bin:/bin"},
                                                              {"DRAV_CLAUDE_PATH", (root / "bin" / "claude").string()},
                                                              {"DRAV_CODEX_PATH", (root / "bin" / "codex").string()},
                                                              // A program that hangs is given up on quickly.
                                                              {"DRAV_DEBUG_STARTUP_VERSION_ATTEMPT_MS", "300"},
                                                              {"CODEX_HOME", std::nullopt},
                                                              {"CLAUDE_CONFIG_DIR", std::nullopt}}),
        .new_session = true});
    EXPECT_TRUE(daemon->WaitForLine("Connected and registered as '" + name + "'", testing_support::kDaemonConnectLimit))
        << daemon->Text();
    return daemon;
  }

  // Once the start-up's probes are done: the records of both vendors.
  static bool BothAdvertised(const ServerRecords& records) {
    return LastRecord(records, "claude") && LastRecord(records, "codex");
  }
};

// What a program prints when it cannot run is no version: neither the
// registration nor any update carries it, and the daemon warns with what it
// printed.
TEST_F(CliVersionDaemonTest, AProgramThatFailsOrHangsIsAdvertisedWithoutAVersion) {
  struct Case {
    const char* label;
    std::string answer;
    // What the program printed, which must reach no advertisement.
    std::string printed;
  };
  const Case cases[] = {
      {"crash", "echo \"$0:1: TypeError: cannot read properties of undefined\" >&2; exit 1", "/bin/"},
      {"node-module", "echo 'node:internal/modules/cjs/loader:1228' >&2; echo '  throw err;' >&2; exit 127",
       "loader:1228"},
      {"library",
       "echo \"$0: error while loading shared libraries: libssl.so.3: cannot open shared object file: No such "
       "file or directory\" >&2; exit 127",
       "libssl.so.3"},
      {"hang", "echo \"$0: waiting for /run/user/1000/update.lock\"; exec sleep 600", "update.lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path root = root_ / c.label;
    WriteStandIns(root, c.answer);
    test_server::TestHubServer server;
    ASSERT_TRUE(server.Start());
    auto daemon = Start(root, server, std::string("versions-") + c.label);
    ASSERT_TRUE(daemon->WaitForLine("vendors probed", testing_support::kDaemonEventLimit)) << daemon->Text();
    ASSERT_TRUE(server.WaitFor(BothAdvertised, testing_support::kDaemonEventLimit)) << daemon->Text();

    const ServerRecords records = server.Records();
    for (const char* vendor : {"claude", "codex"}) {
      const std::optional<boost::json::object> record = LastRecord(records, vendor);
      ASSERT_TRUE(record) << vendor;
      EXPECT_EQ(VersionOf(*record), std::nullopt) << vendor << ": " << boost::json::serialize(*record);
      // Warned before the record was made.
      EXPECT_NE(daemon->Text().find("'" + (root / "bin" / vendor).string() + " --version' gave no version"),
                std::string::npos)
          << daemon->Text();
    }
    const std::string advertised = AllAdvertised(records);
    EXPECT_EQ(advertised.find(c.printed), std::string::npos) << advertised;
    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
  }
}

// A program that failed at start-up and answers later is asked again at the
// next capability refresh (here the one a settings change asks for), and
// its version is advertised then.
TEST_F(CliVersionDaemonTest, AProgramThatAnswersLaterIsAskedAgainAtTheNextRefresh) {
  const fs::path answers = root_ / "answers";
  WriteStandIns(root_, "if [ -e '" + answers.string() +
                           "' ]; then\n"
                           "  case \"$0\" in *claude) echo '2.1.0 (Claude Code)';; *) echo 'codex-cli 0.147.0';; esac\n"
                           "  exit 0\n"
                           "fi\n"
                           "echo \"$0: error while loading shared libraries: libssl.so.3\" >&2; exit 127");
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  auto daemon = Start(root_, server, "late");
  ASSERT_TRUE(daemon->WaitForLine("vendors probed", testing_support::kDaemonEventLimit)) << daemon->Text();
  ASSERT_TRUE(server.WaitFor(BothAdvertised, testing_support::kDaemonEventLimit)) << daemon->Text();
  EXPECT_EQ(VersionOf(*LastRecord(server.Records(), "claude")), std::nullopt) << AllAdvertised(server.Records());
  EXPECT_EQ(VersionOf(*LastRecord(server.Records(), "codex")), std::nullopt) << AllAdvertised(server.Records());

  std::ofstream(answers).put('\n');
  const testing_support::ChildResult changed =
      testing_support::RunCtl((root_ / "daemons" / "late.sock").string(), {"max-agents", "3"});
  ASSERT_EQ(changed.exit_code, 0) << changed.stdout_text << changed.stderr_text;
  const auto answered = [](const ServerRecords& records) {
    const std::optional<boost::json::object> claude = LastRecord(records, "claude");
    const std::optional<boost::json::object> codex = LastRecord(records, "codex");
    return claude && codex && VersionOf(*claude) == "2.1.0" && VersionOf(*codex) == "0.147.0";
  };
  EXPECT_TRUE(server.WaitFor(answered, testing_support::kDaemonEventLimit))
      << AllAdvertised(server.Records()) << daemon->Text();
  EXPECT_EQ(AllAdvertised(server.Records()).find("libssl"), std::string::npos) << AllAdvertised(server.Records());
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
}

}  // namespace
}  // namespace drav
