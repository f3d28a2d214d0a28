// The built daemon hosting OpenCode, Kiro and Grok over ACP, each vendor
// played by the ACP test agent (tests/support/acp_runtime_agent.py) behind
// the vendor's program name, which records its arguments, its environment
// and every line it is sent:
// - an OpenCode reviewer runs confined (an isolated home, the deny-by-default
//   permission table, no OPENCODE_CONFIG), its session's MCP servers see the
//   user's home, and its reviewer directory is gone once it stopped;
// - a Kiro reviewer trusts exactly its built-in read tools and the result
//   channel's tools, and is reaped when a server it was not given starts;
//   a homes root others may read refuses it before anything is started;
// - Grok's ask-user question reaches the server and its answer comes back in
//   the CLI's shape, its turn usage becomes a "token_usage" envelope, and its
//   reviewer's session is opened with its profile and calls its result
//   channel's tool without a person;
// - a program that refuses the daemon's arguments fails its launch with the
//   first line of its own standard error;
// - a Grok child and a Claude Code child on a pseudo-terminal carry their
//   agent id, this daemon's id and run and the server's URL (the Claude one
//   also the daemon's permission bridge), and none of the markers the
//   daemon itself inherited from whoever started it.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/harness/hosted_agent.h"
#include "core/process/process_identity.h"
#include "tests/support/build_paths.h"
#include "tests/support/daemon_process.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_acp_hub.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using signalr::MessageType;
using test_server::ServerRecords;
using testing_support::DaemonProcess;
using testing_support::WaitUntil;

const fs::path kSeamsAgent = fs::path(DRAV_SOURCE_DIR) / "tests" / "support" / "acp_runtime_agent.py";

class AcpVendorSeamsDaemonTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "bin");
    repo_ = sandbox_.InitRepo("repo");
    sandbox_.Git(repo_, {"remote", "add", "origin", "https://github.com/octo-org/demo-repo.git"});
    // The tool's own program: reviewers' MCP servers are started with it.
    WriteProgram("drav", "exit 0\n");
    ASSERT_TRUE(server_.Start());
    registered_.emplace(server_);
    server_.auth().AcceptClientCredentials("machine-seams", "secret-seams");
  }

  // The daemon stops before its files are removed.
  void TearDown() override {
    daemon_.reset();
    ScratchDirTest::TearDown();
  }

  void WriteProgram(const std::string& name, const std::string& body) const {
    const fs::path program = root_ / "bin" / name;
    std::ofstream(program) << "#!/bin/sh\n" << body;
    fs::permissions(program, fs::perms::owner_all);
  }

  // `program` is the test agent: each start of agent `id` records its
  // arguments and environment in <id>.start.json and its lines in <id>.log
  // (the agent id is the daemon's agent marker).
  // `version` is what it runs for "--version".
  void StandIn(const std::string& program, const std::string& options = "",
               const std::string& version = "echo 1.4.0") const {
    WriteProgram(program, "if [ \"$1\" = --version ]; then " + version +
                              "; exit 0; fi\n"
                              "id=\"${DRAV_AGENT_ID:-unknown}\"\n"
                              "exec python3 '" +
                              kSeamsAgent.string() + "' --log \"" + root_.string() + "/$id.log\" --start-record \"" +
                              root_.string() + "/$id.start.json\" " + options + " -- \"$@\"\n");
  }

  DaemonProcess& StartDaemon(const std::map<std::string, std::optional<std::string>>& extra = {}) {
    const char* path = std::getenv("PATH");
    std::map<std::string, std::optional<std::string>> env = {
        {"DRAV_URL", server_.base_url()},
        {"DRAV_CLIENT_ID", "machine-seams"},
        {"DRAV_CLIENT_SECRET", "secret-seams"},
        {"PATH", (root_ / "bin").string() + ":" + (path ? path : "")}};
    for (const auto& [name, value] : extra) env[name] = value;
    DaemonProcess& daemon = daemon_.emplace(
        testing_support::DaemonProcessOptions{.args = {"--name", "seams"},
                                              .env = testing_support::IsolatedDaemonEnvironment(root_, env),
                                              .new_session = true});
    EXPECT_TRUE(daemon.WaitForLine("Connected and registered as 'seams'", testing_support::kDaemonConnectLimit))
        << daemon.Text();
    return daemon;
  }

  // A numbered launch of `vendor` in a worktree of its own.
  void Launch(int64_t seq, const std::string& agent_id, const std::string& vendor, const std::string& prompt,
              bool review) {
    test_server::BorrowedLaunch launch{.agent_id = agent_id,
                                       .epoch = registered_->Epoch(),
                                       .seq = seq,
                                       .command_id = "cmd-" + std::to_string(seq),
                                       .prompt = prompt,
                                       .vendor = vendor,
                                       .repo = repo_.string(),
                                       .kind = review ? "ReviewFlow" : "",
                                       .members = {{"borrowed", "false"}}};
    server_.InvokeClient("LaunchAgent", {test_server::BorrowedLaunchCommand(launch)});
  }

  std::vector<bj::object> Frames(const std::string& agent_id) const {
    std::vector<bj::object> frames;
    for (const std::string& line : testing_support::ReadLines((root_ / (agent_id + ".log")).string())) {
      boost::system::error_code ec;
      bj::value frame = bj::parse(line, ec);
      if (!ec && frame.is_object()) frames.push_back(frame.as_object());
    }
    return frames;
  }
  std::optional<bj::object> FrameOf(const std::string& agent_id, std::string_view method) const {
    for (const bj::object& frame : Frames(agent_id)) {
      if (const bj::value* name = frame.if_contains("method");
          name && name->is_string() && name->as_string() == method) {
        return frame;
      }
    }
    return std::nullopt;
  }
  // The agent's answer to the request it sent with `id`.
  std::optional<bj::object> AnswerTo(const std::string& agent_id, int64_t id) const {
    for (const bj::object& frame : Frames(agent_id)) {
      const bj::value* number = frame.if_contains("id");
      if (!frame.contains("method") && number && number->is_int64() && number->as_int64() == id) return frame;
    }
    return std::nullopt;
  }
  bj::object Start(const std::string& agent_id) const {
    return bj::parse(testing_support::ReadText((root_ / (agent_id + ".start.json")).string())).as_object();
  }

  std::optional<std::string> LaunchFailure(const std::string& agent_id) const {
    for (const auto& m : server_.Records().messages) {
      if (m.message.target == "LaunchFailed" && m.record.find("\"" + agent_id + "\"") != std::string::npos) {
        return m.record;
      }
    }
    return std::nullopt;
  }

  testing_support::GitSandbox sandbox_;
  fs::path repo_;
  test_server::TestHubServer server_;
  test_server::TestAcpHub acp_{server_};
  std::optional<test_server::RegisteredDaemon> registered_;
  // Stopped first (TearDown), before the server goes.
  std::optional<DaemonProcess> daemon_;
};

std::string SeamServerEnv(const bj::value& server, std::string_view name) {
  for (const bj::value& variable : server.at("env").as_array()) {
    if (variable.at("name").as_string() == name) return std::string(variable.at("value").as_string());
  }
  return "";
}

