// The built daemon hosting a fake `claude` whose hooks are wired (our
// plug-in enabled in its settings): the program calls the daemon's loopback
// bridge at $DRAV_DAEMON_URL the way Claude Code's hooks do, and its
// session-start makes the daemon type the launch prompt. The bridge listens
// on 127.0.0.1 only, answers nothing under another token, and its token
// never reaches the daemon's log. A launch prompt "ask <command>" makes the
// program ask permission to run the command, which the daemon's approval
// policy, the server's judge, a person on the control socket or the server
// answers.

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "core/control/local_frame.h"
#include "tests/support/blocking_control_client.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_run.h"
#include "tests/support/daemon_process.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/hooked_claude_daemon_test.h"
#include "tests/support/loopback_exchange.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/test_dependencies.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_hub_server.h"
#include "tools/test_server/test_permission_hub.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::DaemonProcess;
using testing_support::WaitUntil;

constexpr std::string_view kPrompt = "make the tests pass";

using testing_support::ReadText;

// The status of one request sent as it is to 127.0.0.1:`port`.
int StatusOf(uint16_t port, const std::string& request) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::address_v4::loopback(), port});
  // A refusal (an oversized body) may close the socket before the request
  // is all written: the reply still counts.
  boost::system::error_code ec;
  boost::asio::write(socket, boost::asio::buffer(request), ec);
  std::string reply;
  boost::asio::read(socket, boost::asio::dynamic_buffer(reply), ec);
  return reply.size() >= 12 ? std::stoi(reply.substr(9, 3)) : 0;
}

// The local addresses listening on `port`, from /proc/net/tcp and tcp6
// (hex as the kernel writes them).
std::vector<std::string> ListenersOn(uint16_t port) {
  char wanted[8];
  std::snprintf(wanted, sizeof(wanted), ":%04X", port);
  std::vector<std::string> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(ReadText(table));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A" && local.ends_with(wanted)) found.push_back(local.substr(0, local.find(':')));
    }
  }
  return found;
}

class PermissionBridgeDaemonTest : public testing_support::HookedClaudeDaemonTest {
 protected:
  PermissionBridgeDaemonTest() : HookedClaudeDaemonTest("machine-bridge", "secret-bridge") {}

  // `kind` (a launch kind's name) and `members` go into the command as
  // BorrowedLaunch takes them.
  void Launch(int64_t seq, const std::string& agent_id, std::string_view prompt = kPrompt, std::string kind = "",
              std::vector<std::pair<std::string, std::string>> members = {}) {
    server_.InvokeClient("LaunchAgent", {test_server::BorrowedLaunchCommand({.agent_id = agent_id,
                                                                             .epoch = registered_->Epoch(),
                                                                             .seq = seq,
                                                                             .command_id = "cmd-" + std::to_string(seq),
                                                                             .prompt = std::string(prompt),
                                                                             .vendor = "claude",
                                                                             .repo = repo_.string(),
                                                                             .kind = std::move(kind),
                                                                             .members = std::move(members)})});
  }

  // An unattended reviewer of review flow "run-1", in a worktree of its own
  // (review flows are not certified for Claude Code in a borrowed checkout).
  void LaunchReviewer(int64_t seq, const std::string& agent_id) {
    Launch(seq, agent_id, kPrompt, "ReviewFlow",
           {{"borrowed", "false"}, {"flow_run_id", "\"run-1\""}, {"flow_role", "\"reviewer\""}});
  }
};

