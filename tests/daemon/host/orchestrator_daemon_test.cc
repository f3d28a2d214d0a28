// The built daemon against the loopback test server: the server's numbered
// commands are answered by the orchestrator's command lane, in order, and
// a status request is answered with the daemon's report.

#include <signal.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/core/async/await_in_test.h"
#include "tests/support/control_server_harness.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_vendor.h"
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

class OrchestratorDaemonTest : public testing_support::ScratchDirTest {};

// The answers of one number with the re-sent copies of its processed
// acknowledgement (a status report re-sends those the server has not
// retired yet) left out.
std::vector<std::string> WithoutResent(std::vector<std::string> answers) {
  std::vector<std::string> kept;
  for (auto& answer : answers) {
    if (answer.starts_with("ack:processed:") && std::find(kept.begin(), kept.end(), answer) != kept.end()) continue;
    kept.push_back(std::move(answer));
  }
  return kept;
}

// Each "AgentRegisteredAcked" the server received for `agent_id`, without
// the active count members (read when each is sent).
std::vector<boost::json::object> RegistrationsOf(const ServerRecords& records, std::string_view agent_id) {
  std::vector<boost::json::object> found;
  for (const auto& m : records.messages) {
    if (m.message.type != MessageType::kInvocation || m.message.target != "AgentRegisteredAcked") continue;
    boost::json::object registration = boost::json::parse(m.message.arguments.at(0)).as_object();
    const auto* id = registration.if_contains("agent_id");
    if (!id || !id->is_string() || id->as_string() != agent_id) continue;
    registration.erase("active_count");
    registration.erase("active_count_version");
    found.push_back(std::move(registration));
  }
  return found;
}

std::optional<boost::json::object> StatusReportWithNonce(const ServerRecords& records, std::string_view nonce) {
  for (const auto& m : records.messages) {
    if (m.message.target != "DaemonStatusReport") continue;
    boost::json::object report = boost::json::parse(m.message.arguments.at(0)).as_object();
    if (const auto* echo = report.if_contains("echo_nonce"); echo && echo->is_string() && echo->as_string() == nonce) {
      return report;
    }
  }
  return std::nullopt;
}

TEST_F(OrchestratorDaemonTest, TheServersCommandsAreAnsweredByTheOrchestrator) {
  std::filesystem::create_directories(root_ / "home");
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  // A launch, a stop of that agent (never started, so unknown) and its
  // duplicate, a gap, another epoch's command, a status request, and the
  // confirmed prefix.
  test_server::SendAfterRegistration(server, "next,stop,dup,gap,other-epoch,status,prefix");
  DaemonProcess daemon({.args = {"--name", "orch"},
                        .env = IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server.base_url()}}),
                        .new_session = true});
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'orch'")) << daemon.Text();

  auto answered = [](const ServerRecords& r) {
    const auto answers = test_server::AnswersBySeq(r);
    auto has = [&](int64_t seq, std::string_view answer) {
      auto found = answers.find(seq);
      return found != answers.end() &&
             std::find(found->second.begin(), found->second.end(), answer) != found->second.end();
    };
    return has(1, "ack:processed:launch_rejected") && has(2, "ack:processed:stop_executed") &&
           has(3, "rejected:stale_epoch") && has(4, "rejected:wrong_next");
  };
  ASSERT_TRUE(server.WaitFor(answered, std::chrono::seconds(60))) << daemon.Text();
  auto answers = test_server::AnswersBySeq(server.Records());
  EXPECT_EQ(WithoutResent(answers.at(1)),
            (std::vector<std::string>{"rejected:semantic", "ack:processed:launch_rejected"}));
  // The duplicate of the queued stop is acknowledged as accepted until the
  // stop has run behind the launch, and as processed after.
  const std::vector<std::string> stop = WithoutResent(answers.at(2));
  ASSERT_FALSE(stop.empty());
  const std::vector<std::string> queued{"ack:accepted:-", "ack:processed:stop_executed"};
  const std::vector<std::string> settled{"ack:processed:stop_executed"};
  EXPECT_TRUE(stop == queued || stop == settled) << stop.size();
  EXPECT_EQ(answers.at(3), (std::vector<std::string>{"rejected:stale_epoch"}));
  EXPECT_EQ(answers.at(4), (std::vector<std::string>{"rejected:wrong_next"}));
  // The refused launch was told to the server.
  EXPECT_EQ(test_server::CountMessages(server.Records(), MessageType::kInvocation, "LaunchFailed"), 1u);

  // The status request (the script's sixth step) gets its report, with the
  // live-agent rows (none: nothing could start) and the highest number the lane accepted.
  std::optional<boost::json::object> report;
  ASSERT_TRUE(server.WaitFor(
      [&](const ServerRecords& r) { return (report = StatusReportWithNonce(r, "status-6")).has_value(); },
      std::chrono::seconds(30)))
      << daemon.Text();
  ASSERT_TRUE(report->at("live_agents").is_array());
  EXPECT_TRUE(report->at("live_agents").as_array().empty());
  EXPECT_EQ(report->at("highest_accepted_seq"), 2);

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
}

bool ListsLiveAgent(const boost::json::object& report, std::string_view agent_id) {
  for (const auto& row : report.at("live_agents").as_array()) {
    if (row.as_object().at("id").as_string() == agent_id) return true;
  }
  return false;
}