TEST_F(AcpVendorSeamsDaemonTest, AnOpenCodeReviewerRunsConfinedAndLeavesNoDirectory) {
  StandIn("opencode");
  DaemonProcess& daemon = StartDaemon({{"DRAV_OPENCODE_PATH", (root_ / "bin" / "opencode").string()},
                                       {"OPENCODE_CONFIG", (root_ / "user-opencode.json").string()}});
  Launch(1, "oc-review", "opencode", "say:reviewed", true);
  ASSERT_TRUE(
      WaitUntil([&] { return FrameOf("oc-review", "session/prompt").has_value() || LaunchFailure("oc-review"); },
                testing_support::kDaemonEventLimit))
      << daemon.Text();
  ASSERT_FALSE(LaunchFailure("oc-review")) << *LaunchFailure("oc-review") << "\n" << daemon.Text();

  const bj::object env = Start("oc-review").at("env").as_object();
  EXPECT_EQ(env.at("OPENCODE_PERMISSION"),
            R"({"*":"deny","write":"deny","edit":"deny","patch":"deny","bash":"deny","webfetch":"deny",)"
            R"("websearch":"deny","task":"deny","skill":"deny","todowrite":"deny","read":"allow","grep":"allow",)"
            R"("glob":"allow","list":"allow","drav-flow-result_*":"allow"})");
  const fs::path isolated(std::string(env.at("HOME").as_string()));
  EXPECT_EQ(isolated.filename(), "home");
  EXPECT_NE(isolated, root_ / "home");
  EXPECT_EQ(env.at("OPENCODE_TEST_HOME"), env.at("HOME"));
  EXPECT_FALSE(env.contains("OPENCODE_CONFIG"));
  EXPECT_EQ(env.at("OPENCODE_DISABLE_PROJECT_CONFIG"), "1");
  EXPECT_EQ(env.at("OPENCODE_PURE"), "1");
  EXPECT_EQ(env.at("XDG_DATA_HOME").as_string(), (root_ / "home/.local/share").string());
  EXPECT_TRUE(fs::is_directory(isolated));

  const std::optional<bj::object> session_new = FrameOf("oc-review", "session/new");
  ASSERT_TRUE(session_new);
  const bj::array& servers = session_new->at("params").at("mcpServers").as_array();
  ASSERT_FALSE(servers.empty());
  for (const bj::value& server : servers) EXPECT_EQ(SeamServerEnv(server, "HOME"), (root_ / "home").string());

  // The launch ends: the reviewer's directory goes with it.
  server_.InvokeClient("StopAgentV2", {test_server::NumberedStopCommand("oc-review", registered_->Epoch(), 2)});
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(isolated.parent_path()); }, testing_support::kDaemonEventLimit))
      << daemon.Text();
}

// A program slow to tell its version under load (the real OpenCode took
// over 3 s on two busy cores) is still asked long enough at the reviewer's
// launch: its gate reads the version the start-up recorded as its floor,
// and the reviewer starts.
TEST_F(AcpVendorSeamsDaemonTest, AnOpenCodeReviewerSlowToTellItsVersionIsStillAdmitted) {
  StandIn("opencode", "", "sleep 4; echo 1.4.0");
  DaemonProcess& daemon = StartDaemon({{"DRAV_OPENCODE_PATH", (root_ / "bin" / "opencode").string()}});
  ASSERT_TRUE(daemon.WaitForLine("opencode reviewer version floor seeded at 1.4.0", testing_support::kDaemonEventLimit))
      << daemon.Text();
  Launch(1, "oc-slow", "opencode", "say:reviewed", true);
  ASSERT_TRUE(WaitUntil([&] { return FrameOf("oc-slow", "session/prompt").has_value() || LaunchFailure("oc-slow"); },
                        testing_support::kDaemonEventLimit))
      << daemon.Text();
  EXPECT_FALSE(LaunchFailure("oc-slow")) << *LaunchFailure("oc-slow") << "\n" << daemon.Text();
}

TEST_F(AcpVendorSeamsDaemonTest, AKiroReviewerTrustsItsChannelAndIsReapedForAServerItWasNotGiven) {
  StandIn("kiro-cli", "--kiro-mcp-report github");
  DaemonProcess& daemon = StartDaemon({{"DRAV_KIRO_PATH", (root_ / "bin" / "kiro-cli").string()}});
  Launch(1, "kiro-review", "kiro", "say:reviewed", true);
  ASSERT_TRUE(WaitUntil([&] { return LaunchFailure("kiro-review").has_value(); }, testing_support::kDaemonEventLimit))
      << daemon.Text();
  EXPECT_NE(LaunchFailure("kiro-review")->find("kiro_reviewer_mcp_surface_unexpected: MCP server 'github' initialized"),
            std::string::npos)
      << *LaunchFailure("kiro-review");

  const std::optional<bj::object> session_new = FrameOf("kiro-review", "session/new");
  ASSERT_TRUE(session_new);
  const bj::array& servers = session_new->at("params").at("mcpServers").as_array();
  ASSERT_EQ(servers.size(), 1u);
  const std::string channel(servers[0].at("name").as_string());
  EXPECT_TRUE(channel.starts_with("drav-flow-result-")) << channel;
  const bj::object start = Start("kiro-review");
  const bj::array& argv = start.at("argv").as_array();
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[argv.size() - 2], "--trust-tools");
  EXPECT_EQ(argv.back().as_string(),
            "fs_read,thinking,@" + channel + "/send_flow_message,@" + channel + "/submit_review_result");
  // Its isolated home went with the launch.
  const fs::path home(std::string(start.at("env").at("KIRO_HOME").as_string()));
  EXPECT_EQ(home.parent_path().filename(), "kiro-reviewers");
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(home); }, testing_support::kDaemonEventLimit)) << home;
}