// Over 2 s: a real daemon launching a hosted agent.
TEST_F(PermissionBridgeDaemonTest, TheSessionStartHookMakesTheDaemonTypeTheLaunchPrompt) {
  DaemonProcess daemon(Options("bridge-run"));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'bridge-run'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  Launch(1, "agent-1");

  ASSERT_TRUE(WaitUntil([&] { return fs::exists(root_ / "agent-1.session-start"); },
                        testing_support::kDaemonEventLimit))
      << daemon.Text();
  EXPECT_EQ(ReadText(root_ / "agent-1.session-start"), "204");
  // The launch prompt arrives as a paste only after the hook told the
  // daemon the session started.
  ASSERT_TRUE(WaitUntil([&] { return ReadText(root_ / "agent-1.stdin").find(kPrompt) != std::string::npos; },
                        testing_support::kDaemonEventLimit))
      << ReadText(root_ / "agent-1.stdin") << "\n"
      << daemon.Text();
  EXPECT_NE(ReadText(root_ / "agent-1.stdin").find("\x1b[200~" + std::string(kPrompt) + "\x1b[201~"),
            std::string::npos);
  // Its Enter submits it; the prompt-submit hook tells the daemon the turn
  // began, which confirms the prompt's arrival: no second Enter follows.
  EXPECT_TRUE(daemon.WaitForLine("Agent agent-1 received its launch prompt: its hooks reported the turn it started",
                                 testing_support::kDaemonEventLimit))
      << ReadText(root_ / "agent-1.submits") << daemon.Text();
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(root_ / "agent-1.submits"); }, testing_support::kDaemonEventLimit));
  EXPECT_EQ(ReadText(root_ / "agent-1.submits"), "204 \n");
  EXPECT_EQ(daemon.Text().find("launch prompt was not seen to arrive"), std::string::npos) << daemon.Text();

  const std::string url = ReadText(root_ / "agent-1.url");
  constexpr std::string_view kOrigin = "http://127.0.0.1:";
  ASSERT_TRUE(url.starts_with(kOrigin)) << url;
  const size_t slash = url.find('/', kOrigin.size());
  ASSERT_NE(slash, std::string::npos) << url;
  const auto port = static_cast<uint16_t>(std::stoi(url.substr(kOrigin.size(), slash - kOrigin.size())));
  const std::string token = url.substr(slash + 1);
  ASSERT_EQ(token.size(), 32u) << url;
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << url;
  // Loopback only.
  EXPECT_EQ(ListenersOn(port), std::vector<std::string>{"0100007F"});

  const std::string body = R"({"session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","waiting":true})";
  auto post = [&](const std::string& target, const std::string& text) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(text.size()) +
           "\r\n\r\n" + text;
  };
  EXPECT_EQ(StatusOf(port, post("/" + token + "/claude/input-wait", body)), 204);
  EXPECT_EQ(StatusOf(port, post("/0123456789abcdef0123456789abcdef/claude/input-wait", body)), 404);
  EXPECT_EQ(StatusOf(port, post("/" + token + "/gemini/input-wait", body)), 404);
  EXPECT_EQ(StatusOf(port, post("/" + token + "/claude/input-wait", R"({"session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","waiting":"true"})")),
            400);
  EXPECT_EQ(StatusOf(port, post("/" + token + "/claude/input-wait", std::string(135169, ' '))), 413);

  EXPECT_NE(daemon.Text().find("Local permission bridge listening on http://127.0.0.1:" + std::to_string(port) +
                               "/<redacted>"),
            std::string::npos)
      << daemon.Text();
  EXPECT_EQ(daemon.Text().find(token), std::string::npos);
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// Over 2 s: a real daemon launching a hosted agent. Once the launch prompt
// was delivered and its session started, what the start waited on is gone;
// a message the server sends then is still typed and submitted at once.
TEST_F(PermissionBridgeDaemonTest, AMessageAfterTheDeliveredLaunchPromptIsPastedAndSubmitted) {
  DaemonProcess daemon(Options("bridge-message"));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'bridge-message'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  Launch(1, "agent-1");
  ASSERT_TRUE(daemon.WaitForLine("Agent agent-1 received its launch prompt: its hooks reported the turn it started",
                                 testing_support::kDaemonEventLimit))
      << daemon.Text();

  constexpr std::string_view kMessage = "now the docs";
  server_.InvokeClient("SendInput", {R"({"agent_id":"agent-1","text":")" + std::string(kMessage) +
                                     R"(","dispatch_id":"5e000000-0000-0000-0000-000000000001"})"});
  const std::string pasted = "\x1b[200~" + std::string(kMessage) + "\x1b[201~";
  ASSERT_TRUE(WaitUntil([&] { return ReadText(root_ / "agent-1.stdin").find(pasted) != std::string::npos; },
                        testing_support::kDaemonEventLimit))
      << ReadText(root_ / "agent-1.stdin") << "\n"
      << daemon.Text();
  // Its own Enter submits it: the prompt-submit hook reports a second turn.
  EXPECT_TRUE(WaitUntil([&] { return ReadText(root_ / "agent-1.submits") == "204 \n204 \n"; },
                        testing_support::kDaemonEventLimit))
      << ReadText(root_ / "agent-1.submits") << daemon.Text();
  EXPECT_EQ(daemon.Text().find("still starting"), std::string::npos) << daemon.Text();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

constexpr std::string_view kHookDeny =
    R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny"}}})";
constexpr std::string_view kHookAllow =
    R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})";

