// The built daemon launching Claude Code for the loopback test server: a
// fake `claude` first on the daemon's PATH writes the arguments it got and
// draws a permission menu; the server sees the menu as the agent's dialog.
// Permission modes that do not apply refuse the launch before anything
// starts. A pull-request review gets its review server and prompt, and its
// pinned reviewer model is resolved by Claude Code's resolver, which also
// answers the server's reviewer-model questions beside Codex's.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/build_paths.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/python_interpreter.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using signalr::MessageType;
using test_server::ServerRecords;
using testing_support::DaemonProcess;
using testing_support::DaemonProcessOptions;
using testing_support::WaitUntil;

class ClaudeLaunchArgumentsTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(root_ / "home");
    repo_ = sandbox_.InitRepo("repo");
    ASSERT_TRUE(server_.Start());
    server_.auth().AcceptClientCredentials("machine-claude", "secret-claude");
    registered_.emplace(server_);
  }

  // Writes its arguments NUL-separated to "<agent id>.argv", then draws a
  // rule, a question and a two-option menu with its confirm footer, redraws
  // the menu without its cursor row a second later, clears the screen a
  // second after that, and waits for input.
  fs::path FakeClaude() {
    const std::string argv_file = "'" + root_.string() + "/'\"$DRAV_AGENT_ID\"";
    return testing_support::FakeClaudeScript()
        .AnswersVersion()
        .Line("for a in \"$@\"; do printf '%s\\0' \"$a\"; done > " + argv_file + ".tmp && mv " + argv_file + ".tmp " +
              argv_file + ".argv\n")
        // What the daemon types in is not echoed onto the screen.
        .Line("stty -echo\n")
        .Line(
            "printf '\\033[2J\\033[H"
            "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80"
            "\xE2\x94\x80\xE2\x94\x80\r\n"
            " Do you want to create notes.md?\r\n\r\n"
            " \xE2\x9D\xAF 1. Yes\r\n   2. No\r\n\r\n"
            " Enter to confirm \xC2\xB7 Esc to cancel\r\n'\n")
        // The same menu redrawn without its cursor row, then a cleared
        // screen.
        .Line("sleep 1\n")
        .Line("printf '\\033[4;1H\\033[2K   1. Yes'\n")
        .Line("sleep 1\n")
        .Line("printf '\\033[2J\\033[H'\n")
        .UntilExit()
        .Install(root_ / "bin");
  }

  // The daemon's temporary directory is the scratch "tmp".
  DaemonProcessOptions Options(const std::string& name, const fs::path& bin,
                               std::map<std::string, std::optional<std::string>> extra = {}) const {
    const char* path = std::getenv("PATH");
    fs::create_directories(root_ / "tmp");
    extra.insert({{"DRAV_URL", server_.base_url()},
                  {"DRAV_CLIENT_ID", "machine-claude"},
                  {"DRAV_CLIENT_SECRET", "secret-claude"},
                  {"TMPDIR", (root_ / "tmp").string()},
                  {"PATH", bin.string() + ":" + (path ? path : "")}});
    return {.args = {"--name", name},
            .env = testing_support::IsolatedDaemonEnvironment(root_, extra),
            .new_session = true};
  }

  // The first invocation of `method` the server received whose argument
  // names `agent_id`.
  std::optional<std::string> Received(const std::string& method, const std::string& agent_id) {
    std::optional<std::string> found;
    server_.WaitFor(
        [&](const ServerRecords& r) {
          for (const auto& m : r.messages) {
            if (m.message.type == MessageType::kInvocation && m.message.target == method &&
                m.record.find(agent_id) != std::string::npos) {
              found = m.record;
              return true;
            }
          }
          return false;
        },
        testing_support::kDaemonEventLimit);
    return found;
  }

  // A numbered borrowed launch of `vendor` with `change` applied to its
  // command.
  template <typename Change>
  void Launch(int64_t seq, const std::string& agent_id, const std::string& vendor, Change change) {
    const std::string base = test_server::BorrowedLaunchCommand({.agent_id = agent_id,
                                                                .epoch = registered_->Epoch(),
                                                                .seq = seq,
                                                                .command_id = "cmd-" + std::to_string(seq),
                                                                .prompt = "hi",
                                                                .vendor = vendor,
                                                                .repo = repo_.string()});
    boost::json::object command = boost::json::parse(base).as_object();
    change(command);
    server_.InvokeClient("LaunchAgent", {boost::json::serialize(command)});
  }

  // What the daemon sent besides its registration, for failure messages.
  std::string Exchanged() const {
    std::string out;
    for (const auto& m : server_.Records().messages) {
      if (m.message.target != "DaemonConnect") out += m.message.target + " " + m.record + "\n";
    }
    return out;
  }

  std::vector<std::string> Argv(const std::string& agent_id) const {
    std::ifstream in(root_ / (agent_id + ".argv"), std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    return args;
  }

  // The first LaunchFailed record that names `agent_id`.
  std::optional<std::string> LaunchFailure(const std::string& agent_id) { return Received("LaunchFailed", agent_id); }

  testing_support::GitSandbox sandbox_;
  fs::path repo_;
  test_server::TestHubServer server_;
  std::optional<test_server::RegisteredDaemon> registered_;
};

