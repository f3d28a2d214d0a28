// The consent requests on the built daemon: a policy replaced through
// drav-ctl is in consent.json (0600) and in force after a restart.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/process/process_runner.h"
#include "tests/support/binary_paths.h"
#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

using testing_support::DaemonProcess;

// Runs the built daemon under the name "box" inside the scratch directory and talks to it only
// through the drav-ctl binary. Because the state lives under root_, a test can stop one daemon and
// start another over the same files.
class LaunchConsentDaemonTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    std::filesystem::create_directories(root_ / "home");
  }

  // The stem of the socket's file name is the value passed as --name in StartConsentDaemon; change
  // both together.
  std::string Socket() const { return (root_ / "daemons" / "box.sock").string(); }

  // Puts the socket path in front of the request and returns what drav-ctl printed. A reply with
  // "ok":false must still exit with 0 here, since the refused requests below go through the same
  // check. When the run itself fails, the empty string returned makes the caller's comparison fail
  // too.
  std::string ConsentCtl(std::vector<std::string> args) {
    args.insert(args.begin(), Socket());
    RunOptions options;
    options.timeout = std::chrono::seconds(60);
    auto result = ProcessRunner().Run(DRAV_CTL_BINARY, std::move(args), SystemClock(), options);
    EXPECT_TRUE(result && result->exit_code == 0) << (result ? result->stderr_text : result.error().message);
    return result ? result->stdout_text : std::string();
  }

  std::unique_ptr<DaemonProcess> StartConsentDaemon() {
    auto daemon = std::make_unique<DaemonProcess>(
        testing_support::DaemonProcessOptions{.args = {"--name", "box"},
                                              .env = testing_support::IsolatedDaemonEnvironment(root_),
                                              .new_session = true});
    // Callers may connect as soon as this returns, so the wait for the listening line belongs
    // here. A miss is recorded without ending the helper, and the process is still handed back to
    // be stopped.
    EXPECT_TRUE(daemon->WaitForLine("Local control socket listening at", std::chrono::seconds(60))) << daemon->Text();
    return daemon;
  }

  // Waiting for the exit matters as much as the signal: the tests read or overwrite consent.json
  // next, and start a second daemon over the same state.
  void StopConsentDaemon(DaemonProcess& daemon) {
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
  }
};

TEST_F(LaunchConsentDaemonTest, PolicyReplacedOverTheSocketIsStoredAndKept) {
  auto daemon = StartConsentDaemon();
  EXPECT_EQ(ConsentCtl({"ConsentRulesGet"}),
            "73 ConsentRules\n{\"default\":\"allow\",\"prompt_timeout_seconds\":45,\"rules\":[]}\n");
  // Differs from the accepted request below in the case of the name and in the final slash of the
  // URL. The "deny" it carries must not take effect.
  EXPECT_EQ(ConsentCtl({"ConsentRulesPutV2", R"({"expected_name":"BOX","expected_server_url":"http://127.0.0.1:9",)"
                                             R"("policy":{"default":"deny","rules":[]}})"}),
            "74 ConsentAck\n{\"ok\":false,\"error\":\"identity_mismatch\",\"rule_saved\":null}\n");
  // The time-out of 2 is accepted without complaint, but is read back as 5 after the restart.
  EXPECT_EQ(ConsentCtl({"ConsentRulesPutV2", R"({"expected_name":"box","expected_server_url":"http://127.0.0.1:9/",)"
                                             R"("policy":{"default":"deny","prompt_timeout_seconds":2,)"
                                             R"("rules":[{"action":"allow","vendor":"claude"}]}})"}),
            "74 ConsentAck\n{\"ok\":true,\"error\":null,\"rule_saved\":null}\n");
  EXPECT_EQ(ConsentCtl({"ConsentResolve", R"({"request_id":"agent-1","decision":"allow"})"}),
            "74 ConsentAck\n{\"ok\":false,\"error\":\"no pending consent request with that id\",\"rule_saved\":null}\n");
  StopConsentDaemon(*daemon);

  // Whatever the daemon's state directory is called, it holds one consent.json.
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_ / "daemons")) {
    if (entry.path().filename() == "consent.json") files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 1u);
  struct stat facts {};
  ASSERT_EQ(::stat(files[0].c_str(), &facts), 0);
  // The mask drops the file-type bits from st_mode, leaving the permission bits to compare.
  EXPECT_EQ(facts.st_mode & 0777, 0600u);

  daemon = StartConsentDaemon();
  // Fields the rule left out come back as explicit nulls, and the time-out sent as 2 comes back as
  // 5.
  EXPECT_EQ(ConsentCtl({"ConsentRulesGet"}),
            "73 ConsentRules\n{\"default\":\"deny\",\"prompt_timeout_seconds\":5,\"rules\":[{\"action\":\"allow\","
            "\"requester\":null,\"kind\":null,\"repo\":null,\"vendor\":\"claude\"}]}\n");
  StopConsentDaemon(*daemon);
}

// A steering switch the daemon cannot read is named at start-up, and
// steering stays off.
TEST_F(LaunchConsentDaemonTest, AnUnknownSteeringValueIsWarnedAbout) {
  auto daemon = StartConsentDaemon();
  // Storing a policy first makes the daemon create its own consent.json, so the test can find the
  // path without knowing the directory's name.
  ASSERT_EQ(ConsentCtl({"ConsentRulesPutV2", R"({"expected_name":"box","expected_server_url":"http://127.0.0.1:9/",)"
                                             R"("policy":{"default":"allow","rules":[]}})"}),
            "74 ConsentAck\n{\"ok\":true,\"error\":null,\"rule_saved\":null}\n");
  StopConsentDaemon(*daemon);
  std::optional<std::filesystem::path> file;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_ / "daemons")) {
    if (entry.path().filename() == "consent.json") file = entry.path();
  }
  ASSERT_TRUE(file);
  // The temporary stream truncates the file and closes it at the end of the statement, so the
  // whole text is written before the next daemon starts.
  std::ofstream(*file) << R"({"default":"allow","rules":[],"steering":"yes"})";

  daemon = StartConsentDaemon();
  // Searched without a further wait: the warning has to be out before the listening line that
  // StartConsentDaemon waited for.
  EXPECT_NE(daemon->Text().find("Consent policy at " + file->string() +
                                " sets steering to 'yes', which is neither 'on' nor 'off'; steering stays off"),
            std::string::npos)
      << daemon->Text();
  StopConsentDaemon(*daemon);
}

}  // namespace
}  // namespace drav
