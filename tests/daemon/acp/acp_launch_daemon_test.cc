// The built daemon launches an ACP vendor for the loopback test server: the
// test agent on the official ACP SDK (tools/conformance, installed by
// scripts/install-peers) runs as Mistral Vibe (a vendor whose borrowed
// launch needs no snapshot of its own); its session is bound on the server,
// its transcript arrives as numbered event batches, its permission question
// is relayed to the server, the daemon journals it in its own transcript
// file, and a numbered stop ends it and completes the journal; a launch
// that fails before its session starts leaves no journal; a quit command
// is journaled and stops its agent. The approval policy decides the agent's
// permission questions before anyone is asked.

#include <signal.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/base64.h"
#include "core/recording/journal_line_checksum.h"
#include "daemon/orchestrator/agent_instance.h"
#include "tests/support/acp_runtime_agent_program.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_run.h"
#include "tests/support/daemon_process.h"
#include "tests/support/process_test_util.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/test_dependencies.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_acp_hub.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using signalr::MessageType;
using test_server::ServerRecords;
using testing_support::DaemonProcess;
using testing_support::IsolatedDaemonEnvironment;

const std::filesystem::path kAcpLaunchConformanceDir =
    std::filesystem::path(DRAV_SOURCE_DIR) / "tools" / "conformance";

class AcpLaunchDaemonTest : public testing_support::ScratchDirTest {
 protected:
  // A repository with a GitHub origin, for a borrowed launch.
  static void MakeBorrowedRepo(const std::filesystem::path& repo) {
    std::filesystem::create_directories(repo);
    ASSERT_EQ(testing_support::RunChild({"/usr/bin/env", "git", "init", "-q", "-b", "main", repo.string()}).exit_code,
              0);
    ASSERT_EQ(testing_support::RunChild({"/usr/bin/env", "git", "-C", repo.string(), "remote", "add", "origin",
                                         "https://github.com/octo-org/demo-repo.git"})
                  .exit_code,
              0);
  }
};

bool HasAck(const ServerRecords& records, int64_t seq, std::string_view outcome) {
  for (const auto& m : records.messages) {
    if (m.message.type != MessageType::kInvocation || m.message.target != "CommandAck") continue;
    const boost::json::object record = boost::json::parse(m.message.arguments.at(0)).as_object();
    const auto& kind = record.at("outcome_kind");
    if (record.at("seq").to_number<int64_t>() == seq && record.at("state").as_string() == "processed" &&
        kind.is_string() && kind.as_string() == outcome) {
      return true;
    }
  }
  return false;
}

// The position of the first invocation of `target`, or none.
std::optional<size_t> FirstInvocation(const ServerRecords& records, std::string_view target) {
  for (size_t i = 0; i < records.messages.size(); ++i) {
    if (records.messages[i].message.type == MessageType::kInvocation && records.messages[i].message.target == target) {
      return i;
    }
  }
  return std::nullopt;
}

// The texts of the envelopes the server received, in arrival order.
std::vector<std::string> EnvelopeTexts(const ServerRecords& records) {
  std::vector<std::string> texts;
  for (const auto& m : records.messages) {
    if (m.message.type != MessageType::kInvocation || m.message.target != "AcpSessionEvents") continue;
    const boost::json::value batch = boost::json::parse(m.message.arguments.at(2));
    for (const auto& envelope : batch.as_array()) {
      const auto* text = envelope.as_object().if_contains("text");
      if (text != nullptr && text->is_string()) texts.emplace_back(text->as_string());
    }
  }
  return texts;
}

