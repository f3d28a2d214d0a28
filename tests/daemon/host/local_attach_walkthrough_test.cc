// The README's local spawn and attach walkthrough, run as the README shows
// it against the real daemon binary, and the daemon's stop while a terminal
// client is attached.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/control/local_frame.h"
#include "core/process/process_runner.h"
#include "tests/support/binary_paths.h"
#include "tests/support/blocking_control_client.h"
#include "tests/support/build_paths.h"
#include "tests/support/daemon_process.h"
#include "tests/support/hooked_claude.h"
#include "tests/support/python_interpreter.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

using testing_support::BlockingControlClient;
using testing_support::DaemonProcess;

const std::filesystem::path kWalkthroughSourceDir = DRAV_SOURCE_DIR;

// The README's indented command line that contains `fragment`, with $PWD
// standing for the checkout.
std::string WalkthroughReadmeLine(std::string_view fragment) {
  std::ifstream in(kWalkthroughSourceDir / "README.md");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("    ") && line.find(fragment) != std::string::npos) {
      line = line.substr(4);
      for (size_t at; (at = line.find("$PWD")) != std::string::npos;) {
        line.replace(at, 4, kWalkthroughSourceDir.string());
      }
      return line;
    }
  }
  return {};
}

std::vector<std::string> WalkthroughWords(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

class LocalAttachWalkthroughTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    std::filesystem::create_directories(root_ / "home");
  }

  std::string Socket(const std::string& name) const { return (root_ / "daemons" / (name + ".sock")).string(); }

  // A command run in the checkout, as the README's reader runs it.
  static RunOptions InCheckout() {
    RunOptions options;
    options.working_directory = kWalkthroughSourceDir.string();
    options.timeout = std::chrono::minutes(3);
    return options;
  }

  // The walkthrough script run with `args`.
  static Result<ProcessResult> RunScript(std::vector<std::string> args) {
    args.insert(args.begin(), (kWalkthroughSourceDir / "tools/demo/local_attach.py").string());
    return ProcessRunner().Run(testing_support::PythonInterpreter(), args, SystemClock(), InCheckout());
  }

  // The daemon with the environment the README's daemon line gives it.
  std::unique_ptr<DaemonProcess> StartDaemon(const std::string& name) {
    std::map<std::string, std::optional<std::string>> extra;
    const std::string line = WalkthroughReadmeLine("tools/demo/local_agent.sh bash scripts/run-daemon");
    for (const std::string& word : WalkthroughWords(line)) {
      const size_t equals = word.find('=');
      if (equals == std::string::npos || !word.starts_with("DRAV_")) break;
      extra[word.substr(0, equals)] = word.substr(equals + 1);
    }
    EXPECT_TRUE(extra.contains("DRAV_CLAUDE_PATH")) << "the README's daemon line names no demo program";
    auto daemon = std::make_unique<DaemonProcess>(
        testing_support::DaemonProcessOptions{.args = {"--name", name},
                                              .env = testing_support::IsolatedDaemonEnvironment(root_, extra),
                                              .new_session = true});
    EXPECT_TRUE(daemon->WaitForLine("Local control socket listening at", std::chrono::seconds(60))) << daemon->Text();
    return daemon;
  }
};

