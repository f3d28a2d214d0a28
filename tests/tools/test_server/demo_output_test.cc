// What the test server binary prints of a demo run, against the real
// daemon binary hosting the demo `claude` of tools/demo: the agent's output
// with its launch prompt answered, each run event once, and the hub traffic
// only when asked for with --verbose.

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/binary_paths.h"
#include "tests/support/build_paths.h"
#include "tests/support/daemon_process.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::DaemonProcess;
using testing_support::DaemonProcessOptions;

size_t CountLinesWith(const std::vector<std::string>& lines, const std::string& fragment) {
  return static_cast<size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& line) { return line.find(fragment) != std::string::npos; }));
}

class DemoOutputTest : public testing_support::ScratchDirTest, public ::testing::WithParamInterface<bool> {
 protected:
  testing_support::GitSandbox sandbox_;
};

// Over 2 s on a loaded machine: the real daemon and test server binaries.
TEST_P(DemoOutputTest, TheDemoAgentAnswersItsPromptAndEachRunEventIsPrintedOnce) {
  const bool verbose = GetParam();
  const fs::path repo = sandbox_.InitRepo("demo-repo");
  const fs::path port_file = root_ / "server.port";
  DaemonProcessOptions server_options =
      testing_support::DemoServerOptions(DRAV_TEST_SERVER_BINARY, port_file, "claude", repo,
                                         verbose ? std::vector<std::string>{"--verbose"} : std::vector<std::string>{});
  // Standard output (hub traffic and run events) beside standard error,
  // which is what the test reads.
  server_options.args.insert(server_options.args.begin(), {"-c", "exec \"$0\" \"$@\" 1>&2", *server_options.program});
  server_options.program = "/bin/sh";
  DaemonProcess server(server_options);
  const std::string port = testing_support::ListeningPort(server, port_file);
  ASSERT_FALSE(port.empty()) << server.Text();

  DaemonProcess daemon({.args = {"--name", "demo-output"},
                        .env = testing_support::IsolatedDaemonEnvironment(
                            root_, {{"DRAV_URL", "http://127.0.0.1:" + port},
                                    {"DRAV_CLAUDE_PATH", std::string(DRAV_SOURCE_DIR) + "/tools/demo/claude"}}),
                        .new_session = true});
  EXPECT_TRUE(server.WaitForLine("demo agent heard: Say hello to the demo.",
                                 testing_support::kDaemonConnectLimit + testing_support::kDaemonEventLimit))
      << server.Text() << "\n"
      << daemon.Text();
  EXPECT_TRUE(server.WaitForLine("demo: run event POST /api/agent-runs/demo-claude/events AgentRunStarted -> 200",
                                 testing_support::kDaemonEventLimit))
      << server.Text();

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitForExit(testing_support::kDaemonEventLimit), 0) << server.Text();
  const std::vector<std::string> lines = server.Lines();
  EXPECT_EQ(CountLinesWith(lines, "AgentRunStarted"), 1u) << server.Text();
  EXPECT_EQ(CountLinesWith(lines, R"("target":"DaemonConnect")") > 0, verbose) << server.Text();
}

INSTANTIATE_TEST_SUITE_P(ServerOutput, DemoOutputTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Verbose" : "Quiet"; });

}  // namespace
}  // namespace drav