TEST_F(AcpLaunchDaemonTest, AnAcpLaunchForwardsItsTranscriptInOrderAndAStopEndsIt) {
  DRAV_NEEDS(testing_support::MissingConformancePackage("@agentclientprotocol/sdk"));
  std::filesystem::create_directories(root_ / "home");
  // A borrowed repository.
  const std::filesystem::path repo = root_ / "repo";
  ASSERT_NO_FATAL_FAILURE(MakeBorrowedRepo(repo));
  // The vendor program: the SDK test agent. Every start notes its pid
  // (start-up may also ask it for its version).
  const std::filesystem::path agent = root_ / "bin" / "vibe-acp";
  const std::filesystem::path pids = root_ / "agent.pids";
  std::filesystem::create_directories(agent.parent_path());
  {
    std::ofstream script(agent);
    script << "#!/bin/sh\n"
           << "if [ \"$1\" = --version ]; then echo 1.0.0; exit 0; fi\n"
           << "echo $$ >> '" << pids.string() << "'\n"
           // Once the test asks for it, the program ends before its session
           // starts.
           << "if [ -e '" << (root_ / "fail-next").string() << "' ]; then echo 'no session today' >&2; exit 3; fi\n"
           << "exec node '" << (kAcpLaunchConformanceDir / "acp_agent.mjs").string() << "'\n";
  }
  std::filesystem::permissions(agent, std::filesystem::perms::owner_all);

  test_server::TestHubServer server;
  test_server::TestAcpHub acp(server);
  ASSERT_TRUE(server.Start());
  const std::function<std::string()> epoch = test_server::LaunchAfterRegistration(
      server, {.agent_id = "acp-agent-1",
               .seq = 1,
               .command_id = "cmd-1",
               .prompt = "hello there",
               .vendor = "mistral-vibe",
               .repo = repo.string(),
               .cwd = repo.string()});
  DaemonProcess daemon({.args = {"--name", "acpcursor"},
                        .env = IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server.base_url()},
                                                                 {"DRAV_MISTRAL_VIBE_PATH", agent.string()}}),
                        .new_session = true});
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'acpcursor'", std::chrono::seconds(90)))
      << daemon.Text();
  ASSERT_TRUE(server.WaitFor([](const ServerRecords& r) { return HasAck(r, 1, "launch_executed"); },
                             std::chrono::seconds(90)))
      << daemon.Text();

  // The whole turn arrives: the agent's final chunk reports the answer the
  // server gave to its permission question.
  auto turn_recorded = [](const ServerRecords& r) {
    for (const std::string& text : EnvelopeTexts(r)) {
      if (text.find("\"permission\"") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(server.WaitFor(turn_recorded, std::chrono::seconds(60))) << daemon.Text();
  const ServerRecords records = server.Records();
  const std::optional<size_t> bound = FirstInvocation(records, "AcpSessionStarted");
  const std::optional<size_t> first_batch = FirstInvocation(records, "AcpSessionEvents");
  ASSERT_TRUE(bound.has_value());
  ASSERT_TRUE(first_batch.has_value());
  EXPECT_LT(*bound, *first_batch) << "the session is bound before its first batch";
  {
    const boost::json::array bind = boost::json::parse(
        "[" + records.messages[*bound].message.arguments.at(0) + "," + records.messages[*bound].message.arguments.at(1) +
        "]").as_array();
    EXPECT_EQ(bind.at(0).as_string(), "acp-agent-1");
    EXPECT_EQ(bind.at(1).as_string(), "mistral-vibe");
  }

  // Numbered from 0 without a gap or a repeat, the opening envelope alone
  // in the first batch, then the prompt and the agent's answer.
  // The ACP hub notes a batch when it answers it, just after the server
  // recorded its arrival.
  const size_t received = test_server::CountMessages(records, MessageType::kInvocation, "AcpSessionEvents");
  ASSERT_TRUE(testing_support::WaitUntil([&] { return acp.Batches().size() >= received; }));
  std::vector<int64_t> seqs;
  std::vector<std::string> kinds;
  const std::vector<test_server::AcpEventsBatch> batches = acp.Batches();
  for (const auto& batch : batches) {
    EXPECT_EQ(batch.agent_id, "acp-agent-1");
    EXPECT_EQ(batch.acp_session_id, "session-1");
    seqs.insert(seqs.end(), batch.seqs.begin(), batch.seqs.end());
    kinds.insert(kinds.end(), batch.kinds.begin(), batch.kinds.end());
  }
  ASSERT_FALSE(batches.empty());
  EXPECT_EQ(batches.front().kinds, (std::vector<std::string>{"session_started"}));
  {
    // The opening envelope names the borrowed repository.
    const boost::json::object opening =
        boost::json::parse(records.messages[*first_batch].message.arguments.at(2)).as_array().at(0).as_object();
    EXPECT_EQ(opening.at("repo_owner"), "octo-org");
    EXPECT_EQ(opening.at("repo_name"), "demo-repo");
    EXPECT_EQ(opening.at("repo_remote_url"), "https://github.com/octo-org/demo-repo.git");
    EXPECT_EQ(opening.at("repo_branch"), "main");
  }
  for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], static_cast<int64_t>(i)) << "position " << i;
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "user_message"), kinds.end());
  // The prompt, then the agent's answer.
  const std::vector<std::string> texts = EnvelopeTexts(records);
  ASSERT_GE(texts.size(), 2u) << testing::PrintToString(texts);
  EXPECT_EQ(texts.front(), "hello there");
  EXPECT_TRUE(texts.back().starts_with("echo: hello there")) << texts.back();

  // The permission question went to the server.
  bool asked = false;
  for (const auto& m : records.messages) {
    if (m.message.type != MessageType::kInvocation || m.message.target != "AcpRequestInteraction") continue;
    const boost::json::object request = boost::json::parse(m.message.arguments.at(0)).as_object();
    asked = asked || request.at("kind").as_string() == "permission";
  }
  EXPECT_TRUE(asked);
  // ... and the server's answer reached the agent: it allowed the edit.
  bool allowed = false;
  for (const std::string& text : EnvelopeTexts(records)) {
    allowed = allowed || text.find(R"("permission":{"outcome":{"outcome":"selected","optionId":"allow"}})") !=
                             std::string::npos;
  }
  EXPECT_TRUE(allowed) << testing::PrintToString(EnvelopeTexts(records));

  // The daemon keeps its own transcript of the session: the journal opens
  // with "session_started" for the session's directory, then holds the
  // prompt and the agent's answer, one JSON line each, owner-only.
  const std::filesystem::path journals = root_ / "daemons" / "acpcursor" / "transcripts";
  const std::filesystem::path journal = journals / (AgentFileNames::For("acp-agent-1") + ".jsonl");
  std::vector<boost::json::object> lines;
  std::vector<JournalLineSeal> seals;
  auto journaled_answer = [&] {
    lines.clear();
    seals.clear();
    std::ifstream in(journal);
    for (std::string line; std::getline(in, line);) {
      lines.push_back(boost::json::parse(line).as_object());
      seals.push_back(CheckJournalLine(line).seal);
    }
    return !lines.empty() && lines.back().contains("text") &&
           std::string_view(lines.back().at("text").as_string()).starts_with("echo: hello there");
  };
  ASSERT_TRUE(testing_support::WaitUntil(journaled_answer, std::chrono::seconds(30))) << daemon.Text();
  // Each line carries the checksum that lets a reader tell it whole.
  EXPECT_EQ(seals, std::vector<JournalLineSeal>(lines.size(), JournalLineSeal::kVerified));
  EXPECT_EQ(lines.front().at("kind"), "session_started");
  EXPECT_EQ(lines.front().at("cwd").as_string(), repo.string());
  std::vector<std::string> journaled_texts;
  for (const boost::json::object& line : lines) {
    if (const auto* text = line.if_contains("text"); text != nullptr && text->is_string()) {
      journaled_texts.emplace_back(text->as_string());
    }
  }
  ASSERT_FALSE(journaled_texts.empty());
  EXPECT_EQ(journaled_texts.front(), "hello there");
  EXPECT_EQ(std::filesystem::status(journals).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(journal).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  boost::json::object stop;
  stop["agent_id"] = "acp-agent-1";
  stop["epoch"] = epoch();
  stop["seq"] = 2;
  stop["command_id"] = "cmd-2";
  server.InvokeClient("StopAgentV2", {boost::json::serialize(stop)});
  ASSERT_TRUE(server.WaitFor([](const ServerRecords& r) { return HasAck(r, 2, "stop_executed"); },
                             std::chrono::seconds(60)))
      << daemon.Text();
  // The clean-up completed the journal before the agent left the server:
  // by then it holds every envelope the server was sent, in order, with no
  // gap note.
  ASSERT_TRUE(server.WaitFor(
      [](const ServerRecords& r) { return FirstInvocation(r, "AgentUnregistered").has_value(); },
      std::chrono::seconds(60)))
      << daemon.Text();
  {
    std::vector<std::string> journaled_kinds;
    std::ifstream in(journal);
    for (std::string line; std::getline(in, line);) {
      const boost::json::object envelope = boost::json::parse(line).as_object();
      journaled_kinds.emplace_back(envelope.at("kind").as_string());
      EXPECT_EQ(line.find("were not recorded to this journal"), std::string::npos) << line;
    }
    std::vector<std::string> sent_kinds;
    for (const auto& batch : acp.Batches()) sent_kinds.insert(sent_kinds.end(), batch.kinds.begin(), batch.kinds.end());
    EXPECT_EQ(journaled_kinds, sent_kinds);
  }
  EXPECT_FALSE(daemon.Text().find("abandoning the writer") != std::string::npos) << daemon.Text();

  // A launch whose program ends before its session starts fails, and the
  // journal it opened goes with it.
  std::ofstream(root_ / "fail-next") << "1";
  server.InvokeClient("LaunchAgent", {test_server::BorrowedLaunchCommand({.agent_id = "acp-agent-2",
                                                                          .epoch = epoch(),
                                                                          .seq = 3,
                                                                          .command_id = "cmd-3",
                                                                          .prompt = "hello again",
                                                                          .vendor = "mistral-vibe",
                                                                          .repo = repo.string(),
                                                                          .cwd = repo.string()})});
  ASSERT_TRUE(server.WaitFor([](const ServerRecords& r) { return HasAck(r, 3, "launch_failed_cleaned"); },
                             std::chrono::seconds(60)))
      << daemon.Text();
  // The acknowledgement may reach the server before the log line reaches us.
  EXPECT_TRUE(daemon.WaitForLine("Failed to launch agent acp-agent-2")) << daemon.Text();
  EXPECT_FALSE(std::filesystem::exists(journals / (AgentFileNames::For("acp-agent-2") + ".jsonl")));
  EXPECT_TRUE(std::filesystem::exists(journal)) << "the stopped agent's journal stays for the recorder";

  // A quit command typed to an ACP agent is journaled as the person's
  // message, with its dispatch id, and stops the agent.
  std::filesystem::remove(root_ / "fail-next");
  server.InvokeClient("LaunchAgent", {test_server::BorrowedLaunchCommand({.agent_id = "acp-agent-3",
                                                                          .epoch = epoch(),
                                                                          .seq = 4,
                                                                          .command_id = "cmd-4",
                                                                          .prompt = "one more",
                                                                          .vendor = "mistral-vibe",
                                                                          .repo = repo.string(),
                                                                          .cwd = repo.string()})});
  ASSERT_TRUE(server.WaitFor([](const ServerRecords& r) { return HasAck(r, 4, "launch_executed"); },
                             std::chrono::seconds(60)))
      << daemon.Text();
  const std::filesystem::path third = journals / (AgentFileNames::For("acp-agent-3") + ".jsonl");
  auto last_line = [&] {
    std::string last;
    std::ifstream in(third);
    for (std::string line; std::getline(in, line);) last = line;
    return last;
  };
  ASSERT_TRUE(testing_support::WaitUntil([&] { return last_line().find("echo: one more") != std::string::npos; },
                                         std::chrono::seconds(30)))
      << daemon.Text();
  server.InvokeClient("SendInput", {R"({"agent_id":"acp-agent-3","text":" /EXIT ",)"
                                    R"("dispatch_id":"0123abcd-0000-4000-8000-00000000beef"})"});
  auto unregistered = [](const ServerRecords& r) {
    for (const auto& m : r.messages) {
      if (m.message.type == MessageType::kInvocation && m.message.target == "AgentUnregistered" &&
          m.message.arguments.at(0).find("acp-agent-3") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(server.WaitFor(unregistered, std::chrono::seconds(60))) << daemon.Text();
  {
    const boost::json::object quit = boost::json::parse(last_line()).as_object();
    EXPECT_EQ(quit.at("kind"), "user_message");
    EXPECT_EQ(quit.at("text"), " /EXIT ");
    EXPECT_EQ(quit.at("dispatch_id"), "0123abcd-0000-4000-8000-00000000beef");
  }

  // No agent process outlives the stop.
  std::vector<pid_t> started;
  {
    std::ifstream in(pids);
    for (pid_t pid = 0; in >> pid;) started.push_back(pid);
  }
  ASSERT_FALSE(started.empty());
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] {
        return std::all_of(started.begin(), started.end(), [](pid_t pid) { return testing_support::IsGone(pid); });
      },
      std::chrono::seconds(30)));

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
}