// Over 2 s on a loaded machine: the real daemon and the README's Python client.
TEST_F(LocalAttachWalkthroughTest, TheReadmeScriptSpawnsListsAttachesTypesDetachesAndStops) {
  auto daemon = StartDaemon("walkthrough");

  const std::string line = WalkthroughReadmeLine("tools/demo/local_attach.py");
  ASSERT_FALSE(line.empty()) << "the README shows no walkthrough script";
  std::vector<std::string> words = WalkthroughWords(line);
  ASSERT_GE(words.size(), 3u) << line;
  for (std::string& word : words) {
    if (word == "$SOCK") word = Socket("walkthrough");
  }
  // The same interpreter "python3" names, without a version manager's shim.
  const std::string program = words.front() == "python3" ? testing_support::PythonInterpreter() : words.front();
  words.erase(words.begin());
  auto run = ProcessRunner().Run(program, words, SystemClock(), InCheckout());
  ASSERT_TRUE(run) << run.error().message;
  const std::string& out = run->stdout_text;
  EXPECT_EQ(run->exit_code, 0) << out << run->stderr_text << daemon->Text();

  std::smatch spawned;
  ASSERT_TRUE(std::regex_search(out, spawned, std::regex("^spawned ([0-9a-f]{32})$", std::regex::multiline))) << out;
  const std::string id = spawned[1];
  // The agent is listed as running in the checkout.
  const std::string checkout = std::filesystem::canonical(kWalkthroughSourceDir).string();
  EXPECT_NE(out.find("listed: " + id + " | Running | " + checkout + " | "), std::string::npos) << out;
  // The second client got the agent's greeting replayed, then the answer to
  // its line, and the stop ended the agent, which the spawning client saw.
  const std::vector<std::string> in_order = {"replayed: demo agent ready", "output: demo agent heard: hello",
                                             "detached", "stop: ", "exited with code "};
  size_t at = 0;
  for (const std::string& step : in_order) {
    const size_t found = out.find(step, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << out;
    if (found != std::string::npos) at = found;
  }

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

// The walkthrough script drives a program that prints no demo marker, as a
// real vendor program does: it takes the output's pause for the program's
// readiness and its answer; a program that prints nothing ends the script
// with one line, not a traceback.
TEST_F(LocalAttachWalkthroughTest, TheScriptDrivesAProgramWithoutTheDemosMarkers) {
  const std::filesystem::path quiet_dir = root_ / "bin";
  std::filesystem::create_directories(quiet_dir);
  const auto write_program = [&](const std::string& name, const std::string& body) {
    const std::filesystem::path path = quiet_dir / name;
    std::ofstream(path) << "#!/bin/sh\n"
                           "case \"${1:-}\" in --version) echo '2.1.0 (Claude Code)'; exit 0 ;; -p) exit 0 ;; esac\n"
                        << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  };
  const std::string chatty = write_program(
      "chatty", "printf 'Welcome\\r\\n> '\nwhile IFS= read -r line; do\n"
                "  case \"$line\" in */exit*) exit 0 ;; esac\n"
                "  printf 'you said: %s\\r\\n> ' \"$line\"\ndone\n");
  const std::string silent = write_program("silent", "exec cat >/dev/null\n");
  struct Case {
    std::string program;
    int exit_code;
    std::string output;
  };
  for (const Case& c : {Case{chatty, 0, "output: you said: hello"},
                        Case{silent, 1, "local_attach: no output from the agent within 3 s"}}) {
    const std::string name = c.exit_code == 0 ? "chatty" : "silent";
    DaemonProcess daemon(testing_support::DaemonProcessOptions{
        .args = {"--name", name},
        .env = testing_support::IsolatedDaemonEnvironment(root_, {{"DRAV_CLAUDE_PATH", c.program}}),
        .new_session = true});
    ASSERT_TRUE(daemon.WaitForLine("Local control socket listening at", std::chrono::seconds(60))) << daemon.Text();
    auto run = RunScript({"--wait", "3", Socket(name), "hello"});
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->exit_code, c.exit_code) << run->stdout_text << run->stderr_text;
    EXPECT_NE((run->stdout_text + run->stderr_text).find(c.output), std::string::npos)
        << run->stdout_text << run->stderr_text;
    EXPECT_EQ(run->stderr_text.find("Traceback"), std::string::npos) << run->stderr_text;
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
  }
}

// A program whose hooks report its turns to the daemon, as Claude Code's do,
// that echoes the typed line and then thinks longer than the script's quiet
// window before it answers: the script waits for the turn's end the daemon
// reports, not for the pause, and prints the answer.
TEST_F(LocalAttachWalkthroughTest, TheScriptWaitsForTheEndOfATurnTheDaemonReports) {
  testing_support::InstallHookedClaude(root_ / "bin", root_);
  std::filesystem::create_directories(root_ / "home/.claude");
  std::ofstream(root_ / "home/.claude/settings.json") << R"({"enabledPlugins":{"drav@drav":true}})";
  DaemonProcess daemon(testing_support::DaemonProcessOptions{
      .args = {"--name", "hooked"},
      .env = testing_support::IsolatedDaemonEnvironment(
          root_, {{"DRAV_CLAUDE_PATH", (root_ / "bin" / "claude").string()}, {"HOOKED_CLAUDE_THINKS", "4"}}),
      .new_session = true});
  ASSERT_TRUE(daemon.WaitForLine("Local control socket listening at", std::chrono::seconds(60))) << daemon.Text();
  auto run = RunScript({Socket("hooked"), "hello"});
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->exit_code, 0) << run->stdout_text << run->stderr_text << daemon.Text();
  EXPECT_NE(run->stdout_text.find("output: answer: hello"), std::string::npos) << run->stdout_text << daemon.Text();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
}