// A borrowed Claude Code launch runs for real: the fake `claude` first on
// PATH starts in a pseudo-terminal, the daemon reports it live, and a
// numbered stop ends it.
TEST_F(OrchestratorDaemonTest, ABorrowedClaudeLaunchRunsAndANumberedStopEndsIt) {
  std::filesystem::create_directories(root_ / "home");
  const std::filesystem::path repo = root_ / "repo";
  std::filesystem::create_directories(repo / ".git");
  std::filesystem::create_directories(repo / "src");
  // Answers the start-up probe's --version at once and ends on "/exit",
  // as the real program does: a probe left to its limit holds the
  // registration back, and a stop the program ignores waits out its 15 s
  // window (the fall-back runs on the manual clock in
  // AgentOrchestratorTest.HungGracefulRequestFallsBackToTermination).
  const std::filesystem::path bin = testing_support::FakeClaudeScript()
                                        .AnswersVersion()
                                        .Line("pwd -P > '" + (root_ / "claude.cwd").string() + "'\n")
                                        .Line("echo $$ > '" + (root_ / "claude.pid").string() + "'\n")
                                        .UntilExit()
                                        .Install(root_ / "bin");
  const char* path = std::getenv("PATH");
  const std::string search_path = bin.string() + ":" + (path ? path : "");

  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  const std::function<std::string()> epoch = test_server::LaunchAfterRegistration(
      server, {.agent_id = "agent-1",
               .seq = 1,
               .command_id = "cmd-1",
               .prompt = "fix the tests",
               .vendor = "claude",
               .repo = repo.string(),
               .cwd = (repo / "src").string()});
  DaemonProcess daemon({.args = {"--name", "launch"},
                        .env = IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server.base_url()},
                                                                 {"PATH", search_path}}),
                        .new_session = true});
  // Start-up probes the vendor programs it finds (the fake one here) under
  // limits of up to 30 s before it connects.
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'launch'", std::chrono::seconds(90))) << daemon.Text();

  auto has_answer = [](int64_t seq, std::string_view answer) {
    return [seq, answer = std::string(answer)](const ServerRecords& r) {
      const auto answers = test_server::AnswersBySeq(r);
      auto found = answers.find(seq);
      return found != answers.end() &&
             std::find(found->second.begin(), found->second.end(), answer) != found->second.end();
    };
  };
  ASSERT_TRUE(server.WaitFor(has_answer(1, "ack:processed:launch_executed"), std::chrono::seconds(60)))
      << daemon.Text();
  EXPECT_EQ(test_server::CountMessages(server.Records(), MessageType::kInvocation, "LaunchFailed"), 0u);

  auto status = [&](std::string nonce) {
    boost::json::object request;
    request["nonce"] = nonce;
    server.InvokeClient("RequestStatusReport2", {boost::json::serialize(request)});
    std::optional<boost::json::object> report;
    EXPECT_TRUE(server.WaitFor(
        [&](const ServerRecords& r) { return (report = StatusReportWithNonce(r, nonce)).has_value(); },
        std::chrono::seconds(30)))
        << daemon.Text();
    return report.value_or(boost::json::object{{"live_agents", boost::json::array{}}});
  };
  EXPECT_TRUE(ListsLiveAgent(status("while-running"), "agent-1"));
  // The registration carries the launch's facts and no session id (an
  // attached session's member); after the hub connection drops, the agent
  // is registered again with the same message.
  const std::vector<boost::json::object> registered = RegistrationsOf(server.Records(), "agent-1");
  ASSERT_EQ(registered.size(), 1u);
  const boost::json::object& first = registered[0];
  EXPECT_EQ(first.at("prompt"), "fix the tests");
  EXPECT_EQ(first.at("vendor"), "claude");
  EXPECT_EQ(first.at("runtime_transport"), "pty");
  EXPECT_FALSE(first.contains("session_id")) << boost::json::serialize(first);
  server.DropConnections();
  ASSERT_TRUE(server.WaitFor([](const ServerRecords& r) { return RegistrationsOf(r, "agent-1").size() == 2; },
                             std::chrono::seconds(60)))
      << daemon.Text();
  EXPECT_EQ(RegistrationsOf(server.Records(), "agent-1")[1], first);
  // It runs in the borrowed directory.
  pid_t pid = 0;
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        std::ifstream in(root_ / "claude.pid");
        return static_cast<bool>(in >> pid);
      },
      std::chrono::seconds(30)));
  std::string cwd;
  std::getline(std::ifstream(root_ / "claude.cwd"), cwd);
  EXPECT_EQ(cwd, std::filesystem::canonical(repo / "src").string());
  // The control socket lists it too.
  {
    boost::asio::io_context io;
    std::optional<std::vector<LocalFrame>> listed = testing_support::AwaitInTest(
        io, testing_support::ControlExchangeOnce((root_ / "daemons" / "launch.sock").string(),
                                                 LocalFrame::Text(FrameType::kList, "")));
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].type, FrameType::kAgentList);
    EXPECT_TRUE((*listed)[0].text.starts_with("agent-1\t")) << (*listed)[0].text;
  }

  boost::json::object stop;
  stop["agent_id"] = "agent-1";
  stop["epoch"] = epoch();
  stop["seq"] = 2;
  stop["command_id"] = "cmd-2";
  server.InvokeClient("StopAgentV2", {boost::json::serialize(stop)});
  ASSERT_TRUE(server.WaitFor(has_answer(2, "ack:processed:stop_executed"), std::chrono::seconds(60)))
      << daemon.Text();
  EXPECT_FALSE(ListsLiveAgent(status("after-stop"), "agent-1"));
  EXPECT_TRUE(testing_support::WaitUntil([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(30)));

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
