// The built daemon hosts a Pi agent over `pi --mode rpc` for the loopback
// test server: the stand-in Pi (tests/support/fake_pi_rpc.py) runs in the
// daemon-owned worktree, reads the identity handshake before the launch
// prompt, echoes the prompt as Pi does, and the server's transcript holds
// the daemon's own record of the prompt once. A confirm dialog Pi opens is
// asked of the server, and its answer goes back to Pi. Each run Pi ends
// leaves the agent waiting for input, so a stop at the turn boundary after
// two turns ends at once. An interactive launch asks nothing of Pi's
// version. At start the daemon sweeps the reviewer directories of earlier
// runs. A kept agent resumed after a restart numbers its events on from the
// server's last, and an unreadable answer to its lease ask is named once.

#include <signal.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/daemon_ctl.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_acp_hub.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using signalr::MessageType;
using test_server::ServerRecords;
using testing_support::DaemonProcess;

class PiRpcDaemonTest : public testing_support::ScratchDirTest {
 protected:
  // The stand-in Pi acting `stand_in` as the Pi of the daemon "pihost",
  // which the server has launch agent pi-agent-1 with the prompt "hi" in a
  // repository of its own; answers the daemon once it registered.
  DaemonProcess& StartHosting(const boost::json::object& stand_in) {
    repo_ = sandbox_.InitRepo("repo");
    std::filesystem::create_directories(root_ / "records");
    pi_.emplace(root_ / "bin", root_ / "records", std::vector<std::string>{"pi"});
    pi_->Scenario(boost::json::object{{"pi_rpc", stand_in}});
    EXPECT_TRUE(server_.Start());
    test_server::LaunchAfterRegistration(server_, {.agent_id = "pi-agent-1",
                                                   .seq = 1,
                                                   .command_id = "cmd-1",
                                                   .prompt = "hi",
                                                   .vendor = "pi",
                                                   .repo = repo_.string(),
                                                   .members = {{"borrowed", "false"}}});
    DaemonProcess& daemon = daemon_.emplace(Options());
    EXPECT_TRUE(daemon.WaitForLine("Connected and registered as 'pihost'", testing_support::kDaemonConnectLimit))
        << daemon.Text();
    return daemon;
  }
  // The daemon "pihost" with the stand-in Pi; a resumed agent counts as up
  // at once.
  testing_support::DaemonProcessOptions Options() const {
    return testing_support::DaemonProcessOptions{
        .args = {"--name", "pihost"},
        .env = testing_support::IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server_.base_url()},
                                                                  {"DRAV_PI_PATH", (root_ / "bin" / "pi").string()},
                                                                  {"DRAV_RESUME_READINESS_SECONDS", "0"}}),
        .new_session = true};
  }
  std::string Socket() const { return (root_ / "daemons" / "pihost.sock").string(); }

  testing_support::GitSandbox sandbox_;
  std::filesystem::path repo_;
  std::optional<testing_support::FakeVendor> pi_;
  test_server::TestHubServer server_;
  test_server::TestAcpHub acp_{server_};
  // Stopped first, before the server goes.
  std::optional<DaemonProcess> daemon_;
};

// Every envelope the server received, in arrival order.
std::vector<boost::json::object> PiEnvelopes(const ServerRecords& records) {
  std::vector<boost::json::object> envelopes;
  for (const auto& m : records.messages) {
    if (m.message.type != MessageType::kInvocation || m.message.target != "AcpSessionEvents") continue;
    const boost::json::value batch = boost::json::parse(m.message.arguments.at(2));
    for (const auto& envelope : batch.as_array()) {
      envelopes.push_back(envelope.as_object());
    }
  }
  return envelopes;
}

std::vector<std::string> PiLogLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

bool PiAnswered(const ServerRecords& records, std::string_view text) {
  for (const boost::json::object& envelope : PiEnvelopes(records)) {
    if (envelope.at("kind") == "assistant_text" && envelope.at("text") == boost::json::string_view(text)) return true;
  }
  return false;
}