// A borrowed launch pins its session, passes the effort and drops the
// "Default" model; the menu the program draws reaches the server as the
// agent's dialog.
TEST_F(ClaudeLaunchArgumentsTest, ArgumentsAndTheDialogOnScreenReachTheServer) {
  DaemonProcess daemon(Options("claude-args", FakeClaude()));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'claude-args'", testing_support::kDaemonConnectLimit)) << daemon.Text();

  Launch(1, "agent-1", "claude", [](boost::json::object& command) {
    command["model"] = "Default";
    command["effort"] = "high";
  });
  std::vector<std::string> argv;
  ASSERT_TRUE(WaitUntil([&] { return !(argv = Argv("agent-1")).empty(); }, testing_support::kDaemonEventLimit)) << daemon.Text();
  ASSERT_GE(argv.size(), 4u) << ::testing::PrintToString(argv);
  EXPECT_EQ(argv[0], "--session-id");
  EXPECT_EQ(argv[1].size(), 36u) << argv[1];
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--effort"), argv.end());
  EXPECT_EQ(*(std::find(argv.begin(), argv.end(), "--effort") + 1), "high");
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--model"), argv.end());
  // A prompt that is no slash command is typed in after the start, not
  // passed as an argument.
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--"), argv.end());
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "hi"), argv.end());

  // The menu is reported; its redraw without a cursor row keeps the
  // reading, so the next report is the cleared screen's "no dialog".
  std::vector<std::string> dialogs;
  ASSERT_TRUE(server_.WaitFor(
      [&](const ServerRecords& r) {
        dialogs.clear();
        for (const auto& m : r.messages) {
          if (m.message.target == "ReportAgentTerminalDialog" && m.record.find("agent-1") != std::string::npos) {
            dialogs.push_back(m.record);
          }
        }
        return dialogs.size() >= 2;
      },
      testing_support::kDaemonEventLimit))
      << daemon.Text() << ::testing::PrintToString(dialogs);
  EXPECT_NE(dialogs[0].find(R"("options":["Yes","No"])"), std::string::npos) << dialogs[0];
  EXPECT_NE(dialogs[0].find(R"("selected":0)"), std::string::npos) << dialogs[0];
  EXPECT_NE(dialogs[0].find("Do you want to create notes.md?"), std::string::npos) << dialogs[0];
  EXPECT_EQ(dialogs[1].find("Yes"), std::string::npos) << dialogs[1];
  EXPECT_NE(dialogs[1].find("null"), std::string::npos) << dialogs[1];

  // The run's repository joins the daemon's repository list, which is
  // advertised to the server again.
  ASSERT_TRUE(server_.WaitFor(
      [&](const ServerRecords& r) {
        for (const auto& m : r.messages) {
          if (m.message.target == "DaemonUpdateRepoPaths" && !m.message.arguments.empty() &&
              m.message.arguments[0].find(repo_.string()) != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      testing_support::kDaemonEventLimit))
      << daemon.Text();
  std::ifstream repos(root_ / "config" / "repos.json");
  const std::string listed((std::istreambuf_iterator<char>(repos)), std::istreambuf_iterator<char>());
  EXPECT_NE(listed.find(repo_.string()), std::string::npos) << listed;
}

// A dialog drawn in two parts with a pause between, as text streams in:
// its question, cut at the pause where the screen was read and rested,
// goes on after it on the same row, and the server sees the question
// whole as the dialog's heading.
TEST_F(ClaudeLaunchArgumentsTest, ADialogDrawnAcrossAPauseReachesTheServerWhole) {
  const fs::path bin = testing_support::FakeClaudeScript()
                           .AnswersVersion()
                           .Line("stty -echo\n")
                           .Line(
                               "printf '\\033[2J\\033[H"
                               "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80"
                               "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\r\n"
                               " Do you want to create'\n")
                           .Line("sleep 2\n")
                           .Line(
                               "printf ' notes.md?\r\n\r\n \xE2\x9D\xAF 1. Yes\r\n   2. No\r\n\r\n"
                               " Enter to confirm \xC2\xB7 Esc to cancel\r\n'\n")
                           .UntilExit()
                           .Install(root_ / "bin");
  DaemonProcess daemon(Options("claude-pause", bin));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'claude-pause'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  Launch(1, "agent-1", "claude", [](boost::json::object&) {});
  std::string menu;
  ASSERT_TRUE(server_.WaitFor(
      [&](const ServerRecords& r) {
        for (const auto& m : r.messages) {
          if (m.message.target == "ReportAgentTerminalDialog" && m.record.find("agent-1") != std::string::npos &&
              m.record.find(R"("options":["Yes","No"])") != std::string::npos) {
            menu = m.record;
            return true;
          }
        }
        return false;
      },
      testing_support::kDaemonEventLimit))
      << daemon.Text() << Exchanged();
  EXPECT_NE(menu.find("Do you want to create notes.md?"), std::string::npos) << menu;
  EXPECT_NE(menu.find(R"("selected":0)"), std::string::npos) << menu;
}

// A pull-request review gets the review server's file and the review prompt,
// a fixed permission mode and the review tools, the pinned reviewer model
// and nothing of a session, effort or prompt; the pinned model is reported
// as Claude Code's resolver resolved it. The file is removed once the agent
// stops. The server's model questions are answered by the same resolver.
TEST_F(ClaudeLaunchArgumentsTest, AReviewLaunchAndReviewerModelsThroughTheDaemon) {
  // The pull request's head is fetched from the repository's origin; Claude
  // Code has been used in this home.
  const fs::path origin = sandbox_.InitRepo("origin");
  sandbox_.WriteFile(origin / "change.txt", "the change\n");
  sandbox_.Git(origin, {"add", "change.txt"});
  sandbox_.Git(origin, {"commit", "-q", "-m", "the change"});
  sandbox_.Git(origin, {"update-ref", "refs/pull/42/head", "HEAD"});
  sandbox_.Git(repo_, {"remote", "add", "origin", origin.string()});
  fs::create_directories(root_ / "home" / ".claude");
  // The program by its path: the daemon's search for installed programs
  // reads the login shell's PATH, not the test's.
  // A stand-in Codex (tests/support/fake_codex.py) beside it, so that the
  // model questions meet Codex's resolver too.
  const fs::path bin = FakeClaude();
  const fs::path codex_records = root_ / "codex-records";
  fs::create_directories(codex_records);
  testing_support::WriteVendorFile(root_ / "codex-bin" / "codex",
                                   "#!/bin/sh\nFAKE_CODEX_DIR='" + codex_records.string() + "' exec '" +
                                       testing_support::PythonInterpreter() + "' '" + DRAV_SOURCE_DIR +
                                       "/tests/support/fake_codex.py' \"$@\"\n",
                                   true);
  DaemonProcess daemon(Options("claude-review", bin,
                               {{"DRAV_CLAUDE_PATH", (bin / "claude").string()},
                                {"DRAV_CODEX_PATH", (root_ / "codex-bin" / "codex").string()}}));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'claude-review'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  // Claude Code's capabilities, once the daemon has found the program, name
  // its resolver's policy.
  const std::string resolving =
      R"("supports_reviewer_model_resolution":true,"reviewer_model_policy_version":"claude-reviewer-model-v1")";
  EXPECT_TRUE(server_.WaitFor(
      [&](const ServerRecords& r) {
        for (const auto& m : r.messages) {
          if ((m.message.target == "DaemonConnect" || m.message.target == "DaemonUpdateCapabilities") &&
              m.record.find(resolving) != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      testing_support::kDaemonEventLimit))
      << Exchanged();

  Launch(1, "agent-review", "claude", [](boost::json::object& command) {
    command["kind"] = "Review";
    command["borrowed"] = false;
    command.erase("borrow_cwd");
    command["review"] = {{"owner", "acme"}, {"repo", "widgets"}, {"pr_number", 42}};
    command["effort"] = "high";
    command["explicit_reviewer_model"] = {{"launch_attempt_id", "la-1"},
                                          {"launch_model", "Claude-Opus-4-1"},
                                          {"policy_version", "claude-reviewer-model-v1"},
                                          {"equivalence_key", "claude/opus"},
                                          {"report_protocol_version", 1}};
  });
  std::vector<std::string> argv;
  ASSERT_TRUE(WaitUntil([&] { return !(argv = Argv("agent-review")).empty(); }, testing_support::kDaemonEventLimit))
      << daemon.Text() << Exchanged();
  ASSERT_EQ(argv.size(), 10u) << ::testing::PrintToString(argv);
  EXPECT_EQ(argv[0], "--mcp-config");
  const fs::path mcp_file = argv[1];
  EXPECT_EQ(mcp_file.parent_path(), root_ / "tmp");
  const std::string file_name = mcp_file.filename().string();
  EXPECT_TRUE(file_name.size() == 49 && file_name.starts_with("drav-review-") && file_name.ends_with(".json") &&
              file_name.find_first_not_of("0123456789abcdef", 12) == 44)
      << file_name;
  EXPECT_EQ(argv[2], "--system-prompt");
  EXPECT_NE(argv[3].find("acme/widgets#42"), std::string::npos) << argv[3];
  EXPECT_EQ(argv[3].find("{owner}"), std::string::npos) << argv[3];
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 4, argv.end()),
            (std::vector<std::string>{"--permission-mode", "auto", "--allowedTools",
                                      "mcp__drav-review__get_file_context,mcp__drav-review__get_pr_summary,"
                                      "mcp__drav-review__get_transcript,mcp__drav-review__list_pr_files,"
                                      "mcp__drav-review__list_sessions,mcp__drav-review__search_context",
                                      "--model", "Claude-Opus-4-1"}));
  // The review server runs the tool itself for this pull request; only the
  // owner reads the file.
  struct stat info {};
  ASSERT_EQ(::stat(mcp_file.c_str(), &info), 0) << mcp_file;
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream in(mcp_file);
  const boost::json::value mcp = boost::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  const boost::json::object& review = mcp.at("mcpServers").at("drav-review").as_object();
  EXPECT_EQ(boost::json::serialize(review.at("args")),
            R"(["mcp","review","--owner","acme","--repo","widgets","--pr","42"])");
  EXPECT_EQ(review.at("env").at("DRAV_URL").as_string(), server_.base_url());

  const std::optional<std::string> resolved = Received("ReportExplicitReviewerModelResolved", "agent-review");
  ASSERT_TRUE(resolved) << daemon.Text();
  EXPECT_NE(resolved->find(R"("launch_attempt_id":"la-1","vendor":"claude","resolved_model":"Claude-Opus-4-1",)"
                           R"("policy_version":"claude-reviewer-model-v1","equivalence_key":"claude/opus")"),
            std::string::npos)
      << *resolved;

  // The server's questions about reviewer models.
  struct Question {
    const char* vendor;
    std::string model;
    const char* answer;  // a piece of the completion's result
  };
  const Question questions[] = {
      {"claude", " Claude-Sonnet-4-5 ",
       R"("disposition":"accepted","canonical_requested_model":"claude-sonnet-4-5",)"
       R"("launch_model":"Claude-Sonnet-4-5","equivalence_key":"claude/sonnet","recognized_vendor":null)"},
      {"claude", "claude-opus-haiku", R"("disposition":"unavailable","canonical_requested_model":null)"},
      {"claude", "two words", R"("disposition":"invalid",)"},
      {"codex", "opus", R"("vendor":"codex","policy_version":"reviewer_model_resolve_v1","disposition":"unavailable")"},
      // A model only the other vendor takes names that vendor.
      {"claude", "gpt-5",
       R"("disposition":"unavailable","canonical_requested_model":null,"launch_model":null,"equivalence_key":null,)"
       R"("recognized_vendor":"codex")"},
      {"codex", "sonnet", R"("equivalence_key":null,"recognized_vendor":"claude")"},
      // One character past the 200 an id may have.
      {"claude", std::string(201, 'a'),
       R"("disposition":"invalid","canonical_requested_model":null,"launch_model":null,"equivalence_key":null,)"
       R"("recognized_vendor":null,"diagnostic_code":"malformed_model_id")"},
  };
  for (const Question& q : questions) {
    const boost::json::object request{{"request_id", std::string("rm-") + q.model},
                                      {"vendor", q.vendor},
                                      {"requested_model", q.model},
                                      {"expected_policy_version", "reviewer_model_resolve_v1"}};
    const std::string id = server_.InvokeClient("ResolveReviewerModel", {boost::json::serialize(request)}, true);
    const std::optional<signalr::HubMessage> completion =
        test_server::WaitForCompletion(server_, id, testing_support::kDaemonEventLimit);
    ASSERT_TRUE(completion) << q.model << "\n" << daemon.Text();
    ASSERT_TRUE(completion->result) << q.model;
    EXPECT_NE(completion->result->find(q.answer), std::string::npos) << q.model << ": " << *completion->result;
  }

  // Stopping the agent cleans its review file up.
  const boost::json::object stop{{"agent_id", "agent-review"},
                                 {"epoch", registered_->Epoch()},
                                 {"seq", 2},
                                 {"command_id", "cmd-2"}};
  server_.InvokeClient("StopAgentV2", {boost::json::serialize(stop)});
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(mcp_file); }, testing_support::kDaemonEventLimit)) << daemon.Text();
}

