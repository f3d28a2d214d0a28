// The built daemon's numbered command lane against the loopback test
// server: a launch whose program never finishes its start-up holds none of
// the commands behind it, and a numbered stop of that agent cancels the
// launch and ends its program.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/child_run.h"
#include "tests/support/daemon_process.h"
#include "tests/support/process_test_util.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using signalr::MessageType;
using test_server::ServerRecords;
using testing_support::DaemonProcess;
using testing_support::IsolatedDaemonEnvironment;

class CommandLaneDaemonTest : public testing_support::ScratchDirTest {};

// The position of the daemon's first answer to `seq` among the messages the
// server received, and that answer; none before one arrived.
struct Answer {
  size_t position = 0;
  std::string text;
};
std::optional<Answer> FirstAnswer(const ServerRecords& records, int64_t seq, std::string_view state = "") {
  for (size_t i = 0; i < records.messages.size(); ++i) {
    const auto& m = records.messages[i].message;
    if (m.type != MessageType::kInvocation || (m.target != "CommandAck" && m.target != "CommandRejected")) continue;
    const boost::json::object record = boost::json::parse(m.arguments.at(0)).as_object();
    if (record.at("seq").to_number<int64_t>() != seq) continue;
    std::string text = test_server::CommandAnswerText(m.target, m.arguments.at(0));
    if (!state.empty() && text.find(state) == std::string::npos) continue;
    return Answer{.position = i, .text = std::move(text)};
  }
  return std::nullopt;
}

// The pid of the first start noted in `file` ("<pid> <cwd>" lines) that the
// start-up's model probe, which runs in a folder of its own, did not make.
pid_t LaunchedPid(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("/model-probe/") == std::string::npos) return static_cast<pid_t>(std::stol(line));
  }
  return 0;
}

TEST_F(CommandLaneDaemonTest, AStuckStartUpHoldsNoLaterCommandAndItsStopEndsIt) {
  std::filesystem::create_directories(root_ / "home");
  const std::filesystem::path repo = root_ / "repo";
  std::filesystem::create_directories(repo);
  ASSERT_EQ(testing_support::RunChild({"/usr/bin/env", "git", "init", "-q", "-b", "main", repo.string()}).exit_code, 0);
  // An ACP program that never answers its handshake: it reads its input and
  // says nothing, until its input closes. Each start notes its pid and
  // folder: the launch's, and the daemon's model probe at start-up, which
  // runs beside the registration and may come before or after the launch.
  const std::filesystem::path agent = root_ / "bin" / "vibe-acp";
  const std::filesystem::path pid_file = root_ / "agent.pid";
  std::filesystem::create_directories(agent.parent_path());
  {
    std::ofstream script(agent);
    script << "#!/bin/sh\n"
           << "if [ \"$1\" = --version ]; then echo 'vibe-acp 1.3.1'; exit 0; fi\n"
           << "echo \"$$ $PWD\" >> '" << pid_file.string() << "'\n"
           << "while read -r line; do :; done\n";
  }
  std::filesystem::permissions(agent, std::filesystem::perms::owner_all);

  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  const std::function<std::string()> epoch = test_server::LaunchAfterRegistration(server, {.agent_id = "stuck-agent",
                                                                                           .seq = 1,
                                                                                           .command_id = "cmd-1",
                                                                                           .prompt = "hello",
                                                                                           .vendor = "mistral-vibe",
                                                                                           .repo = repo.string(),
                                                                                           .cwd = repo.string()});
  DaemonProcess daemon({.args = {"--name", "stucklane"},
                        .env = IsolatedDaemonEnvironment(
                            root_, {{"DRAV_URL", server.base_url()}, {"DRAV_MISTRAL_VIBE_PATH", agent.string()}}),
                        .new_session = true});
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'stucklane'", std::chrono::seconds(90))) << daemon.Text();
  // The launch is in its program's start-up once the program runs.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return LaunchedPid(pid_file) > 0; }, std::chrono::seconds(60)))
      << daemon.Text();
  const pid_t program = LaunchedPid(pid_file);

  // A later numbered command is answered while the launch still waits.
  server.InvokeClient("StopAgentV2", {test_server::NumberedStopCommand("someone-else", epoch(), 2)});
  ASSERT_TRUE(
      server.WaitFor([](const ServerRecords& r) { return FirstAnswer(r, 2).has_value(); }, std::chrono::seconds(150)))
      << daemon.Text();
  {
    const ServerRecords records = server.Records();
    const std::optional<Answer> later = FirstAnswer(records, 2);
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->text, "ack:processed:stop_executed");
    const std::optional<Answer> stuck = FirstAnswer(records, 1);
    EXPECT_TRUE(!stuck || stuck->position > later->position)
        << "the stuck launch held the later command until it gave up: " << stuck->text;
  }
  EXPECT_FALSE(testing_support::IsGone(program)) << "the launch is still starting";

  // A numbered stop of the starting agent cancels its launch: both are
  // settled, and its program ends.
  server.InvokeClient("StopAgentV2", {test_server::NumberedStopCommand("stuck-agent", epoch(), 3)});
  ASSERT_TRUE(server.WaitFor(
      [](const ServerRecords& r) {
        return FirstAnswer(r, 1, "ack:processed").has_value() && FirstAnswer(r, 3, "ack:processed").has_value();
      },
      std::chrono::seconds(60)))
      << daemon.Text();
  {
    const ServerRecords records = server.Records();
    EXPECT_EQ(FirstAnswer(records, 1, "ack:processed")->text, "ack:processed:launch_failed_cleaned");
    EXPECT_EQ(FirstAnswer(records, 3, "ack:processed")->text, "ack:processed:stop_executed");
  }
  EXPECT_TRUE(testing_support::WaitUntil([&] { return testing_support::IsGone(program); }, std::chrono::seconds(30)))
      << daemon.Text();
}

}  // namespace
}  // namespace drav
