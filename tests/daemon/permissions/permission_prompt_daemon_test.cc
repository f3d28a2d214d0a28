// A hosted ACP agent's permission prompt through the built daemon: an
// approval interface subscribed on the control socket sees it (and sees it
// again once the loopback test server gave it a request id), answers it,
// and the agent gets the allowing option while the server is told it was
// settled elsewhere; the server's own answer settles the next prompt; a
// stopped agent's prompt is withdrawn. Every decision is one line of
// permission-decisions.jsonl, and the server hears of each settlement that
// was not its own exactly once.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/control/local_frame.h"
#include "tests/support/blocking_control_client.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_run.h"
#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/test_dependencies.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_acp_hub.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_server::ServerRecords;
using testing_support::BlockingControlClient;
using testing_support::DaemonProcess;

constexpr const char* kPromptDaemon = "prompts";
constexpr auto kPromptConnectLimit = 90s;
constexpr auto kPromptEventLimit = 60s;

std::string PromptFileText(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned PromptModeOf(const fs::path& path) {
  struct stat facts {};
  return ::stat(path.c_str(), &facts) == 0 ? facts.st_mode & 0777 : 0;
}

std::vector<boost::json::object> PromptLogLines(const fs::path& path) {
  std::vector<boost::json::object> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(boost::json::parse(line).as_object());
  }
  return lines;
}

// The daemon's calls that settle the server's request `id`, each as
// "<method> <behaviour> <selected option or settler>".
std::vector<std::string> SettledOnServer(const ServerRecords& records, const std::string& id) {
  std::vector<std::string> calls;
  const std::string quoted = boost::json::serialize(boost::json::value(id));
  for (const auto& received : records.messages) {
    const auto& message = received.message;
    if (message.target == "RespondToPermission" && message.arguments.size() > 5 && message.arguments[1] == quoted) {
      calls.push_back("RespondToPermission " + message.arguments[2] + " " + message.arguments[5]);
    } else if (message.target == "RespondToPermission2" && !message.arguments.empty()) {
      const boost::json::object settled = boost::json::parse(message.arguments[0]).as_object();
      if (settled.at("request_id") != boost::json::value(id)) continue;
      calls.push_back("RespondToPermission2 " + boost::json::serialize(settled.at("behavior")) + " " +
                      boost::json::serialize(settled.at("settled_by")));
    }
  }
  return calls;
}

class PermissionPromptDaemonTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(root_ / "home");
    repo_ = root_ / "repo";
    fs::create_directories(repo_);
    ASSERT_EQ(testing_support::RunChild({"/usr/bin/env", "git", "init", "-q", repo_.string()}).exit_code, 0);
    // The vendor program: the project's ACP test agent, which asks one
    // permission for the prompt "ask" and logs every line it receives.
    agent_ = root_ / "bin" / "vibe-acp";
    fs::create_directories(agent_.parent_path());
    {
      std::ofstream script(agent_);
      script << "#!/bin/sh\n"
             << "if [ \"$1\" = --version ]; then echo 1.0.0; exit 0; fi\n"
             << "exec python3 '" << DRAV_SOURCE_DIR << "/tests/support/acp_runtime_agent.py' --log '"
             << (root_ / "agent.log").string() << "'\n";
    }
    fs::permissions(agent_, fs::perms::owner_all);
  }

  std::string Socket() const { return (root_ / "daemons" / (std::string(kPromptDaemon) + ".sock")).string(); }
  fs::path DecisionLog() const { return root_ / "daemons" / kPromptDaemon / "permission-decisions.jsonl"; }

  void Launch(test_server::TestHubServer& server, const std::string& epoch, int64_t seq, const std::string& agent_id) {
    server.InvokeClient("LaunchAgent", {test_server::BorrowedLaunchCommand({.agent_id = agent_id,
                                                                             .epoch = epoch,
                                                                             .seq = seq,
                                                                             .command_id = "cmd-" + std::to_string(seq),
                                                                             .prompt = "ask",
                                                                             .vendor = "mistral-vibe",
                                                                             .repo = repo_.string(),
                                                                             .cwd = repo_.string()})});
  }

  // The next frame of `client`, as "<type number> <text>".
  static std::string Next(BlockingControlClient& client) {
    std::optional<LocalFrame> frame = client.Read();
    if (!frame) return "(none)";
    return std::to_string(static_cast<int>(frame->type)) + " " + frame->text;
  }

  // The prompt of the next 77 frame (the request id, agent, vendor, tool
  // and server request id).
  static std::optional<boost::json::object> NextPending(BlockingControlClient& client) {
    std::optional<LocalFrame> frame = client.Read();
    if (!frame || frame->type != FrameType::kPermissionPending) {
      ADD_FAILURE() << "expected a pending prompt, got " << (frame ? frame->ToString() : "(none)");
      return std::nullopt;
    }
    return boost::json::parse(frame->text).as_object();
  }

  std::string Resolve(const std::string& payload) {
    BlockingControlClient client(Socket());
    if (!client.Send(FrameType::kPermissionResolve, payload)) return "(unsent)";
    return Next(client);
  }

  fs::path repo_;
  fs::path agent_;
};