// Whether the server keeps an assistant text `text` of Pi's session.
bool KeepsAnswer(const test_server::TestAcpHub& acp, std::string_view text) {
  for (const std::string& kept : acp.Kept("pi-agent-1", "pi-session-1")) {
    const boost::json::object envelope = boost::json::parse(kept).as_object();
    if (envelope.at("kind") == "assistant_text" && envelope.at("text") == boost::json::string_view(text)) return true;
  }
  return false;
}

// Waits until the server keeps Pi's answer `text`.
bool WaitUntilKept(const test_server::TestAcpHub& acp, std::string_view text) {
  return testing_support::WaitUntil([&] { return KeepsAnswer(acp, text); }, testing_support::kDaemonEventLimit);
}

TEST_F(PiRpcDaemonTest, AHostedPiAgentGetsTheHandshakeThenItsPromptAndItsEchoIsRecordedOnce) {
  acp_.DecideInteractions([](const std::string& request) -> std::string {
    if (request.find("Proceed?") == std::string::npos) return R"({"outcome":"cancelled"})";
    return R"({"outcome":"answered","selected_option_id":"yes"})";
  });
  boost::json::object stand_in;
  stand_in["start"] = boost::json::array{boost::json::object{{"type", "extension_ui_request"},
                                                             {"id", "ui-1"},
                                                             {"method", "confirm"},
                                                             {"title", "Proceed?"},
                                                             {"message", "It edits files"}}};
  DaemonProcess& daemon = StartHosting(stand_in);
  ASSERT_FALSE(HasFailure());
  const testing_support::FakeVendor& pi = *pi_;
  test_server::TestHubServer& server = server_;

  // The answer to the prompt reaches the server.
  ASSERT_TRUE(
      server.WaitFor([](const ServerRecords& r) { return PiAnswered(r, "echo: hi"); }, std::chrono::seconds(60)))
      << daemon.Text();

  // The stand-in read the handshake first, then the prompt.
  const std::vector<std::string> lines = PiLogLines(pi.Read("pi_rpc.log"));
  ASSERT_GE(lines.size(), 2u) << pi.Read("pi_rpc.log");
  EXPECT_EQ(lines[0], R"({"id":"init-state","type":"get_state"})");
  EXPECT_EQ(lines[1], R"({"id":"drav-1","type":"prompt","message":"hi","streamingBehavior":"followUp"})");
  const boost::json::object start = boost::json::parse(pi.Read("pi_rpc_start.json")).as_object();
  EXPECT_EQ(start.at("argv"), (boost::json::array{"--mode", "rpc"}));
  EXPECT_EQ(start.at("env").at("DRAV_PI_PURE"), "1");
  EXPECT_EQ(start.at("env").at("DRAV_AGENT_ID"), "pi-agent-1");
  // The daemon-owned worktree, not the repository itself.
  EXPECT_NE(std::filesystem::path(std::string(start.at("cwd").as_string())), std::filesystem::canonical(repo_));

  // The prompt is recorded once though Pi echoed it; the usage comes with
  // the model Pi named.
  int user_messages = 0;
  bool tokens = false;
  for (const boost::json::object& envelope : PiEnvelopes(server.Records())) {
    if (envelope.at("kind") == "user_message") {
      ++user_messages;
      EXPECT_EQ(envelope.at("text"), "hi");
    }
    if (envelope.at("kind") == "token_usage") {
      tokens = true;
      EXPECT_EQ(envelope.at("usage_input_tokens"), 10);
      EXPECT_EQ(envelope.at("usage_output_tokens"), 2);
      EXPECT_EQ(envelope.at("model"), "stand-in-model");
    }
  }
  EXPECT_EQ(user_messages, 1);
  EXPECT_TRUE(tokens);

  // The dialog went to the server once the session was bound, and its
  // answer to Pi.
  const std::string confirmed = R"({"type":"extension_ui_response","id":"ui-1","confirmed":true})";
  EXPECT_TRUE(testing_support::WaitUntil([&] { return pi.Read("pi_rpc.log").find(confirmed) != std::string::npos; },
                                         std::chrono::seconds(30)))
      << pi.Read("pi_rpc.log") << daemon.Text();

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
}

