// The built daemon while a vendor program it asks for its version is held
// by the test: a stand-in (a script of the test's own, named by the
// variable the daemon reads for the vendor's program) that waits until the
// test releases it, or until it is killed. The daemon's loop answers its
// control socket all the while, and its stop ends every such probe and
// starts none after its exit line.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/control/local_frame.h"
#include "tests/support/blocking_control_client.h"
#include "tests/support/daemon_process.h"
#include "tests/support/exit_report_hold.h"
#include "tests/support/harness_registry_fixture.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::DaemonProcess;

class HeldVersionProbesDaemonTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(root_ / "home");
    ASSERT_TRUE(server_.Start());
  }

  std::string Started() const { return (root_ / "started").string(); }

  // The pids the stand-ins wrote to `Started()` on lines beginning with
  // `tag`, in order.
  std::vector<pid_t> Pids(std::string_view tag) const {
    std::vector<pid_t> pids;
    std::istringstream lines(testing_support::ReadText(Started()));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(tag)) pids.push_back(std::stoi(line.substr(tag.size() + 1)));
    }
    return pids;
  }

  static bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

  std::unique_ptr<DaemonProcess> StartWithAHeldRefreshProbe() const;

  std::unique_ptr<DaemonProcess> Start(const std::string& name,
                                       const std::map<std::string, std::optional<std::string>>& extra) const {
    std::map<std::string, std::optional<std::string>> env = {{"DRAV_URL", server_.base_url()},
                                                             {"PATH", "/usr/bin:/bin"}};
    for (const auto& [k, v] : extra) env[k] = v;
    return std::make_unique<DaemonProcess>(testing_support::DaemonProcessOptions{
        .args = {"--name", name}, .env = testing_support::IsolatedDaemonEnvironment(root_, env), .new_session = true});
  }

  test_server::TestHubServer server_;
};

// Pi, allowed to review (its floor recorded, its build above it), answers
// its first two version probes (the classification's and its advertised
// version's) and holds every later one, which the daemon makes while it
// writes Pi's unattended record. A hello is answered while they are held.
TEST_F(HeldVersionProbesDaemonTest, TheControlSocketAnswersWhileAGateAsksAHeldProgramForItsVersion) {
  const std::string release = (root_ / "release").string();
  testing_support::WriteVendorFile(root_ / "bin" / "pi",
                                   "#!/bin/sh\n"
                                   "[ \"$1\" = --version ] || exit 0\n"
                                   "echo \"pi $$\" >> '" +
                                       Started() +
                                       "'\n"
                                       "if [ \"$(wc -l < '" +
                                       Started() +
                                       "')\" -gt 2 ]; then\n"
                                       "  while [ ! -e '" +
                                       release +
                                       "' ]; do sleep 0.05; done\n"
                                       "fi\n"
                                       "echo '0.90.0'\n",
                                   true);
  const fs::path state = root_ / "daemons" / "held-pi";
  fs::create_directories(state);
  fs::permissions(root_ / "daemons", fs::perms::owner_all);
  fs::permissions(state, fs::perms::owner_all);
  std::ofstream(state / "pi-reviewer-affirmed-version") << "0.90.0";
  fs::permissions(state / "pi-reviewer-affirmed-version", fs::perms::owner_read | fs::perms::owner_write);

  auto daemon = Start("held-pi", {{"DRAV_PI_PATH", (root_ / "bin" / "pi").string()},
                                  // Only the release ends a held probe.
                                  {"DRAV_DEBUG_LAUNCH_VERSION_PROBE_MS", "60000"}});
  std::optional<pid_t> held;
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        const std::vector<pid_t> pids = Pids("pi");
        if (pids.size() > 2 && Alive(pids[2])) held = pids[2];
        return held.has_value();
      },
      testing_support::kDaemonEventLimit))
      << testing_support::ReadText(Started()) << daemon->Text();

  testing_support::BlockingControlClient client((root_ / "daemons" / "held-pi.sock").string());
  ASSERT_TRUE(client.Send(FrameType::kHello, R"({"client_name":"test","accepts_starting":true})"));
  const std::optional<LocalFrame> hello = client.Read();
  ASSERT_TRUE(hello) << daemon->Text();
  EXPECT_EQ(hello->type, FrameType::kHelloReply) << hello->text;
  // Answered while the probe is still held: neither released nor killed.
  EXPECT_TRUE(Alive(*held)) << "the hello was answered only once the held probe had ended\n"
                            << testing_support::ReadText(Started()) << daemon->Text();

  std::ofstream(release).put('\n');
  EXPECT_TRUE(daemon->WaitForLine("Unattended vendor 'pi'", testing_support::kDaemonEventLimit)) << daemon->Text();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
}