TEST_F(PermissionPromptDaemonTest, AnAcpPromptIsAnsweredByAPersonOrTheServerAndWithdrawnWithItsAgent) {
  DRAV_NEEDS(testing_support::MissingProgram("python3"));
  test_server::TestHubServer server;
  test_server::TestAcpHub acp(server);
  acp.ScriptInteractionIds({"srv-1", "srv-2", "srv-3"});
  acp.SilenceInteractions(true);
  ASSERT_TRUE(server.Start());
  test_server::RegisteredDaemon registered(server);
  DaemonProcess daemon({.args = {"--name", kPromptDaemon},
                        .env = testing_support::IsolatedDaemonEnvironment(
                            root_, {{"DRAV_URL", server.base_url()}, {"DRAV_MISTRAL_VIBE_PATH", agent_.string()}}),
                        .new_session = true});
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'prompts'", kPromptConnectLimit)) << daemon.Text();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !registered.Epoch().empty(); }));

  // 1. A person answers: the subscriber sees the prompt, then again with
  // the server's request id, then its settlement.
  BlockingControlClient watcher(Socket());
  ASSERT_TRUE(watcher.Send(FrameType::kPermissionSubscribe, ""));
  Launch(server, registered.Epoch(), 1, "acp-agent-1");
  std::optional<boost::json::object> shown = NextPending(watcher);
  ASSERT_TRUE(shown) << daemon.Text();
  const std::string request_id(shown->at("request_id").as_string());
  EXPECT_EQ(request_id.size(), 32u);
  EXPECT_EQ(shown->at("agent_id").as_string(), "acp-agent-1");
  EXPECT_EQ(shown->at("vendor").as_string(), "mistral-vibe");
  EXPECT_EQ(shown->at("tool_name").as_string(), "rm -rf build");
  EXPECT_EQ(shown->at("supports_allow_once"), boost::json::value(true));
  const boost::json::value* unrelayed = shown->if_contains("server_request_id");
  EXPECT_TRUE(unrelayed == nullptr || unrelayed->is_null()) << "shown before the server took it";
  std::optional<boost::json::object> relayed = NextPending(watcher);
  ASSERT_TRUE(relayed) << daemon.Text();
  EXPECT_EQ(relayed->at("request_id").as_string(), request_id);
  EXPECT_EQ(relayed->at("server_request_id").as_string(), "srv-1");

  const std::string allow = R"({"request_id":")" + request_id + R"(","decision":"allow"})";
  EXPECT_EQ(Resolve(allow), R"(79 {"ok":true,"error":null})");
  EXPECT_EQ(Next(watcher), R"(78 {"request_id":")" + request_id + R"(","outcome":"allow","source":"app"})");
  EXPECT_EQ(Resolve(allow), R"(79 {"ok":false,"error":"no pending permission request with that id"})");
  // The agent got the allowing option; the server heard the request was
  // settled here.
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] {
        return PromptFileText(root_ / "agent.log").find(R"("outcome":{"outcome":"selected","optionId":"allow"})") !=
               std::string::npos;
      },
      kPromptEventLimit))
      << PromptFileText(root_ / "agent.log");
  EXPECT_TRUE(server.WaitFor(
      [](const ServerRecords& r) {
        return std::any_of(r.messages.begin(), r.messages.end(), [](const auto& m) {
          return m.message.target == "RespondToPermission" && m.message.arguments.size() > 5 &&
                 m.message.arguments[1] == "\"srv-1\"" && m.message.arguments[2] == "\"allow_once\"" &&
                 m.message.arguments[5] == "\"allow\"";
        });
      },
      kPromptEventLimit))
      << daemon.Text();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return PromptLogLines(DecisionLog()).size() == 1; },
                                         kPromptEventLimit));
  {
    const boost::json::object line = PromptLogLines(DecisionLog()).at(0);
    EXPECT_EQ(line.at("agent_id").as_string(), "acp-agent-1");
    EXPECT_EQ(line.at("vendor").as_string(), "mistral-vibe");
    EXPECT_EQ(line.at("tool_name").as_string(), "rm -rf build");
    EXPECT_EQ(line.at("outcome").as_string(), "allow");
    EXPECT_EQ(line.at("source").as_string(), "app");
    EXPECT_EQ(line.at("session_id").as_string(), "sess-1");
    EXPECT_TRUE(line.at("decided_at").as_string().ends_with("+00:00"));
    EXPECT_EQ(PromptModeOf(DecisionLog()), 0600u);
    EXPECT_EQ(PromptModeOf(DecisionLog().parent_path()), 0700u);
  }

  // 2. The server answers first (through the hub relay): the prompt is
  // settled as the server's, and the agent gets its choice.
  Launch(server, registered.Epoch(), 2, "acp-agent-2");
  std::optional<boost::json::object> second = NextPending(watcher);
  ASSERT_TRUE(second) << daemon.Text();
  const std::string second_id(second->at("request_id").as_string());
  std::optional<boost::json::object> second_relayed = NextPending(watcher);
  ASSERT_TRUE(second_relayed);
  EXPECT_EQ(second_relayed->at("server_request_id").as_string(), "srv-2");
  server.InvokeClient("AcpInteractionResolved",
                      {R"({"request_id":"srv-2","decision":{"outcome":"deny","selected_option_id":"deny"}})"});
  EXPECT_EQ(Next(watcher), R"(78 {"request_id":")" + second_id + R"(","outcome":"deny","source":"server"})");
  EXPECT_EQ(Resolve(R"({"request_id":")" + second_id + R"(","decision":"allow"})"),
            R"(79 {"ok":false,"error":"no pending permission request with that id"})");
  ASSERT_TRUE(testing_support::WaitUntil([&] { return PromptLogLines(DecisionLog()).size() == 2; },
                                         kPromptEventLimit));
  EXPECT_EQ(PromptLogLines(DecisionLog()).at(1).at("source").as_string(), "server");
  EXPECT_EQ(PromptLogLines(DecisionLog()).at(1).at("agent_id").as_string(), "acp-agent-2");

  // 3. A second interface joining while a prompt waits hears it first;
  // stopping the agent withdraws it for every subscriber.
  Launch(server, registered.Epoch(), 3, "acp-agent-3");
  std::optional<boost::json::object> third = NextPending(watcher);
  ASSERT_TRUE(third) << daemon.Text();
  const std::string third_id(third->at("request_id").as_string());
  std::optional<boost::json::object> third_relayed = NextPending(watcher);
  ASSERT_TRUE(third_relayed);
  BlockingControlClient latecomer(Socket());
  ASSERT_TRUE(latecomer.Send(FrameType::kPermissionSubscribe, ""));
  std::optional<boost::json::object> replayed = NextPending(latecomer);
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->at("request_id").as_string(), third_id);
  EXPECT_EQ(replayed->at("server_request_id").as_string(), "srv-3");

  boost::json::object stop{{"agent_id", "acp-agent-3"},
                           {"epoch", registered.Epoch()},
                           {"seq", 4},
                           {"command_id", "cmd-4"}};
  server.InvokeClient("StopAgentV2", {boost::json::serialize(stop)});
  const std::string withdrawn = R"(78 {"request_id":")" + third_id + R"(","outcome":"withdrawn","source":"agent_gone"})";
  EXPECT_EQ(Next(watcher), withdrawn) << daemon.Text();
  EXPECT_EQ(Next(latecomer), withdrawn);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return PromptLogLines(DecisionLog()).size() == 3; },
                                         kPromptEventLimit));
  EXPECT_EQ(PromptLogLines(DecisionLog()).at(2).at("outcome").as_string(), "withdrawn");

  // What the server heard back about each settled prompt, once the
  // withdrawn one's cancel came (every earlier call rides the same
  // connection before it): the local answer once, as settled elsewhere and
  // never also given up; nothing for its own answer; one cancel for the
  // withdrawn prompt.
  ASSERT_TRUE(server.WaitFor([](const ServerRecords& r) { return !SettledOnServer(r, "srv-3").empty(); },
                             kPromptEventLimit))
      << daemon.Text();
  const ServerRecords heard = server.Records();
  EXPECT_EQ(SettledOnServer(heard, "srv-1"),
            std::vector<std::string>{R"(RespondToPermission "allow_once" "allow")"});
  EXPECT_EQ(SettledOnServer(heard, "srv-2"), std::vector<std::string>{});
  EXPECT_EQ(SettledOnServer(heard, "srv-3"),
            std::vector<std::string>{R"(RespondToPermission2 "cancel" "cancel")"});

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(kPromptEventLimit), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
