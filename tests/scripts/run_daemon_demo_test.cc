// `bash scripts/run-daemon --demo` as a newcomer runs it, on the build these
// tests belong to: the bundled test server launches the demo `claude`, which
// the daemon hosts in a pseudo-terminal and types its launch prompt into;
// Ctrl-C ends the demo with its agents, so nothing is left to resume in the
// throwaway repository the script deletes.

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/binary_paths.h"
#include "tests/support/build_paths.h"
#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::DaemonProcess;

// The preset whose build holds these tests' binaries, when that build is
// one of the checkout's configured presets (build/<preset>, which the script
// builds again); empty otherwise, as for a copy of the binaries
// (scripts/test-unprivileged).
std::string OwnPreset() {
  const fs::path build = fs::path(DRAV_DAEMON_BINARY).parent_path();
  if (build.parent_path() != fs::path(DRAV_SOURCE_DIR) / "build" || !fs::exists(build / "CMakeCache.txt")) return {};
  return build.filename().string();
}

// The ".json" files under `dir` (recursively) whose parent folder is named
// `folder`: the records there, not the lock files beside them.
std::vector<std::string> FilesIn(const fs::path& dir, const std::string& folder) {
  std::vector<std::string> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(dir, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it->is_regular_file() && it->path().parent_path().filename() == folder && it->path().extension() == ".json") {
      found.push_back(it->path().string());
    }
  }
  return found;
}

class RunDaemonDemoTest : public testing_support::ScratchDirTest {
 protected:
  static std::vector<std::string> Args(bool record) {
    std::vector<std::string> args = {"-c", "exec bash \"$0\" \"$@\" 1>&2",
                                     std::string(DRAV_SOURCE_DIR) + "/scripts/run-daemon", "--demo"};
    if (record) args.push_back("--record");
    args.insert(args.end(), {"--name", "demo-run"});
    return args;
  }

  void RunDemo(const std::string& preset, bool record) {
    // The server's standard output (where hub traffic would go) beside the
    // script's standard error, which is what the test reads.
    DaemonProcess script(
        {.program = "/bin/sh",
         .args = Args(record),
         // Should the tree be out of date after all, its
         // rebuild keeps to a share of the machine.
         .env = testing_support::IsolatedDaemonEnvironment(
             root_, {{"DRAV_URL", std::nullopt}, {"DRAV_PRESET", preset}, {"CMAKE_BUILD_PARALLEL_LEVEL", "3"}}),
         .new_session = true});

    const auto limit = testing_support::kDaemonConnectLimit + testing_support::kDaemonEventLimit;
    EXPECT_TRUE(script.WaitForLine("demo agent heard: Say hello to the demo.", limit)) << script.Text();
    if (record) {
      EXPECT_TRUE(
          script.WaitForLine("LLM title generated: Saying hello to the demo", testing_support::kDaemonEventLimit))
          << script.Text();
    }
    EXPECT_TRUE(script.WaitForLine("demo: run event POST /api/agent-runs/demo-claude/events AgentRunStarted -> 200",
                                   testing_support::kDaemonEventLimit))
        << script.Text();
    std::string repo;
    for (const std::string& line : script.Lines()) {
      const std::string launching = "demo: launching demo-claude in ";
      if (const size_t at = line.find(launching); at != std::string::npos) repo = line.substr(at + launching.size());
    }
    ASSERT_FALSE(repo.empty()) << script.Text();
    EXPECT_TRUE(fs::exists(repo));
    EXPECT_FALSE(FilesIn(root_ / "daemons", "agents").empty()) << "the running agent has a pid record";

    // Ctrl-C: the terminal signals the script's whole process group.
    ASSERT_EQ(::kill(-script.pid(), SIGINT), 0);
    EXPECT_EQ(script.WaitForExit(testing_support::kDaemonEventLimit), 0) << script.Text();

    const std::vector<std::string> lines = script.Lines();
    // Each run event once, and no hub traffic without --verbose.
    auto lines_with = [&](const std::string& fragment) {
      return std::count_if(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(fragment) != std::string::npos; });
    };
    EXPECT_EQ(lines_with("AgentRunStarted"), 1) << script.Text();
    // What a newcomer sees holds no false alarm: the demo program (a Python
    // script through env) runs contained, its session-start hook reached the
    // daemon, no title run fails at the stop, and its terminal-mode switches
    // (bracketed paste on) never reach the terminal the demo runs in.
    for (const std::string alarm : {"UNCONTAINED", "hooks do not report", "Title generation attempt", "generate-title",
                                    "Detaching", "\x1b[?2004h"}) {
      EXPECT_EQ(lines_with(alarm), 0) << alarm << "\n" << script.Text();
    }
    EXPECT_EQ(lines_with(R"("target":"DaemonConnect")"), 0) << script.Text();
    EXPECT_EQ(FilesIn(root_ / "daemons", "resume"), std::vector<std::string>()) << script.Text();
    EXPECT_EQ(FilesIn(root_ / "daemons", "agents"), std::vector<std::string>()) << script.Text();
    EXPECT_FALSE(fs::exists(repo)) << repo;
  }
};

// One run only: the script configures and builds its preset's tree (a no-op
// here, the binaries are built), which two runs at once must not do.
// Over 2 s on a loaded machine: the script, the test server and the daemon.
TEST_F(RunDaemonDemoTest, TheDemoAgentHearsItsPromptAndCtrlCLeavesNothingBehind) {
  const std::string preset = OwnPreset();
  if (preset.empty()) GTEST_SKIP() << "the tests' build is not one of the checkout's presets";
  // Plain, and recorded (the session's title is generated by a one-shot run
  // of the demo program, as by Claude Code's).
  for (const bool record : {false, true}) {
    SCOPED_TRACE(record ? "--record" : "plain");
    RunDemo(preset, record);
  }
}

}  // namespace
}  // namespace drav