std::vector<boost::json::object> DecisionLogLines(const fs::path& path) {
  std::vector<boost::json::object> lines;
  std::istringstream in(ReadText(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(boost::json::parse(line).as_object());
  }
  return lines;
}

// Over 2 s: a real daemon launching four hosted agents.
TEST_F(PermissionBridgeDaemonTest, PermissionRequestsAreAnsweredByPolicyJudgePersonAndServer) {
  fs::create_directories(root_ / "config");
  std::ofstream(root_ / "config" / "approvals.yaml")
      << "version: 1\nrules:\n  - {match: {kind: shell, command: ['rm *']}, outcome: deny}\n"
      << "judge: {mode: unmatched}\n";
  test_server::TestPermissionHub prompts(server_);
  DaemonProcess daemon(Options("bridge-ask"));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'bridge-ask'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  const fs::path decisions = root_ / "daemons" / "bridge-ask" / "permission-decisions.jsonl";
  const std::string socket = (root_ / "daemons" / "bridge-ask.sock").string();
  auto answered = [&](const std::string& agent) {
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(root_ / (agent + ".permission")); },
                          testing_support::kDaemonEventLimit))
        << daemon.Text();
    return ReadText(root_ / (agent + ".permission"));
  };
  auto next_frame = [](testing_support::BlockingControlClient& client) {
    std::optional<LocalFrame> frame = client.Read();
    return frame ? std::to_string(static_cast<int>(frame->type)) + " " + frame->text : std::string("(none)");
  };

  // 1. The policy denies rm at once: the decision is logged as the
  // policy's and reported to the server with the rule that matched.
  Launch(1, "agent-1", "ask rm -rf build");
  EXPECT_EQ(answered("agent-1"), "200 " + std::string(kHookDeny));
  ASSERT_EQ(DecisionLogLines(decisions).size(), 1u) << ReadText(decisions);
  EXPECT_EQ(DecisionLogLines(decisions)[0].at("source"), "policy");
  EXPECT_EQ(DecisionLogLines(decisions)[0].at("outcome"), "deny");
  EXPECT_EQ(DecisionLogLines(decisions)[0].at("tool_name"), "Bash");
  ASSERT_TRUE(WaitUntil([&] { return !server_.run_events().PostsOf("PolicyDecisionEventV1", "agent-1").empty(); },
                        testing_support::kDaemonEventLimit))
      << daemon.Text();
  {
    const boost::json::object posted =
        boost::json::parse(server_.run_events().PostsOf("PolicyDecisionEventV1", "agent-1")[0].body).as_object();
    EXPECT_EQ(boost::json::serialize(posted.at("data").at("matched_rules")),
              R"([{"scope":"user","rule_index":0,"outcome":"deny","reason":null}])");
    EXPECT_EQ(posted.at("data").at("effective_outcome"), "deny");
  }

  // 2. No rule covers make and the judge is unsure: a person subscribed on
  // the control socket sees the prompt while the server is asked too, and
  // the person's allow answers the hook and is relayed to the server.
  testing_support::BlockingControlClient watcher(socket);
  ASSERT_TRUE(watcher.Send(FrameType::kPermissionSubscribe, ""));
  Launch(2, "agent-2", "ask make");
  std::optional<LocalFrame> shown = watcher.Read();
  ASSERT_TRUE(shown && shown->type == FrameType::kPermissionPending) << daemon.Text();
  const boost::json::object prompt = boost::json::parse(shown->text).as_object();
  EXPECT_EQ(prompt.at("agent_id"), "agent-2");
  EXPECT_EQ(prompt.at("vendor"), "claude");
  EXPECT_EQ(prompt.at("tool_name"), "Bash");
  const std::string request_id(prompt.at("request_id").as_string());
  std::optional<LocalFrame> relayed = watcher.Read();
  ASSERT_TRUE(relayed && relayed->type == FrameType::kPermissionPending);
  EXPECT_EQ(boost::json::parse(relayed->text).at("server_request_id"), "perm-1");
  ASSERT_EQ(prompts.Requests().size(), 1u);
  EXPECT_NE(prompts.Requests()[0].find(R"("tool_name":"Bash")"), std::string::npos) << prompts.Requests()[0];
  {
    testing_support::BlockingControlClient person(socket);
    ASSERT_TRUE(person.Send(FrameType::kPermissionResolve,
                            R"({"request_id":")" + request_id + R"(","decision":"allow"})"));
    EXPECT_EQ(next_frame(person), R"(79 {"ok":true,"error":null})");
  }
  EXPECT_EQ(answered("agent-2"), "200 " + std::string(kHookAllow));
  EXPECT_TRUE(server_.WaitFor(
      [](const test_server::ServerRecords& r) {
        return std::any_of(r.messages.begin(), r.messages.end(), [](const auto& m) {
          return m.message.target == "RespondToPermission" && m.message.arguments.size() > 2 &&
                 m.message.arguments[1] == "\"perm-1\"" && m.message.arguments[2] == "\"allow\"";
        });
      },
      testing_support::kDaemonEventLimit))
      << daemon.Text();
  EXPECT_EQ(next_frame(watcher), R"(78 {"request_id":")" + request_id + R"(","outcome":"allow","source":"app"})");

  // 3. The server answers the next one, with a message for the agent.
  Launch(3, "agent-3", "ask make");
  ASSERT_TRUE(WaitUntil([&] { return prompts.Requests().size() == 2; }, testing_support::kDaemonEventLimit))
      << daemon.Text();
  prompts.Resolve("perm-2", R"({"behavior":"deny","message":"not on a Friday"})");
  EXPECT_EQ(answered("agent-3"),
            R"(200 {"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny",)"
            R"("message":"not on a Friday"}}})");

  // 4. The judge denies: answered at once, as the policy's decision. It was
  // told what the person typed in the session and the command the person
  // refused earlier, read from the session's transcript.
  fs::copy_file(fs::path(DRAV_SOURCE_DIR) / "tests/support/fixtures/claude/judged_session.jsonl",
                root_ / "transcript.template");
  server_.policy_judge().Script({.body = R"({"outcome":"deny"})"});
  const size_t judged_before = server_.policy_judge().Requests().size();
  Launch(4, "agent-4", "ask make");
  EXPECT_EQ(answered("agent-4"), "200 " + std::string(kHookDeny));
  EXPECT_EQ(prompts.Requests().size(), 2u);
  {
    const std::vector<test_server::PolicyJudgeRequest> judged = server_.policy_judge().Requests();
    ASSERT_EQ(judged.size(), judged_before + 1) << daemon.Text();
    const boost::json::object asked = boost::json::parse(judged.back().body).as_object();
    EXPECT_EQ(asked.at("agent_id"), "agent-4");
    EXPECT_EQ(boost::json::serialize(asked.at("turns")),
              R"({"user_messages":[{"id":"7c000001-1c2d-4e5f-8a9b-000000000001","prompt_id":"prompt-1"}],)"
              R"("tool_use_id":"toolu_agent-4"})");
    const boost::json::array& refused = asked.at("refusals").at("entries").as_array();
    EXPECT_TRUE(std::any_of(refused.begin(), refused.end(),
                            [](const boost::json::value& entry) {
                              return entry.at("tool_use_id") == "toolu_01Clean" && entry.at("tool") == "Bash" &&
                                     entry.at("target") == "rm -rf build";
                            }))
        << asked;
    // The scan state stays for the session's next judgement.
    std::string key(asked.at("session_id").as_string());
    std::erase(key, '-');
    EXPECT_TRUE(fs::exists(root_ / "config" / "policy" / "judge" / (key + ".json"))) << asked;
  }
  const std::vector<boost::json::object> lines = DecisionLogLines(decisions);
  ASSERT_EQ(lines.size(), 4u) << ReadText(decisions);
  EXPECT_EQ(lines[1].at("source"), "app");
  EXPECT_EQ(lines[2].at("source"), "server");
  EXPECT_EQ(lines[3].at("source"), "policy");
  EXPECT_EQ(lines[3].at("agent_id"), "agent-4");

  // Another token is answered 404 before anything reads the call.
  const std::string url = ReadText(root_ / "agent-1.url");
  const auto port = static_cast<uint16_t>(std::stoi(url.substr(17, url.rfind('/') - 17)));
  const std::string call = R"({"session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","tool_name":"Bash"})";
  EXPECT_EQ(StatusOf(port, "POST /0123456789abcdef0123456789abcdef/claude/permission-request HTTP/1.1\r\n"
                           "Host: 127.0.0.1\r\nContent-Length: " + std::to_string(call.size()) + "\r\n\r\n" + call),
            404);
  EXPECT_EQ(daemon.Text().find(url.substr(url.rfind('/') + 1)), std::string::npos);
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// A Codex permission hook is decided by Codex's own policy seam: a command
// the user's approvals.yaml allows is answered at once, no person or server
// prompt is raised, and the server hears one decision event of that seam.
TEST_F(PermissionBridgeDaemonTest, CodexHookCallsAreDecidedByTheCodexPolicySeam) {
  fs::create_directories(root_ / "config");
  std::ofstream(root_ / "config" / "approvals.yaml")
      << "version: 1\nrules:\n  - {match: {kind: shell, command: ['make *']}, outcome: allow}\n";
  test_server::TestPermissionHub prompts(server_);
  DaemonProcess daemon(Options("bridge-codex"));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'bridge-codex'", testing_support::kDaemonConnectLimit))
      << daemon.Text();

  Launch(1, "agent-c", "codex ask make test");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(root_ / "agent-c.permission"); }, testing_support::kDaemonEventLimit))
      << daemon.Text();
  EXPECT_EQ(ReadText(root_ / "agent-c.permission"), "200 " + std::string(kHookAllow));
  ASSERT_TRUE(WaitUntil([&] { return !server_.run_events().PostsOf("PolicyDecisionEventV1", "agent-c").empty(); },
                        testing_support::kDaemonEventLimit))
      << daemon.Text();
  const auto posts = server_.run_events().PostsOf("PolicyDecisionEventV1", "agent-c");
  ASSERT_EQ(posts.size(), 1u);
  const boost::json::object data = boost::json::parse(posts[0].body).as_object().at("data").as_object();
  EXPECT_EQ(data.at("seam"), "hosted_codex_permission");
  EXPECT_EQ(data.at("vendor"), "codex");
  EXPECT_EQ(data.at("requested_outcome"), "allow");
  EXPECT_EQ(data.at("effective_outcome"), "allow");
  EXPECT_TRUE(prompts.Requests().empty());
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// Stops at Claude Code's workspace-trust dialog, drawn in two pieces with
// colours in between, and waits there for a person.
constexpr std::string_view kTrustDialogClaude = R"PY(
import os, sys
if sys.argv[1:2] == ["--version"]:
    print("2.1.0 (Claude Code)")
    sys.exit(0)