// The user's approvals.yaml denies a shell command: the agent's permission
// question for it is refused by the policy (its reject option), the server
// hears of the decision with the rule that matched, and no person is asked.
TEST_F(AcpLaunchDaemonTest, TheApprovalPolicyRefusesAnAcpAgentsDeniedShellCommand) {
  DRAV_NEEDS(testing_support::MissingConformancePackage("@agentclientprotocol/sdk"));
  std::filesystem::create_directories(root_ / "home");
  std::filesystem::create_directories(root_ / "config");
  std::ofstream(root_ / "config" / "approvals.yaml")
      << "version: 1\nrules:\n  - {match: {kind: shell, command: ['rm *']}, outcome: deny, reason: no removals}\n";
  const std::filesystem::path repo = root_ / "repo";
  std::filesystem::create_directories(repo);
  ASSERT_EQ(testing_support::RunChild({"/usr/bin/env", "git", "init", "-q", "-b", "main", repo.string()}).exit_code, 0);
  const std::filesystem::path agent = root_ / "bin" / "vibe-acp";
  std::filesystem::create_directories(agent.parent_path());
  {
    std::ofstream script(agent);
    script << "#!/bin/sh\n"
           << "if [ \"$1\" = --version ]; then echo 1.0.0; exit 0; fi\n"
           << "export ACP_TEST_TOOL_CALL='{\"toolCallId\":\"call_rm\",\"title\":\"rm -rf build\","
           << "\"kind\":\"execute\",\"status\":\"pending\",\"rawInput\":{\"command\":\"rm -rf build\"}}'\n"
           << "exec node '" << (kAcpLaunchConformanceDir / "acp_agent.mjs").string() << "'\n";
  }
  std::filesystem::permissions(agent, std::filesystem::perms::owner_all);

  test_server::TestHubServer server;
  test_server::TestAcpHub acp(server);
  ASSERT_TRUE(server.Start());
  test_server::LaunchAfterRegistration(server, {.agent_id = "acp-policy-1",
                                                .seq = 1,
                                                .command_id = "cmd-1",
                                                .prompt = "clean up",
                                                .vendor = "mistral-vibe",
                                                .repo = repo.string(),
                                                .cwd = repo.string()});
  DaemonProcess daemon({.args = {"--name", "acppolicy"},
                        .env = IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server.base_url()},
                                                                 {"DRAV_MISTRAL_VIBE_PATH", agent.string()}}),
                        .new_session = true});
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'acppolicy'", std::chrono::seconds(90)))
      << daemon.Text();
  auto answered = [](const ServerRecords& r) {
    for (const std::string& text : EnvelopeTexts(r)) {
      if (text.find("\"permission\"") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(server.WaitFor(answered, std::chrono::seconds(90))) << daemon.Text();
  const ServerRecords records = server.Records();
  bool refused = false;
  for (const std::string& text : EnvelopeTexts(records)) {
    refused = refused || text.find(R"("permission":{"outcome":{"outcome":"selected","optionId":"reject"}})") !=
                             std::string::npos;
  }
  EXPECT_TRUE(refused) << testing::PrintToString(EnvelopeTexts(records));
  for (const auto& m : records.messages) {
    if (m.message.type != MessageType::kInvocation || m.message.target != "AcpRequestInteraction") continue;
    EXPECT_NE(boost::json::parse(m.message.arguments.at(0)).as_object().at("kind"), "permission")
        << "nobody is asked about a call the policy denies";
  }
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return !server.run_events().PostsOf("PolicyDecisionEventV1", "acp-policy-1").empty(); },
      std::chrono::seconds(30)))
      << daemon.Text();
  const boost::json::object posted =
      boost::json::parse(server.run_events().PostsOf("PolicyDecisionEventV1", "acp-policy-1")[0].body).as_object();
  const boost::json::object& data = posted.at("data").as_object();
  EXPECT_EQ(data.at("seam"), "acp_request_permission");
  EXPECT_EQ(data.at("vendor"), "mistral-vibe");
  EXPECT_EQ(data.at("requested_outcome"), "deny");
  EXPECT_EQ(data.at("effective_outcome"), "deny");
  EXPECT_EQ(data.at("correlation_id"), "call_rm");
  EXPECT_EQ(boost::json::serialize(data.at("matched_rules")),
            R"([{"scope":"user","rule_index":0,"outcome":"deny","reason":"no removals"}])");
  EXPECT_EQ(data.at("action").at("kind"), "shell");

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
}