TEST_F(PiRpcDaemonTest, EachRunPiEndsLeavesTheAgentWaitingForInputSoAStopAtTheTurnBoundaryEndsAtOnce) {
  DaemonProcess& daemon = StartHosting({});
  ASSERT_FALSE(HasFailure());
  test_server::TestHubServer& server = server_;
  const std::string socket = (root_ / "daemons" / "pihost.sock").string();
  auto waiting = [&] { return testing_support::CtlAgentAwaitingInput(socket, "pi-agent-1") == true; };

  ASSERT_TRUE(server.WaitFor([](const ServerRecords& r) { return PiAnswered(r, "echo: hi"); },
                             testing_support::kDaemonEventLimit))
      << daemon.Text();
  EXPECT_TRUE(testing_support::WaitUntil(waiting, testing_support::kDaemonEventLimit)) << daemon.Text();

  server.InvokeClient("SendInput", {R"({"agent_id":"pi-agent-1","text":"again"})"});
  ASSERT_TRUE(server.WaitFor([](const ServerRecords& r) { return PiAnswered(r, "echo: again"); },
                             testing_support::kDaemonEventLimit))
      << daemon.Text();
  EXPECT_TRUE(testing_support::WaitUntil(waiting, testing_support::kDaemonEventLimit)) << daemon.Text();

  // Both turns are over: the stop is not queued behind a turn.
  const testing_support::ChildResult stopped = testing_support::RunCtl(socket, {"stop", "end", "at-turn-boundary"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.stdout_text << stopped.stderr_text;
  EXPECT_EQ(stopped.stdout_text.find("queued"), std::string::npos) << stopped.stdout_text;
  EXPECT_NE(stopped.stdout_text.find("stopping"), std::string::npos) << stopped.stdout_text;
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// A Pi agent the server launched, kept by a stop, comes back in its own
// session when the daemon starts again against the test server as it is,
// which lends the session back; the next time the server answers the first
// ask with nothing, as a server not ready yet does, and the daemon says
// that it waits for the lease until it comes.
TEST_F(PiRpcDaemonTest, AKeptPiAgentResumesAcrossARestartOnceTheServerLendsItsSession) {
  DaemonProcess* daemon = &StartHosting({});
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(server_.WaitFor([](const ServerRecords& r) { return PiAnswered(r, "echo: hi"); },
                              testing_support::kDaemonEventLimit))
      << daemon->Text();
  // The next registrations launch nothing: the agent comes back of itself.
  server_.OnRegistered([](const signalr::HubMessage&) {});
  const auto restart_keeping = [&] {
    const testing_support::ChildResult stopped = testing_support::RunCtl(Socket(), {"stop", "keep"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.stdout_text << stopped.stderr_text;
    EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
    daemon = &daemon_.emplace(Options());
    // Whether it came back, once the resume ended either way.
    const std::string resumed = "Resume: agent pi-agent-1 resumed its own session";
    testing_support::WaitUntil(
        [&] {
          const std::string text = daemon->Text();
          return text.find(resumed) != std::string::npos ||
                 text.find("Resume: agent pi-agent-1 was not resumed") != std::string::npos;
        },
        testing_support::kDaemonConnectLimit + testing_support::kDaemonEventLimit);
    return daemon->Text().find(resumed) != std::string::npos;
  };
  ASSERT_TRUE(restart_keeping()) << daemon->Text();
  // Pi was started again in its session, on its model.
  const boost::json::object start = boost::json::parse(pi_->Read("pi_rpc_start.json")).as_object();
  EXPECT_EQ(start.at("argv"), (boost::json::array{"--mode", "rpc", "--session", "/sessions/pi-session-1.jsonl",
                                                  "--model", "stand-in-model"}));

  auto asked = std::make_shared<std::atomic<int>>(0);
  test_server::TestSourceLeases& leases = server_.source_leases();
  server_.AnswerInvocations("BeginSourceResume", [asked, &leases](const signalr::HubMessage& message) {
    const std::string lent = asked->fetch_add(1) == 0 ? "null" : leases.Begin(message);
    return std::optional(test_server::InvocationAnswer{.result = lent});
  });
  ASSERT_TRUE(restart_keeping()) << daemon->Text();
  const std::string text = daemon->Text();
  EXPECT_GE(asked->load(), 2);
  const std::string waiting = "Resume: agent pi-agent-1 waits for the server to lend it its session pi-session-1";
  const size_t waited = text.find(waiting);
  EXPECT_NE(waited, std::string::npos) << text;
  EXPECT_EQ(text.find(waiting, waited + 1), std::string::npos) << text;
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
}

// The seq of each envelope of `batches`, in arrival order.
std::vector<int64_t> SentSeqs(const std::vector<test_server::AcpEventsBatch>& batches) {
  std::vector<int64_t> seqs;
  for (const auto& batch : batches) seqs.insert(seqs.end(), batch.seqs.begin(), batch.seqs.end());
  return seqs;
}

// A kept Pi agent resumed after a restart goes on numbering its session's
// events after the last one the server accepted, so a server that drops the
// numbers it holds already keeps every event of the turns after the resume;
// the resumed session opens with the reopening note, not a second
// "session_started".
TEST_F(PiRpcDaemonTest, AResumedPiSessionContinuesItsNumberingSoTheServerKeepsTheTurnsAfterIt) {
  DaemonProcess* daemon = &StartHosting({});
  ASSERT_FALSE(HasFailure());
  const auto awaiting_input = [&] {
    return testing_support::WaitUntil(
        [&] { return testing_support::CtlAgentAwaitingInput(Socket(), "pi-agent-1") == true; },
        testing_support::kDaemonEventLimit);
  };
  // Two turns before the restart, so that the server holds more numbers
  // than the turn after it takes.
  ASSERT_TRUE(WaitUntilKept(acp_, "echo: hi")) << daemon->Text();
  ASSERT_TRUE(awaiting_input()) << daemon->Text();
  server_.InvokeClient("SendInput", {R"({"agent_id":"pi-agent-1","text":"again"})"});
  ASSERT_TRUE(WaitUntilKept(acp_, "echo: again")) << daemon->Text();
  ASSERT_TRUE(awaiting_input()) << daemon->Text();
  server_.OnRegistered([](const signalr::HubMessage&) {});
  const testing_support::ChildResult stopped = testing_support::RunCtl(Socket(), {"stop", "keep"});
  ASSERT_EQ(stopped.exit_code, 0) << stopped.stdout_text << stopped.stderr_text;
  ASSERT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
  const size_t before = acp_.Batches().size();
  const std::vector<int64_t> first_run = SentSeqs(acp_.Batches());
  ASSERT_FALSE(first_run.empty());
  const int64_t held = *std::max_element(first_run.begin(), first_run.end());

  daemon = &daemon_.emplace(Options());
  ASSERT_TRUE(daemon->WaitForLine("Resume: agent pi-agent-1 resumed its own session",
                                  testing_support::kDaemonConnectLimit + testing_support::kDaemonEventLimit))
      << daemon->Text();
  server_.InvokeClient("SendInput", {R"({"agent_id":"pi-agent-1","text":"after the restart"})"});
  ASSERT_TRUE(server_.WaitFor([](const ServerRecords& r) { return PiAnswered(r, "echo: after the restart"); },
                              testing_support::kDaemonEventLimit))
      << daemon->Text();
  EXPECT_TRUE(WaitUntilKept(acp_, "echo: after the restart")) << daemon->Text();

  std::vector<test_server::AcpEventsBatch> batches = acp_.Batches();
  batches.erase(batches.begin(), batches.begin() + static_cast<std::ptrdiff_t>(before));
  const std::vector<int64_t> resumed = SentSeqs(batches);
  ASSERT_FALSE(resumed.empty());
  EXPECT_EQ(resumed.front(), held + 1) << "the resumed session goes on after the server's last number";
  // Every envelope sent since the resume is the one the server keeps under
  // its number.
  const std::vector<std::string> kept = acp_.Kept("pi-agent-1", "pi-session-1");
  for (const auto& batch : batches) {
    for (size_t i = 0; i < batch.seqs.size(); ++i) {
      EXPECT_NE(batch.kinds[i], "session_started") << batch.envelopes[i];
      EXPECT_NE(std::find(kept.begin(), kept.end(), batch.envelopes[i]), kept.end())
          << "dropped as a duplicate: " << batch.envelopes[i];
    }
  }
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
}

// A server that answers the source-lease ask with something that is no
// admission is retried as an unreachable one; the answer is named once, a
// bounded excerpt with its token masked, however often it comes back.
TEST_F(PiRpcDaemonTest, AnUnreadableLeaseAnswerIsLoggedOnceNamingWhatTheServerSent) {
  DaemonProcess* daemon = &StartHosting({});
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(WaitUntilKept(acp_, "echo: hi")) << daemon->Text();
  server_.OnRegistered([](const signalr::HubMessage&) {});
  auto asked = std::make_shared<std::atomic<int>>(0);
  test_server::TestSourceLeases& leases = server_.source_leases();
  server_.AnswerInvocations("BeginSourceResume", [asked, &leases](const signalr::HubMessage& message) {
    const std::string lent =
        asked->fetch_add(1) < 3 ? R"({"token":"tok-SECRET-1","lease_seconds":"soon"})" : leases.Begin(message);
    return std::optional(test_server::InvocationAnswer{.result = lent});
  });
  const testing_support::ChildResult stopped = testing_support::RunCtl(Socket(), {"stop", "keep"});
  ASSERT_EQ(stopped.exit_code, 0) << stopped.stdout_text << stopped.stderr_text;
  ASSERT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
  daemon = &daemon_.emplace(Options());
  ASSERT_TRUE(daemon->WaitForLine("Resume: agent pi-agent-1 resumed its own session",
                                  testing_support::kDaemonConnectLimit + testing_support::kDaemonEventLimit))
      << daemon->Text();
  EXPECT_GE(asked->load(), 4);
  const std::string text = daemon->Text();
  const std::string named =
      R"(Hand-off takeover resume begin failed: the server answered {"token":"[REDACTED]","lease_seconds":"soon"} ()";
  const size_t logged = text.find(named);
  EXPECT_NE(logged, std::string::npos) << text;
  EXPECT_EQ(text.find(named, logged + 1), std::string::npos) << text;
  EXPECT_EQ(text.find("tok-SECRET-1"), std::string::npos) << text;
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
}

// An interactive Pi launch never asks Pi for its version (a probe of up to
// seconds, which on the event loop held every hub answer): the stand-in Pi
// counts its `--version` starts, and the launch adds none to those of the
// start-up.
TEST_F(PiRpcDaemonTest, AnInteractiveLaunchRunsNoVersionProbe) {
  repo_ = sandbox_.InitRepo("repo");
  std::filesystem::create_directories(root_ / "records");
  const testing_support::FakeVendor pi(root_ / "bin", root_ / "records", {"pi"});
  pi.Scenario(boost::json::object{{"pi_rpc", boost::json::object{}}});
  const std::filesystem::path program = root_ / "bin" / "pi";
  const std::filesystem::path versions = root_ / "versions.log";
  std::string script = testing_support::ReadText(program.string());
  script.insert(script.find('\n') + 1,
                "if [ \"$1\" = --version ]; then echo probe >> '" + versions.string() + "'; echo 0.73.1; exit 0; fi\n");
  testing_support::WriteVendorFile(program, script, true);
  const auto version_probes = [&] {
    const std::string text = testing_support::ReadText(versions.string());
    return std::count(text.begin(), text.end(), '\n');
  };

  test_server::TestHubServer server;
  test_server::TestAcpHub acp(server);
  ASSERT_TRUE(server.Start());
  server.AnswerInvocations("AgentRegisteredAcked", [](const signalr::HubMessage&) {
    return std::optional(test_server::InvocationAnswer{R"({"registered":true})", {}});
  });
  DaemonProcess daemon({.args = {"--name", "pi-no-probe"},
                        .env = testing_support::IsolatedDaemonEnvironment(
                            root_, {{"DRAV_URL", server.base_url()}, {"DRAV_PI_PATH", program.string()}}),
                        .new_session = true});
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'pi-no-probe'", std::chrono::seconds(90)))
      << daemon.Text();
  std::string epoch;
  for (const auto& m : server.Records().messages) {
    if (m.message.target != "DaemonConnect") continue;
    epoch = std::string(boost::json::parse(m.message.arguments.at(0)).at("epoch").as_string());
  }
  ASSERT_FALSE(epoch.empty());
  // The start-up's own probes run beside the registration: they are counted
  // once they are over.
  ASSERT_TRUE(daemon.WaitForLine("startup phase: vendors probed", std::chrono::seconds(90))) << daemon.Text();
  const auto probed_at_start = version_probes();

  test_server::BorrowedLaunch launch{.agent_id = "pi-agent-1",
                                     .seq = 1,
                                     .command_id = "cmd-1",
                                     .prompt = "hi",
                                     .vendor = "pi",
                                     .repo = repo_.string(),
                                     .members = {{"borrowed", "false"}}};
  launch.epoch = epoch;
  server.InvokeClient("LaunchAgent", {test_server::BorrowedLaunchCommand(launch)});
  auto answered = [](const ServerRecords& r) {
    for (const boost::json::object& envelope : PiEnvelopes(r)) {
      if (envelope.at("kind") == "assistant_text" && envelope.at("text") == "echo: hi") return true;
    }
    return false;
  };
  ASSERT_TRUE(server.WaitFor(answered, std::chrono::seconds(60))) << daemon.Text();
  EXPECT_EQ(version_probes(), probed_at_start) << daemon.Text();

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
}

// At start the daemon removes the reviewer directories earlier runs left,
// and nothing else in their roots, and withholds a Pi reviewer whose build
// is older than the one its containment was measured on.
class ReviewerHomesDaemonTest : public testing_support::ScratchDirTest {};

TEST_F(ReviewerHomesDaemonTest, StartUpSweepsEarlierEpochsDirectoriesAndWithholdsAPiBelowItsFloor) {
  const std::filesystem::path& root = root_;
  std::filesystem::create_directories(root / "home");
  const std::filesystem::path state = root / "daemons" / "sweeper";
  for (const char* folder : {"kiro-reviewers/drav-kiro-reviewer-OLD-x/deep", "pi-reviewers/drav-pi-reviewer-OLD-y",
                             "opencode-reviewers/drav-opencode-reviewer-OLD-z/config",
                             "antigravity-reviewers/drav-antigravity-reviewer-OLD-w"}) {
    std::filesystem::create_directories(state / folder);
  }
  testing_support::WriteVendorFile(state / "kiro-reviewers" / "drav-kiro-reviewer-OLD-file", "kept", false);
  std::filesystem::create_directories(root / "records");
  const testing_support::FakeVendor pi(root / "bin", root / "records", {"pi"});
  // A build below the floor; its RPC mode (the model probe) ends at once,
  // without an answer.
  pi.Scenario(boost::json::object{{"version", "0.85.0"}, {"stdin", false}});
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  DaemonProcess daemon({.args = {"--name", "sweeper"},
                        .env = testing_support::IsolatedDaemonEnvironment(
                            root, {{"DRAV_URL", server.base_url()}, {"DRAV_PI_PATH", (root / "bin" / "pi").string()}}),
                        .new_session = true});
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'sweeper'", std::chrono::seconds(90))) << daemon.Text();
  EXPECT_TRUE(daemon.WaitForLine("pi_reviewer_below_verified_floor: ", std::chrono::seconds(60))) << daemon.Text();
  for (const char* gone :
       {"kiro-reviewers/drav-kiro-reviewer-OLD-x", "pi-reviewers/drav-pi-reviewer-OLD-y",
        "opencode-reviewers/drav-opencode-reviewer-OLD-z", "antigravity-reviewers/drav-antigravity-reviewer-OLD-w"}) {
    EXPECT_FALSE(std::filesystem::exists(state / gone)) << gone;
  }
  EXPECT_TRUE(std::filesystem::exists(state / "kiro-reviewers" / "drav-kiro-reviewer-OLD-file"));
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