os.write(1, "\x1b[1mDo you trust the files in this\x1b[0m folder?\r\n".encode())
os.write(1, "\u276f 1. Yes, proceed\r\n  2. No, exit\r\n".encode())
while os.read(0, 4096):
    pass
)PY";

// Over 2 s: a real daemon launching a hosted agent, an unattended reviewer.
TEST_F(PermissionBridgeDaemonTest, AReviewerStuckOnTheWorkspaceTrustDialogFailsWithWhatToDo) {
  std::ofstream(bin_ / "claude", std::ios::trunc) << "#!" << testing_support::PythonInterpreter() << "\n"
                                                  << kTrustDialogClaude;
  DaemonProcess daemon(Options("bridge-trust"));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'bridge-trust'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  LaunchReviewer(1, "agent-1");
  std::string reason;
  EXPECT_TRUE(server_.WaitFor(
      [&](const test_server::ServerRecords& r) {
        for (const auto& m : r.messages) {
          if (m.message.target != "LaunchFailed" || m.message.arguments.empty()) continue;
          const boost::json::object failed = boost::json::parse(m.message.arguments[0]).as_object();
          if (failed.at("agent_id") == "agent-1") reason = std::string(failed.at("reason").as_string());
        }
        return !reason.empty();
      },
      testing_support::kDaemonEventLimit))
      << daemon.Text();
  EXPECT_NE(reason.find("Claude is blocked on the workspace-trust dialog and cannot be accepted unattended. Trust the "
                        "folder once by launching Claude interactively in it, then retry the launch."),
            std::string::npos)
      << reason << daemon.Text();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// Claude Code's output as a live terminal carries it: a long stretch of
// coloured tool output redrawn in place, then `dialog` (a Python string
// literal), all written in pieces of 390 to 1,150 bytes; then it waits.
std::string SmallWritesClaude(std::string_view dialog) {
  return std::string(R"PY(
import os, sys
if sys.argv[1:2] == ["--version"]:
    print("2.1.0 (Claude Code)")
    sys.exit(0)
out = []
for i in range(3000):
    out.append("\x1b[%d;1H\x1b[2K\x1b[38;5;%dm\u23fa Bash(make -j%d)\x1b[0m\r\n  \u23bf  unit %d\x1b[K\r\n"
               % (i % 30 + 1, i % 256, i, i))
data = ("".join(out) + )PY") + std::string(dialog) + R"PY().encode()
sizes = [390, 1150, 611, 904, 433]
at = 0
k = 0
while at < len(data):
    os.write(1, data[at:at + sizes[k % len(sizes)]])
    at += sizes[k % len(sizes)]
    k += 1
while os.read(0, 4096):
    pass
)PY";
}

// The record of the first `target` invocation naming `agent` (and holding
// `fragment`), or empty.
std::string FirstRecordNaming(test_server::TestHubServer& server, const std::string& target, const std::string& agent,
                              std::string_view fragment = {}) {
  std::string record;
  server.WaitFor(
      [&](const test_server::ServerRecords& r) {
        for (const auto& m : r.messages) {
          if (m.message.target == target && m.record.find(agent) != std::string::npos &&
              m.record.find(fragment) != std::string::npos) {
            record = m.record;
            return true;
          }
        }
        return false;
      },
      testing_support::kDaemonEventLimit);
  return record;
}

// Over 2 s: a real daemon launching a hosted agent, an unattended reviewer.
TEST_F(PermissionBridgeDaemonTest, TheBypassConsentDrawnInSmallPiecesAfterMuchOutputFailsAReviewersLaunch) {
  std::ofstream(bin_ / "claude", std::ios::trunc)
      << "#!" << testing_support::PythonInterpreter() << "\n"
      << SmallWritesClaude(
             R"("\x1b[2J\x1b[H\x1b[1;31mWARNING:\x1b[0m Claude Code running in Bypass Permissions mode\r\n")"
             R"( "\x1b[5;3H\x1b[1m\u276f 1. No, exit\x1b[0m\r\n\x1b[6;3H  2. Yes, I accept\r\n")");
  DaemonProcess daemon(Options("bridge-small-bypass"));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'bridge-small-bypass'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  LaunchReviewer(1, "agent-1");
  const std::string failed = FirstRecordNaming(server_, "LaunchFailed", "agent-1");
  EXPECT_NE(failed.find("Claude is blocked on the Bypass-Permissions consent dialog"), std::string::npos)
      << failed << "\n" << daemon.Text();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// Over 2 s: a real daemon launching a hosted agent.
TEST_F(PermissionBridgeDaemonTest, AMenuDrawnInSmallPiecesAfterMuchOutputReachesTheServer) {
  std::ofstream(bin_ / "claude", std::ios::trunc)
      << "#!" << testing_support::PythonInterpreter() << "\n"
      << SmallWritesClaude(
             R"("\x1b[2J\x1b[H\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\r\n Do you want to create notes.md?\r\n\r\n")"
             R"( " \u276f 1. Yes\r\n   2. No\r\n\r\n Enter to confirm \u00b7 Esc to cancel\r\n")");
  DaemonProcess daemon(Options("bridge-small-menu"));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'bridge-small-menu'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  Launch(1, "agent-1");
  // The screen is read as the pieces come: the dialog may first be reported
  // half drawn, and again once its options are all there.
  const std::string dialog =
      FirstRecordNaming(server_, "ReportAgentTerminalDialog", "agent-1", R"("options":["Yes","No"])");
  EXPECT_NE(dialog.find("Do you want to create notes.md?"), std::string::npos) << dialog << "\n" << daemon.Text();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// Where an agent's hooks reach the bridge: its port and the agent's token,
// read from the base URL its program was given.
struct HookAddress {
  uint16_t port = 0;
  std::string token;
};

HookAddress AddressOf(const std::string& url) {
  constexpr std::string_view kOrigin = "http://127.0.0.1:";
  const size_t slash = url.find('/', kOrigin.size());
  if (!url.starts_with(kOrigin) || slash == std::string::npos) return {};
  return {static_cast<uint16_t>(std::stoi(url.substr(kOrigin.size(), slash - kOrigin.size()))),
          url.substr(slash + 1)};
}

// A hook's POST under `address`'s token; `host` as the Host header, none
// when empty.
std::string HookPost(const HookAddress& address, std::string_view route, std::string_view body,
                     std::optional<std::string> host = std::nullopt) {
  const std::string header =
      host ? (host->empty() ? std::string() : "Host: " + *host + "\r\n") : "Host: 127.0.0.1:" + std::to_string(address.port) + "\r\n";
  return "POST /" + address.token + std::string(route) + " HTTP/1.1\r\n" + header +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// The reply to `request` sent to 127.0.0.1:`port` from a thread of its own,
// as "<status>" or "<status> <body>"; none when no reply came within
// `limit` (the call was held).
std::optional<std::string> ReplyWithin(uint16_t port, const std::string& request,
                                       std::chrono::milliseconds limit = testing_support::kDaemonEventLimit) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::address_v4::loopback(), port});
  std::atomic<bool> done = false;
  std::string reply;
  std::thread client([&] {
    boost::system::error_code ec;
    boost::asio::write(socket, boost::asio::buffer(request), ec);
    boost::asio::read(socket, boost::asio::dynamic_buffer(reply), ec);
    done = true;
  });
  const bool answered = WaitUntil([&] { return done.load(); }, limit);
  if (!answered) ::shutdown(socket.native_handle(), SHUT_RDWR);
  client.join();
  if (!answered) return std::nullopt;
  const std::string body = testing_support::BodyOfReply(reply);
  return std::to_string(testing_support::StatusOfReply(reply)) + (body.empty() ? "" : " " + body);
}

constexpr std::string_view kCallSession = "9b2e6c1a-4d3f-4e8a-9c7b-5a1d2e3f4a5b";

// A permission request's body as the plug-in's hook posts it.
std::string HookCall(std::string_view session, std::string_view agent, std::string_view tool_input) {
  return R"({"session_id":")" + std::string(session) + R"(","agent_id":")" + std::string(agent) +
         R"(","tool_name":"Bash","tool_input":)" + std::string(tool_input) + "}";
}

std::string CommandInput(std::string_view command) {
  return R"({"command":)" + boost::json::serialize(boost::json::string_view(command.data(), command.size())) + "}";
}

// Waits for the launched agent's session-start hook and gives its address.
HookAddress StartedAgent(const fs::path& root, const std::string& agent, const DaemonProcess& daemon) {
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(root / (agent + ".session-start")); },
                        testing_support::kDaemonEventLimit))
      << daemon.Text();
  EXPECT_EQ(ReadText(root / (agent + ".session-start")), "204") << agent;
  return AddressOf(ReadText(root / (agent + ".url")));
}

// Over 2 s: a real daemon launching two hosted agents.
TEST_F(PermissionBridgeDaemonTest, AnAgentsTokenSpeaksForThatAgentAloneAndBadCallsAreAnsweredAtOnce) {
  test_server::TestPermissionHub prompts(server_);
  DaemonProcess daemon(Options("bridge-tokens"));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'bridge-tokens'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  Launch(1, "agent-1");
  Launch(2, "agent-2");
  const HookAddress one = StartedAgent(root_, "agent-1", daemon);
  const HookAddress two = StartedAgent(root_, "agent-2", daemon);
  ASSERT_NE(one.port, 0);
  EXPECT_EQ(one.port, two.port);
  EXPECT_NE(one.token, two.token);
  EXPECT_EQ(daemon.Text().find(one.token), std::string::npos);

  // Nothing here is the calling agent's own call, so nothing waits for a
  // person or the server.
  const std::string deny = "200 " + std::string(kHookDeny);
  const std::string make = CommandInput("make");
  // agent-1's token with its own agent id and agent-2's session.
  const std::string session_two = ReadText(root_ / "agent-2.session");
  ASSERT_FALSE(session_two.empty());
  const std::pair<std::string, std::string> refused[] = {
      {HookCall(kCallSession, "agent-2", make), deny},
      {HookCall(session_two, "agent-1", make), deny},
      {HookCall(kCallSession, "agent-9", make), deny},
      {HookCall(std::string(10240, 'a'), "agent-1", make), "400"},
      {HookCall("../..", "agent-1", make), "400"},
      {HookCall(kCallSession, "agent-1", R"({"command":"make\u0000 clean"})"), "400"},
      {HookCall(kCallSession, "agent-1", R"("make")"), "400"},
      {HookCall(kCallSession, "agent-1", "null"), "400"},
      {HookCall(kCallSession, "agent-1", R"({"command":["make","clean"]})"), "400"},
      {R"({"session_id":12345,"agent_id":"agent-1","tool_name":"Bash","tool_input":{"command":"make"}})", "400"},
      {R"({"session_id":")" + std::string(kCallSession) + R"(","agent_id":7,"tool_name":"Bash","tool_input":{}})",
       "400"},
  };
  for (const auto& [body, expected] : refused) {
    const std::optional<std::string> reply = ReplyWithin(one.port, HookPost(one, "/claude/permission-request", body));
    ASSERT_TRUE(reply) << "held: " << body.substr(0, 200);
    EXPECT_EQ(*reply, expected) << body.substr(0, 200);
  }
  // A body length that is negative or given twice; a Host given twice, the
  // bridge's own first or second.
  const std::string call = HookCall(kCallSession, "agent-1", make);
  const std::string request_line = "POST /" + one.token + "/claude/permission-request HTTP/1.1\r\n";
  const std::string own_host = "Host: 127.0.0.1:" + std::to_string(one.port) + "\r\n";
  const std::string length = "Content-Length: " + std::to_string(call.size()) + "\r\n";
  const std::string type = "Content-Type: application/json\r\n";
  for (const std::string& headers :
       {own_host + type + "Content-Length: -1\r\n", own_host + type + length + length,
        own_host + own_host + type + length, own_host + "Host: evil.example\r\n" + type + length,
        "Host: evil.example\r\n" + own_host + type + length}) {
    EXPECT_EQ(ReplyWithin(one.port, request_line + headers + "\r\n" + call), "400") << headers;
  }
  // One Host of the bridge's own is still heard.
  const std::string other_agent = HookCall(kCallSession, "agent-2", make);
  EXPECT_EQ(ReplyWithin(one.port, request_line + own_host + type + "Content-Length: " +
                                      std::to_string(other_agent.size()) + "\r\n\r\n" + other_agent),
            deny);
  EXPECT_TRUE(prompts.Requests().empty());
  EXPECT_TRUE(DecisionLogLines(root_ / "daemons" / "bridge-tokens" / "permission-decisions.jsonl").empty());
  // The log names the session as the daemon keys it, without its dashes.
  std::string logged_two = session_two;
  std::erase(logged_two, '-');
  EXPECT_TRUE(daemon.WaitForLine("asked under agent agent-1's bridge token for session " + logged_two)) << daemon.Text();

  // Connections that never send a request are noted together.
  {
    boost::asio::io_context io;
    std::vector<boost::asio::ip::tcp::socket> idle;
    for (int i = 0; i < 3; ++i) {
      idle.emplace_back(io).connect({boost::asio::ip::address_v4::loopback(), one.port});
    }
    for (auto& socket : idle) {
      std::string reply;
      boost::system::error_code ec;
      boost::asio::read(socket, boost::asio::dynamic_buffer(reply), ec);
      EXPECT_EQ(testing_support::StatusOfReply(reply), 500);
    }
    ASSERT_TRUE(daemon.WaitForLine("connection(s) sent no request within 2 s")) << daemon.Text();
    size_t notes = 0;
    for (const std::string& line : daemon.Lines()) notes += line.find("sent no request within 2 s") != std::string::npos;
    EXPECT_EQ(notes, 1u) << daemon.Text();
    EXPECT_EQ(daemon.Text().find("the request did not arrive within 2 s"), std::string::npos);
  }

  // Only the bridge's own address names it: a page of another site that
  // resolves to loopback sends its own name.
  const std::string wait = R"({"session_id":")" + std::string(kCallSession) + R"(","waiting":false})";
  const std::string port = std::to_string(one.port);
  const std::pair<std::optional<std::string>, std::string> hosts[] = {
      {std::nullopt, "204"},        {"127.0.0.1", "204"},         {"localhost:" + port, "403"},
      {"evil.example:" + port, "403"}, {"127.0.0.1:1" + port, "403"}, {"", "403"},
  };
  for (const auto& [host, expected] : hosts) {
    EXPECT_EQ(ReplyWithin(one.port, HookPost(one, "/claude/input-wait", wait, host)), expected) << host.value_or("(own)");
  }

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// Another user of this machine is refused; the daemon's own user is not.
// Over 2 s: a real daemon launching a hosted agent.
TEST_F(PermissionBridgeDaemonTest, AnotherUsersCallIsRefusedAndTheDaemonsOwnUsersIsAnsweredAsRoot) {
  DRAV_NEEDS_ROOT("it calls the bridge as another user, which only root can become");
  DRAV_NEEDS(testing_support::MissingProgram("curl"));
  DaemonProcess daemon(Options("bridge-users"));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'bridge-users'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  Launch(1, "agent-1");
  StartedAgent(root_, "agent-1", daemon);
  const std::string wait = R"({"session_id":")" + std::string(kCallSession) + R"(","waiting":false})";
  const std::string url = ReadText(root_ / "agent-1.url") + "/claude/input-wait";
  const std::vector<std::string> curl = {"/usr/bin/env",
                                         "curl",
                                         "-s",
                                         "-o",
                                         "/dev/null",
                                         "-w",
                                         "%{http_code}",
                                         "--noproxy",
                                         "*",
                                         "-H",
                                         "Content-Type: application/json",
                                         "--data",
                                         wait,
                                         url};
  EXPECT_EQ(testing_support::RunChild(curl).stdout_text, "204");
  std::vector<std::string> other = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  other.insert(other.end(), curl.begin(), curl.end());
  EXPECT_EQ(testing_support::RunChild(other).stdout_text, "403");
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// Over 2 s: a real daemon launching a hosted agent.
TEST_F(PermissionBridgeDaemonTest, ADenyRuleOnAProgramAlsoDeniesItByPathOrEscapedName) {
  fs::create_directories(root_ / "config");
  std::ofstream(root_ / "config" / "approvals.yaml")
      << "version: 1\nrules:\n  - {match: {kind: shell, command: ['rm *']}, outcome: deny}\n";
  DaemonProcess daemon(Options("bridge-rm"));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'bridge-rm'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  Launch(1, "agent-1");
  const HookAddress address = StartedAgent(root_, "agent-1", daemon);
  for (const std::string_view command : {"/bin/rm -rf build", "/usr/bin/rm -rf build", "./rm -rf build",
                                         "r\\m -rf build", "cd src && \\rm -rf ../build"}) {
    const std::optional<std::string> reply = ReplyWithin(
        address.port,
        HookPost(address, "/claude/permission-request", HookCall(kCallSession, "agent-1", CommandInput(command))));
    ASSERT_TRUE(reply) << "held for a person: " << command;
    EXPECT_EQ(*reply, "200 " + std::string(kHookDeny)) << command;
  }
  const std::vector<boost::json::object> lines =
      DecisionLogLines(root_ / "daemons" / "bridge-rm" / "permission-decisions.jsonl");
  ASSERT_EQ(lines.size(), 5u);
  for (const boost::json::object& line : lines) {
    EXPECT_EQ(line.at("source"), "policy");
    EXPECT_EQ(line.at("outcome"), "deny");
  }
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// Over 2 s: a real daemon launching a hosted agent.
TEST_F(PermissionBridgeDaemonTest, APromptWhoseHookWentAwayIsWithdrawnAndALateAnswerRefused) {
  test_server::TestPermissionHub prompts(server_);
  DaemonProcess daemon(Options("bridge-gone"));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'bridge-gone'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  const std::string socket = (root_ / "daemons" / "bridge-gone.sock").string();
  Launch(1, "agent-1");
  const HookAddress address = StartedAgent(root_, "agent-1", daemon);
  testing_support::BlockingControlClient watcher(socket);
  ASSERT_TRUE(watcher.Send(FrameType::kPermissionSubscribe, ""));

  // The hook asks and its request goes away (the vendor gave up on it)
  // while a person and the server are asked.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket hook(io);
  hook.connect({boost::asio::ip::address_v4::loopback(), address.port});
  boost::asio::write(
      hook, boost::asio::buffer(HookPost(address, "/claude/permission-request",
                                         HookCall(kCallSession, "agent-1", CommandInput("make")))));
  std::optional<LocalFrame> shown = watcher.Read();
  ASSERT_TRUE(shown && shown->type == FrameType::kPermissionPending) << daemon.Text();
  const std::string request_id(boost::json::parse(shown->text).at("request_id").as_string());
  std::optional<LocalFrame> relayed = watcher.Read();
  ASSERT_TRUE(relayed && relayed->type == FrameType::kPermissionPending) << daemon.Text();
  EXPECT_EQ(boost::json::parse(relayed->text).at("server_request_id"), "perm-1");
  hook.close();

  std::optional<LocalFrame> withdrawn = watcher.Read();
  ASSERT_TRUE(withdrawn) << daemon.Text();
  EXPECT_EQ(static_cast<int>(withdrawn->type), static_cast<int>(FrameType::kPermissionResolved));
  EXPECT_EQ(withdrawn->text, R"({"request_id":")" + request_id + R"(","outcome":"withdrawn","source":"hook_gone"})");
  EXPECT_TRUE(server_.WaitFor(
      [](const test_server::ServerRecords& r) {
        return std::any_of(r.messages.begin(), r.messages.end(), [](const auto& m) {
          return m.message.target == "RespondToPermission2" && !m.message.arguments.empty() &&
                 m.message.arguments[0].find("perm-1") != std::string::npos &&
                 m.message.arguments[0].find("hook_gone") != std::string::npos;
        });
      },
      testing_support::kDaemonEventLimit))
      << daemon.Text();

  // A person's answer after that is refused, and the server never hears an
  // allow for the call.
  {
    testing_support::BlockingControlClient person(socket);
    ASSERT_TRUE(person.Send(FrameType::kPermissionResolve,
                            R"({"request_id":")" + request_id + R"(","decision":"allow"})"));
    std::optional<LocalFrame> answer = person.Read();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->text.starts_with(R"({"ok":false)")) << answer->text;
  }
  prompts.Resolve("perm-1", R"({"behavior":"allow"})");
  const std::vector<boost::json::object> lines =
      DecisionLogLines(root_ / "daemons" / "bridge-gone" / "permission-decisions.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("outcome"), "withdrawn");
  EXPECT_EQ(lines[0].at("source"), "hook_gone");
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
  for (const auto& m : server_.Records().messages) {
    if (m.message.target != "RespondToPermission" && m.message.target != "RespondToPermission2") continue;
    for (const std::string& argument : m.message.arguments) EXPECT_EQ(argument.find("allow"), std::string::npos);
  }
}

// Over 2 s: a real daemon launching a hosted agent. The judge answers 500
// with a body larger than the daemon would ever read.
TEST_F(PermissionBridgeDaemonTest, AJudgesErrorStatusIsAnHttpErrorWhateverItsBody) {
  fs::create_directories(root_ / "config");
  std::ofstream(root_ / "config" / "approvals.yaml") << "version: 1\nrules: []\njudge: {mode: unmatched}\n";
  server_.policy_judge().Script({.status = 500, .body = std::string(65 * 1024 * 1024, 'e')});
  DaemonProcess daemon(Options("bridge-judge"));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'bridge-judge'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  Launch(1, "agent-1", "ask make");
  ASSERT_TRUE(WaitUntil([&] { return !server_.run_events().PostsOf("PolicyDecisionEventV1", "agent-1").empty(); },
                        testing_support::kDaemonEventLimit))
      << daemon.Text();
  const boost::json::object data =
      boost::json::parse(server_.run_events().PostsOf("PolicyDecisionEventV1", "agent-1")[0].body)
          .as_object()
          .at("data")
          .as_object();
  EXPECT_EQ(data.at("failure_class"), "judge_http_error");
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