// Antigravity's floor, seeded whatever its gate says, asked of an `agy`
// that hangs until killed once the test made the "hang" file, at a refresh
// (a daemon started before it, whose start-up probes are answered); Pi's
// failing probe keeps the classification pending and so the refreshes
// coming. Answers the daemon once the held probe started, its pid in
// `Pids("agy")`.
std::unique_ptr<DaemonProcess> HeldVersionProbesDaemonTest::StartWithAHeldRefreshProbe() const {
  const std::string hang = (root_ / "hang").string();
  testing_support::WriteVendorFile(root_ / "bin" / "agy",
                                   "#!/bin/sh\n"
                                   "[ \"$1\" = --version ] || exit 0\n"
                                   "[ -e '" +
                                       hang +
                                       "' ] || exit 1\n"
                                       "echo \"agy $$\" >> '" +
                                       Started() +
                                       "'\n"
                                       "exec sleep 600\n",
                                   true);
  testing_support::WriteVendorFile(root_ / "bin" / "pi",
                                   "#!/bin/sh\n"
                                   "[ \"$1\" = --version ] || exit 0\n"
                                   "[ -e '" +
                                       hang + "' ] && echo \"pi $$\" >> '" + Started() +
                                       "'\n"
                                       "exit 1\n",
                                   true);
  auto daemon = Start("stop-held", {{"DRAV_PI_PATH", (root_ / "bin" / "pi").string()},
                                    {"DRAV_ANTIGRAVITY_PATH", (root_ / "bin" / "agy").string()},
                                    {"DRAV_ANTIGRAVITY_UNATTENDED_REVIEWER", "0"},
                                    {"DRAV_DEBUG_AGENT_DISCOVERY_TICK_MS", "300"}});
  EXPECT_TRUE(daemon->WaitForLine("Connected and registered as 'stop-held'", testing_support::kDaemonConnectLimit))
      << daemon->Text();
  EXPECT_TRUE(daemon->WaitForLine("vendors probed", testing_support::kDaemonEventLimit)) << daemon->Text();
  std::ofstream(hang).put('\n');
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !Pids("agy").empty(); }, testing_support::kDaemonEventLimit))
      << testing_support::ReadText(Started()) << daemon->Text();
  return daemon;
}

// A stop while a capability refresh's version probe is held ends that probe
// and starts no vendor program after the exit line.
TEST_F(HeldVersionProbesDaemonTest, AStopDuringARefreshsProbeEndsItAndStartsNoProgramAfterTheExitLine) {
  auto daemon = StartWithAHeldRefreshProbe();
  ASSERT_FALSE(HasFailure());

  daemon->Signal(SIGTERM);
  ASSERT_TRUE(daemon->WaitForLine("Exiting with code 0", testing_support::kDaemonEventLimit)) << daemon->Text();
  const std::string started_at_exit = testing_support::ReadText(Started());
  EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
  EXPECT_EQ(testing_support::ReadText(Started()), started_at_exit) << daemon->Text();
  // The daemon reaped each probe before it exited: none is left, not even a
  // zombie for another process to reap.
  for (const pid_t pid : Pids("agy")) EXPECT_FALSE(Alive(pid)) << pid << " outlived the daemon\n" << daemon->Text();
}

// The stop awaits the killed probe's end however late its parent learns of
// it: while the test holds that report back, the daemon's stop waits for
// the refresh instead of exiting with the probe unreaped; released, the
// probe is reaped by the daemon itself before its exit.
TEST_F(HeldVersionProbesDaemonTest, AStopWaitsForTheEndOfTheRefreshsKilledProbe) {
  auto daemon = StartWithAHeldRefreshProbe();
  ASSERT_FALSE(HasFailure());
  const pid_t probe = Pids("agy").front();
  testing_support::ExitReportHold hold(probe);
  ASSERT_TRUE(hold.Seized()) << std::strerror(hold.error());

  daemon->Signal(SIGTERM);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return hold.Died(); }, testing_support::kDaemonEventLimit))
      << daemon->Text();
  bool exited = false;
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        exited = daemon->WaitForExit(std::chrono::milliseconds(0)).has_value();
        return exited || daemon->Text().find("Stop waits for the capability refresh") != std::string::npos;
      },
      testing_support::kDaemonEventLimit))
      << daemon->Text();
  EXPECT_FALSE(exited) << "the daemon exited before its killed probe " << probe << " was reaped\n" << daemon->Text();

  hold.Release();
  EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
  EXPECT_FALSE(Alive(probe)) << probe << " outlived the daemon\n" << daemon->Text();
}

}  // namespace
}  // namespace drav