// The README's last steps with the agent it left running (`--keep`), in a
// daemon that runs in the terminal's foreground: a restart that waits for
// idle is refused at once rather than acknowledged and never carried out,
// and the fence, which the running agent keeps busy, is refused with exit
// code 1.
TEST_F(LocalAttachWalkthroughTest, AForegroundDaemonWithAKeptAgentRefusesTheRestartAndTheFence) {
  auto daemon = StartDaemon("kept");
  auto kept = RunScript({"--keep", Socket("kept")});
  ASSERT_TRUE(kept) << kept.error().message;
  ASSERT_EQ(kept->exit_code, 0) << kept->stdout_text << kept->stderr_text << daemon->Text();
  const auto ctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), Socket("kept"));
    auto run = ProcessRunner().Run(DRAV_CTL_BINARY, std::move(args), SystemClock(), InCheckout());
    EXPECT_TRUE(run) << run.error().message;
    return run ? *run : ProcessResult{};
  };
  for (const std::string mode : {"when-idle", "turn-boundary"}) {
    const ProcessResult restart = ctl({"restart", mode});
    EXPECT_EQ(restart.stdout_text, "67 Error\nforeground daemon \u2014 exit and restart it manually\n") << mode;
    EXPECT_EQ(restart.exit_code, 1) << mode;
  }
  const ProcessResult fence = ctl({"fence", "kept", "commit"});
  EXPECT_NE(fence.stdout_text.find("\"reason\":\"busy\""), std::string::npos) << fence.stdout_text;
  EXPECT_EQ(fence.exit_code, 1) << fence.stdout_text;
  const ProcessResult stop = ctl({"stop", "end"});
  EXPECT_EQ(stop.exit_code, 0) << stop.stdout_text;
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

// Over 2 s on a loaded machine: a real daemon run with a hosted agent.
TEST_F(LocalAttachWalkthroughTest, TheDaemonStopsCleanlyWhileATerminalClientIsAttached) {
  auto daemon = StartDaemon("attachstop");

  LocalSpawnRequest request;
  request.vendor = "claude";
  request.cwd = root_.string();
  request.cols = 80;
  request.rows = 24;
  BlockingControlClient owner(Socket("attachstop"));
  ASSERT_TRUE(owner.Send(FrameType::kSpawn, FrameCodec::BuildSpawn(request)));
  std::optional<LocalFrame> attached = owner.Read();
  ASSERT_TRUE(attached && attached->type == FrameType::kAttached) << daemon->Text();
  Result<FrameCodec::AttachedParts> parts = FrameCodec::ParseAttached(*attached);
  ASSERT_TRUE(parts);

  // A second client attached too, reading the agent's output.
  BlockingControlClient viewer(Socket("attachstop"));
  ASSERT_TRUE(viewer.Send(FrameType::kAttach, parts->agent_id));
  std::optional<LocalFrame> viewer_attached = viewer.Read();
  ASSERT_TRUE(viewer_attached && viewer_attached->type == FrameType::kAttached) << daemon->Text();
  std::string seen = FrameCodec::ParseAttached(*viewer_attached)->replay;
  while (seen.find("demo agent ready") == std::string::npos) {
    std::optional<LocalFrame> frame = viewer.Read();
    ASSERT_TRUE(frame) << seen;
    seen += frame->bytes;
  }

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
  // Both connections end: whatever is still sent, the stream closes.
  for (BlockingControlClient* client : {&owner, &viewer}) {
    int frames = 0;
    while (client->Read() && frames < 10000) ++frames;
    EXPECT_LT(frames, 10000);
  }
}

}  // namespace
}  // namespace drav