// A vendor program that leaves a process in a session of its own and quits
// before it answers: that orphan carries the launch's mark and is killed and
// reaped with the failed launch. One that another run of the program left
// behind under another run's mark (the start-up's model probe, whose own
// end sweeps only its own mark) is left running, and the daemon reaps it
// once it ends.
TEST_F(AcpLaunchDaemonTest, AFailedLaunchEndsWhatItsProgramLeftInASessionOfItsOwn) {
  std::filesystem::create_directories(root_ / "home");
  const std::filesystem::path repo = root_ / "repo";
  ASSERT_NO_FATAL_FAILURE(MakeBorrowedRepo(repo));
  const std::filesystem::path agent = root_ / "bin" / "vibe-acp";
  const std::filesystem::path orphan_file = root_ / "orphan.pid";
  const std::filesystem::path stranger_file = root_ / "stranger.pid";
  std::filesystem::create_directories(agent.parent_path());
  {
    std::ofstream script(agent);
    // The probe runs the program elsewhere; its process, marked as a run
    // that is not the probe's, is in a session of its own under that mark
    // before the program quits.
    script << "#!/bin/sh\n"
           << "if [ \"$1\" = --version ]; then echo 1.0.0; exit 0; fi\n"
           << "if [ \"$(pwd)\" != '" << repo.string() << "' ]; then\n"
           << "  [ -e '" << stranger_file.string() << "' ] || "
           << testing_support::LeaveSleepInOwnSessionScript(stranger_file.string(), "DRAV_RUN_MARK=another-run") << "\n"
           << "  exit 3\n"
           << "fi\n"
           << "setsid sleep 300 </dev/null >/dev/null 2>&1 &\n"
           << "echo $! > '" << orphan_file.string() << "'\n"
           << "echo 'no session today' >&2\n"
           << "exit 3\n";
  }
  std::filesystem::permissions(agent, std::filesystem::perms::owner_all);

  test_server::TestHubServer server;
  test_server::TestAcpHub acp(server);
  ASSERT_TRUE(server.Start());
  test_server::LaunchAfterRegistration(server, {.agent_id = "acp-orphans-1",
                                                .seq = 1,
                                                .command_id = "cmd-1",
                                                .prompt = "hello",
                                                .vendor = "mistral-vibe",
                                                .repo = repo.string(),
                                                .cwd = repo.string()});
  DaemonProcess daemon({.args = {"--name", "acporphans"},
                        .env = IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server.base_url()},
                                                                 {"DRAV_MISTRAL_VIBE_PATH", agent.string()}}),
                        .new_session = true});
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'acporphans'", std::chrono::seconds(90)))
      << daemon.Text();
  ASSERT_TRUE(server.WaitFor([](const ServerRecords& r) { return HasAck(r, 1, "launch_failed_cleaned"); },
                             std::chrono::seconds(60)))
      << daemon.Text();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return std::filesystem::exists(stranger_file); },
                                         std::chrono::seconds(60)))
      << daemon.Text();
  pid_t orphan = 0;
  pid_t stranger = 0;
  std::ifstream(orphan_file) >> orphan;
  std::ifstream(stranger_file) >> stranger;
  ASSERT_GT(orphan, 0);
  ASSERT_GT(stranger, 0);
  EXPECT_TRUE(testing_support::WaitUntil([&] { return testing_support::IsReaped(orphan); }, std::chrono::seconds(60)))
      << "the launch's orphan is killed and reaped";
  EXPECT_EQ(testing_support::KillAdoptedOrphan(stranger, daemon.pid(), std::chrono::seconds(60)), "")
      << "another run's orphan is left alone, and reaped once it ends";

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
}