TEST_F(ClaudeLaunchArgumentsTest, PermissionModesThatDoNotApplyRefuseTheLaunch) {
  DaemonProcess daemon(Options("claude-modes", FakeClaude()));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'claude-modes'", testing_support::kDaemonConnectLimit)) << daemon.Text();
  struct Case {
    const char* agent;
    const char* vendor;
    const char* mode;
    bool borrowed;
    const char* refusal;
  };
  const Case cases[] = {
      {"agent-default", "claude", "default", false,
       "permission_mode_invalid: unknown permission mode 'default'. Valid values: manual, acceptEdits, auto, "
       "bypassPermissions."},
      {"agent-codex", "codex", "auto", true, "permission_mode_wrong_vendor: a permission mode was supplied for vendor 'codex'"},
      {"agent-borrowed", "claude", "auto", true,
       "permission_mode_not_overridable: a borrowed launch runs in the requester's real checkout, so a permission "
       "mode does not apply."},
  };
  int64_t seq = 1;
  for (const Case& c : cases) {
    Launch(seq++, c.agent, c.vendor, [&](boost::json::object& command) {
      command["permission_mode"] = c.mode;
      if (!c.borrowed) {
        command["borrowed"] = false;
        command.erase("borrow_cwd");
      }
    });
    const std::optional<std::string> failure = LaunchFailure(c.agent);
    ASSERT_TRUE(failure) << c.agent << "\n" << daemon.Text();
    EXPECT_NE(failure->find(c.refusal), std::string::npos) << *failure;
    EXPECT_TRUE(Argv(c.agent).empty()) << c.agent;
  }
  // Nothing was prepared for the refused owned launch.
  EXPECT_FALSE(fs::exists(repo_ / ".mcp.json"));
}