TEST_F(AcpVendorSeamsDaemonTest, AKiroReviewerIsRefusedWhenItsHomesRootIsOpenToOthers) {
  StandIn("kiro-cli");
  // The daemon's state directory, with the homes' root already there and
  // readable by everyone.
  const fs::path homes = root_ / "daemons" / "seams" / "kiro-reviewers";
  fs::create_directories(homes);
  fs::permissions(homes, fs::perms(0755));
  DaemonProcess& daemon = StartDaemon({{"DRAV_KIRO_PATH", (root_ / "bin" / "kiro-cli").string()}});
  Launch(1, "kiro-open", "kiro", "say:reviewed", true);
  ASSERT_TRUE(WaitUntil([&] { return LaunchFailure("kiro-open").has_value(); }, testing_support::kDaemonEventLimit))
      << daemon.Text();
  EXPECT_EQ(std::string(bj::parse(*LaunchFailure("kiro-open")).at("arguments").at(0).at("reason").as_string()),
            "kiro_reviewer_home_not_owner_only: '" + homes.string() +
                "' is mode OtherExecute, OtherRead, GroupExecute, GroupRead, UserExecute, UserWrite, UserRead. The "
                "reviewer's transcript, and so the review context, would be readable by other users on this host.")
      << daemon.Text();
  // Nothing was started, and the root is as it was.
  EXPECT_FALSE(fs::exists(root_ / "kiro-open.start.json"));
  EXPECT_FALSE(fs::exists(root_ / "kiro-open.log"));
  EXPECT_EQ(fs::status(homes).permissions(), fs::perms(0755));
  EXPECT_TRUE(fs::is_empty(homes));
}

// The envelopes of `kind` the server received.
std::vector<bj::object> SeamEnvelopes(const ServerRecords& records, std::string_view kind) {
  std::vector<bj::object> envelopes;
  for (const auto& m : records.messages) {
    if (m.message.type != MessageType::kInvocation || m.message.target != "AcpSessionEvents") continue;
    const bj::value batch = bj::parse(m.message.arguments.at(2));
    for (const bj::value& envelope : batch.as_array()) {
      if (envelope.at("kind").as_string() == kind) envelopes.push_back(envelope.as_object());
    }
  }
  return envelopes;
}