// An ACP agent has no terminal, so it has no terminal mirror: when the
// daemon reconnects and registers the agent again, nothing resets the
// server's terminal for it ("ESC c") and no mirror reports a desync.
TEST_F(AcpLaunchDaemonTest, AnAgentWithoutATerminalHasNoTerminalMirrorToReset) {
  DRAV_NEEDS(testing_support::MissingProgram("python3"));
  std::filesystem::create_directories(root_ / "home");
  const std::filesystem::path repo = root_ / "repo";
  ASSERT_NO_FATAL_FAILURE(MakeBorrowedRepo(repo));
  const std::filesystem::path agent = root_ / "bin" / "vibe-acp";
  testing_support::WriteAcpRuntimeAgentProgram(agent);

  test_server::TestHubServer server;
  test_server::TestAcpHub acp(server);
  ASSERT_TRUE(server.Start());
  const std::string agent_id = "acp-mirrorless-1";
  test_server::LaunchAfterRegistration(server, {.agent_id = agent_id,
                                                .seq = 1,
                                                .command_id = "cmd-1",
                                                .prompt = "say:hello|there",
                                                .vendor = "mistral-vibe",
                                                .repo = repo.string(),
                                                .cwd = repo.string()});
  DaemonProcess daemon({.args = {"--name", "acpmirror"},
                        .env = IsolatedDaemonEnvironment(
                            root_, {{"DRAV_URL", server.base_url()}, {"DRAV_MISTRAL_VIBE_PATH", agent.string()}}),
                        .new_session = true});
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'acpmirror'", std::chrono::seconds(90))) << daemon.Text();
  ASSERT_TRUE(server.WaitFor(
      [](const ServerRecords& r) {
        const std::vector<std::string> texts = EnvelopeTexts(r);
        return HasAck(r, 1, "launch_executed") && std::any_of(texts.begin(), texts.end(), [](const std::string& text) {
                 return text.starts_with("hello");
               });
      },
      std::chrono::seconds(90)))
      << daemon.Text();

  // The agent is registered again on the new connection; its terminal size
  // goes last, once a mirror would have been told to start over.
  server.DropConnections();
  const auto registered_again = [&](const ServerRecords& r) {
    size_t registrations = 0;
    for (const auto& m : r.messages) {
      if (m.message.type != MessageType::kInvocation || m.message.arguments.empty() ||
          m.message.arguments[0].find("\"" + agent_id + "\"") == std::string::npos) {
        continue;
      }
      if (m.message.target == "AgentRegisteredAcked") ++registrations;
      if (m.message.target == "SendTerminalDimensions" && registrations >= 2) return true;
    }
    return false;
  };
  ASSERT_TRUE(server.WaitFor(registered_again, std::chrono::seconds(90))) << daemon.Text();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();

  EXPECT_EQ(daemon.Text().find("Terminal mirror for agent " + agent_id), std::string::npos) << daemon.Text();
  for (const auto& m : server.Records().messages) {
    if (m.message.target != "SendTerminalOutput" || m.message.arguments.empty()) continue;
    const boost::json::object output = boost::json::parse(m.message.arguments[0]).as_object();
    if (output.at("agent_id").as_string() != agent_id) continue;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(DecodeBase64(std::string_view(output.at("base64_data").as_string()), bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("\033c"), std::string::npos);
  }
}

}  // namespace
}  // namespace drav