// A certified review flow is checked against this connection and the Claude
// Code installed now (the fake answers 2.1.0): certified for this connection
// and the range, but against an advertised 2.0.9, it is refused as
// transient; certified for another connection, likewise.
TEST_F(ClaudeLaunchArgumentsTest, ACertifiedReviewFlowIsCheckedAgainstTheInstalledClaudeCode) {
  DaemonProcess daemon(Options("claude-cert", FakeClaude()));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'claude-cert'", testing_support::kDaemonConnectLimit)) << daemon.Text();
  std::string connection;
  for (const auto& m : server_.Records().messages) {
    if (m.message.target == "DaemonConnect") connection = m.connection_id;
  }
  ASSERT_FALSE(connection.empty());
  const auto review_flow = [&](const std::string& expected_connection) {
    return [&, expected_connection](boost::json::object& command) {
      command["kind"] = "ReviewFlow";
      command["borrowed"] = false;
      command.erase("borrow_cwd");
      command["reviewer_certification"] = {{"vendor", "claude"},
                                           {"allowed_cli_ranges", ">=2.0.0 <3.0.0"},
                                           {"required_launcher_policy_version", "claude-unattended-v1"},
                                           {"revision", "r1"},
                                           {"expected_daemon_connection_id", expected_connection},
                                           {"expected_cli_version", "2.0.9"}};
    };
  };
  Launch(1, "agent-version", "claude", review_flow(connection));
  std::optional<std::string> failure = LaunchFailure("agent-version");
  ASSERT_TRUE(failure) << daemon.Text();
  EXPECT_NE(failure->find("reviewer_certification_transient: the installed claude CLI is '2.1.0' but this daemon "
                          "advertised '2.0.9' at registration"),
            std::string::npos)
      << *failure;
  Launch(2, "agent-connection", "claude", review_flow(connection + "-earlier"));
  failure = LaunchFailure("agent-connection");
  ASSERT_TRUE(failure) << daemon.Text();
  EXPECT_NE(failure->find("reviewer_certification_transient: this daemon reconnected"), std::string::npos) << *failure;
  EXPECT_TRUE(Argv("agent-version").empty());
  EXPECT_TRUE(Argv("agent-connection").empty());
}

}  // namespace
}  // namespace drav