TEST_F(AcpVendorSeamsDaemonTest, GrokQuestionsUsageAndReviewerReachTheServerAndTheVendor) {
  StandIn("grok");
  acp_.DecideInteractions([](const std::string& request) -> std::string {
    if (request.find("Which build?") == std::string::npos) return R"({"outcome":"cancelled"})";
    return R"({"outcome":"answered","selected_option_id":"1"})";
  });
  DaemonProcess& daemon = StartDaemon({{"DRAV_GROK_PATH", (root_ / "bin" / "grok").string()}});
  Launch(1, "grok-ask", "grok", "grok-ask:Which build?|debug|release", false);
  Launch(2, "grok-usage", "grok", "grok-usage:100/20/30/150", false);
  Launch(3, "grok-review", "grok", "grok-use-tool:submit_review_result", true);

  // The question went to the server; its answer came back in the CLI's shape.
  ASSERT_TRUE(WaitUntil([&] { return AnswerTo("grok-ask", 1001).has_value(); }, testing_support::kDaemonEventLimit))
      << daemon.Text();
  EXPECT_EQ(bj::serialize(AnswerTo("grok-ask", 1001)->at("result")),
            R"({"outcome":"accepted","answers":{"Which build?":"release"}})");

  // The turn's usage, with the cache write in the input.
  std::vector<bj::object> usage;
  ASSERT_TRUE(
      server_.WaitFor([&](const ServerRecords& r) { return !(usage = SeamEnvelopes(r, "token_usage")).empty(); },
                      testing_support::kDaemonEventLimit))
      << daemon.Text();
  ASSERT_EQ(usage.size(), 1u) << bj::serialize(usage[0]);
  EXPECT_EQ(usage[0].at("model"), "grok-4");
  EXPECT_EQ(usage[0].at("usage_input_tokens"), 130);
  EXPECT_EQ(usage[0].at("usage_cache_write_input_tokens"), 30);
  EXPECT_EQ(usage[0].at("usage_output_tokens"), 20);

  // The reviewer: never yolo, its profile, its environment, and its result
  // channel's tool approved with nobody asked.
  ASSERT_TRUE(WaitUntil([&] { return AnswerTo("grok-review", 1001).has_value() || LaunchFailure("grok-review"); },
                        testing_support::kDaemonEventLimit))
      << daemon.Text();
  ASSERT_FALSE(LaunchFailure("grok-review")) << *LaunchFailure("grok-review");
  EXPECT_EQ(bj::serialize(AnswerTo("grok-review", 1001)->at("result")),
            R"({"outcome":{"outcome":"selected","optionId":"allow"}})");
  const std::optional<bj::object> session_new = FrameOf("grok-review", "session/new");
  ASSERT_TRUE(session_new);
  EXPECT_EQ(bj::serialize(session_new->at("params").at("_meta")),
            R"({"yoloMode":false,"agentProfile":{"name":"drav-reviewer","description":"A read-only code reviewer )"
            R"(that reports through its result tool.","tools":["read_file","grep","list_dir","run_terminal_cmd"],)"
            R"("disallowedTools":["search_replace","write","Agent","web_search"]}})");
  EXPECT_EQ(bj::serialize(FrameOf("grok-ask", "session/new")->at("params").at("_meta")), R"({"yoloMode":false})");
  EXPECT_EQ(Start("grok-review").at("env").at("GROK_SUBAGENTS"), "0");
  EXPECT_FALSE(Start("grok-ask").at("env").as_object().contains("GROK_SUBAGENTS"));
  for (const auto& m : server_.Records().messages) {
    EXPECT_FALSE(m.message.target == "AcpRequestInteraction" && m.record.find("grok-review") != std::string::npos)
        << m.record;
  }
}

// A Grok release that does not know an argument the daemon passes exits at
// once: the launch fails with what it said, not with a sign-in hint.
TEST_F(AcpVendorSeamsDaemonTest, AProgramThatRefusesItsArgumentsFailsTheLaunchWithItsFirstStderrLine) {
  WriteProgram("grok",
               "if [ \"$1\" = --version ]; then echo 0.0.34; exit 0; fi\n"
               "for argument in \"$@\"; do\n"
               "  if [ \"$argument\" = --no-leader ]; then\n"
               "    echo \"error: unknown option '--no-leader'\" >&2\n"
               "    echo \"(Did you mean --leader?)\" >&2\n"
               "    exit 1\n"
               "  fi\n"
               "done\n"
               "exit 0\n");
  DaemonProcess& daemon = StartDaemon({{"DRAV_GROK_PATH", (root_ / "bin" / "grok").string()}});
  Launch(1, "grok-refused", "grok", "hello", false);
  ASSERT_TRUE(WaitUntil([&] { return LaunchFailure("grok-refused").has_value(); }, testing_support::kDaemonEventLimit))
      << daemon.Text();
  const std::string failure = *LaunchFailure("grok-refused");
  EXPECT_NE(failure.find("grok exited during the ACP handshake: error: unknown option '--no-leader'"),
            std::string::npos)
      << failure;
  EXPECT_EQ(failure.find("Did you mean"), std::string::npos) << failure;
  EXPECT_EQ(failure.find("auth/subscription"), std::string::npos) << failure;
}

// As if the daemon had been started from inside an agent of another daemon:
// its children are named by this one, and a variable a launch has no value
// for (an ACP child has no permission bridge) is not passed on either.
TEST_F(AcpVendorSeamsDaemonTest, PtyAndAcpChildrenCarryTheirOwnMarkersAndNoInheritedOnes) {
  StandIn("grok");
  // The stand-in `claude` writes its whole environment to <agent id>.env.
  const std::string record = "'" + root_.string() + "/'\"${DRAV_AGENT_ID:-unknown}\"";
  const std::string env_file = record + ".env";
  WriteProgram("claude", std::string("if [ \"$1\" = --version ]; then echo '2.1.0 (Claude Code)'; exit 0; fi\n") +
                             "env -0 > " + env_file + ".tmp && mv " + env_file + ".tmp " + env_file + "\n" +
                             "while IFS= read -r line; do case \"$line\" in */exit*) exit 0;; esac; done\n");
  DaemonProcess& daemon = StartDaemon({{"DRAV_GROK_PATH", (root_ / "bin" / "grok").string()},
                                       {"DRAV_AGENT_ID", "outer-agent"},
                                       {"DRAV_DAEMON_ID", "outer-daemon"},
                                       {"DRAV_DAEMON_EPOCH", "outer-epoch"},
                                       {"DRAV_DAEMON_URL", "http://127.0.0.1:9/outer-agent"}});
  Launch(1, "pty-agent", "claude", "make the tests pass", false);
  Launch(2, "acp-agent", "grok", "say:hello", false);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return (fs::exists(root_ / "pty-agent.env") && fs::exists(root_ / "acp-agent.start.json")) ||
               LaunchFailure("pty-agent") || LaunchFailure("acp-agent");
      },
      testing_support::kDaemonEventLimit))
      << daemon.Text();
  ASSERT_FALSE(LaunchFailure("pty-agent")) << *LaunchFailure("pty-agent") << "\n" << daemon.Text();
  ASSERT_FALSE(LaunchFailure("acp-agent")) << *LaunchFailure("acp-agent") << "\n" << daemon.Text();

  const std::string pty = testing_support::ReadText((root_ / "pty-agent.env").string());
  const std::string acp = [&] {
    const bj::object start = Start("acp-agent");
    std::string block;
    for (const auto& [name, value] : start.at("env").as_object()) {
      block += std::string(name) + "=" + std::string(value.as_string()) + '\0';
    }
    return block;
  }();
  auto value_of = [](const std::string& block, std::string_view name) {
    return ProcessIdentity::FindEnvValue(block, name);
  };
  EXPECT_EQ(value_of(pty, "DRAV_AGENT_ID"), "pty-agent");
  EXPECT_EQ(value_of(acp, "DRAV_AGENT_ID"), "acp-agent");
  const std::optional<std::string> epoch = value_of(pty, "DRAV_DAEMON_EPOCH");
  ASSERT_TRUE(epoch);
  EXPECT_EQ(epoch->size(), 32u) << *epoch;
  EXPECT_EQ(epoch->find_first_not_of("0123456789abcdef"), std::string::npos) << *epoch;
  for (const std::string* child : {&pty, &acp}) {
    EXPECT_EQ(value_of(*child, "DRAV_DAEMON_ID"), HostedAgent::DaemonId("seams"));
    EXPECT_EQ(value_of(*child, "DRAV_DAEMON_EPOCH"), epoch) << "one daemon run";
    EXPECT_EQ(value_of(*child, "DRAV_URL"), server_.base_url());
  }
  // The Claude agent's hooks reach this daemon's bridge; the ACP agent is
  // asked over its protocol.
  const std::optional<std::string> bridge = value_of(pty, "DRAV_DAEMON_URL");
  ASSERT_TRUE(bridge);
  EXPECT_TRUE(bridge->starts_with("http://127.0.0.1:")) << *bridge;
  EXPECT_EQ(bridge->find("outer-agent"), std::string::npos) << *bridge;
  EXPECT_EQ(value_of(acp, "DRAV_DAEMON_URL"), std::nullopt);
}

}  // namespace
}  // namespace drav
