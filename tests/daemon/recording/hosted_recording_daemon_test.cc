// A hosted Claude Code agent recorded through the built daemon against the
// loopback test server, with DRAV_DAEMON_RECORDING=1 and a scratch home: the
// server launches it in a borrowed repository, a stand-in `claude` writes a
// real transcript line by line, and the daemon claims the session, lists it,
// and sends its lines over the recording hub with secrets redacted. Killed
// with SIGKILL while the server holds a batch it never answered, the daemon
// restarted under the same name picks the recording up where the server's
// count says, sends the unanswered lines again with the same event ids, and
// ends with the final drain: no line lost, none but the unanswered ones sent
// twice, nothing left claimed or listed. The recorded demo of the test
// server binary shows a session's batch.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/process/process_start_token.h"
#include "core/process/process_tree.h"
#include "tests/support/binary_paths.h"
#include "tests/support/build_paths.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/python_interpreter.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_hub_server.h"
#include "tools/test_server/test_recording_hub.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using test_server::RecordingAnswer;
using test_server::ServerRecords;
using testing_support::DaemonProcess;
using testing_support::DaemonProcessOptions;
using testing_support::WaitUntil;

constexpr char kHostedDaemonName[] = "rec-hosted";
// What the fixture plants; none of it may leave the transcript unredacted.
const std::vector<std::string> kPlantedSecrets = {"ghp_Zq8vT3kLm2Nw9Xc4Rb7Yd1Hf6Gj5Ps0Ue8Ka", "Tr0ub4dor-Horse-77",
                                           "MIIEowIBAAKCAQEA1x7Kq9Zt0wW3mXh5b2Lr8sJd4Fv6Gn1Tp0Qy7Ue2Io9Pa3Sd"};

class HostedRecordingDaemonTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(ClaudeHome());
    fs::create_directories(root_ / "records");
    repo_ = sandbox_.InitRepo("repo");
    ASSERT_TRUE(server_.Start());
    server_.auth().AcceptClientCredentials("machine-rec", "secret-rec");
    registered_.emplace(server_);
    hub_.emplace(server_);
  }
  void TearDown() override {
    const std::string pid = ReadAll(root_ / "records" / "claude.pid");
    if (!pid.empty() && leftover_token_) ProcessTree::SignalIfSame(std::stoi(pid), *leftover_token_, SIGKILL);
    ScratchDirTest::TearDown();
  }

  static std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static unsigned ModeOf(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
  }

  fs::path ClaudeHome() const { return root_ / "home" / ".claude"; }
  fs::path Watchers() const { return root_ / "config" / "watchers"; }

  // The stand-in `claude`, first on the daemon's PATH, writing `fixture`.
  fs::path Bin(const std::string& fixture = "hosted_session.jsonl") const {
    return testing_support::FakeClaudeScript()
        .ExecTranscriptWriter(fixture, ClaudeHome(), root_ / "records")
        .Install(root_ / "bin");
  }

  DaemonProcessOptions Options(const fs::path& bin) const {
    const char* path = std::getenv("PATH");
    return {.args = {"--name", kHostedDaemonName},
            .env = testing_support::IsolatedDaemonEnvironment(
                root_, {{"DRAV_URL", server_.base_url()},
                        {"DRAV_CLIENT_ID", "machine-rec"},
                        {"DRAV_CLIENT_SECRET", "secret-rec"},
                        {"DRAV_DAEMON_RECORDING", "1"},
                        {"CLAUDE_CONFIG_DIR", ClaudeHome().string()},
                        {"DRAV_WATCHER_DIR", std::nullopt},
                        {"PATH", bin.string() + ":" + (path ? path : "")}}),
            .new_session = true};
  }

  // The one claim file's key, once there is one.
  std::optional<std::string> ClaimedKey() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(Watchers(), ec)) {
      if (entry.path().extension() == ".claim") return entry.path().stem().string();
    }
    return std::nullopt;
  }

  std::optional<fs::path> SourcesFile() const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (ec) break;
      if (it->path().filename() == "recording-sources.json") return it->path();
    }
    return std::nullopt;
  }

  // The arguments of each invocation of `target` the daemon sent, joined
  // with ",".
  std::vector<std::string> Invocations(const std::string& target) const {
    std::vector<std::string> found;
    for (const auto& m : server_.Records().messages) {
      if (m.message.type == signalr::MessageType::kInvocation && m.message.target == target) {
        std::string args;
        for (const std::string& a : m.message.arguments) args += a + ",";
        found.push_back(args);
      }
    }
    return found;
  }

  // The hub's key of the session the daemon claimed (the session id's 32
  // digits), once it claimed one; empty when it never did.
  std::string HubKeyOnceClaimed(const DaemonProcess& daemon) const {
    std::optional<std::string> key;
    if (!WaitUntil([&] { return (key = ClaimedKey()).has_value(); },
                   testing_support::kDaemonConnectLimit + testing_support::kDaemonEventLimit)) {
      ADD_FAILURE() << "no claim\n" << daemon.Text();
      return {};
    }
    std::erase(*key, '-');
    return *key;
  }

  // The server launches the agent once, right after it told the daemon
  // that it records: a daemon that does not know yet claims nothing.
  void LaunchOnceRecordingIsKnown() {
    server_.OnAnswered("WatcherDetach", [this, launched = std::make_shared<std::atomic<bool>>(false)](
                                            const signalr::HubMessage&) {
      if (launched->exchange(true)) return;
      server_.InvokeClient("LaunchAgent", {test_server::BorrowedLaunchCommand({.agent_id = "agent-1",
                                                                               .epoch = registered_->Epoch(),
                                                                               .seq = 1,
                                                                               .command_id = "cmd-1",
                                                                               .prompt = "hi",
                                                                               .vendor = "claude",
                                                                               .repo = repo_.string()})});
    });
  }

  // No frame and no file of the configuration root holds a planted secret;
  // the batches of `method` carry "[REDACTED]" in their place.
  void ExpectNoPlantedSecret(const std::string& method) const {
    bool redacted = false;
    for (const auto& m : server_.Records().messages) {
      for (const std::string& secret : kPlantedSecrets) EXPECT_EQ(m.record.find(secret), std::string::npos) << m.record;
      if (m.message.target == method && m.record.find("[REDACTED]") != std::string::npos) redacted = true;
    }
    EXPECT_TRUE(redacted) << method;
    for (const fs::path& top : {root_ / "config", root_ / "daemons"}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(top, ec); it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (ec || !it->is_regular_file()) continue;
        const std::string text = ReadAll(it->path());
        for (const std::string& secret : kPlantedSecrets) EXPECT_EQ(text.find(secret), std::string::npos) << it->path();
      }
    }
  }

  testing_support::GitSandbox sandbox_;
  fs::path repo_;
  test_server::TestHubServer server_;
  std::optional<test_server::RegisteredDaemon> registered_;
  std::optional<test_server::TestRecordingHub> hub_;
  std::optional<std::string> leftover_token_;
};

TEST_F(HostedRecordingDaemonTest, AHostedSessionIsRecordedRedactedAndRestoredAfterAKill) {
  const fs::path bin = Bin();
  LaunchOnceRecordingIsKnown();
  std::optional<DaemonProcess> daemon(std::in_place, Options(bin));

  // Claimed before the program ran: "hosted" and the daemon's name, 0600.
  std::optional<std::string> key;
  ASSERT_TRUE(WaitUntil([&] { return (key = ClaimedKey()).has_value(); },
                        testing_support::kDaemonConnectLimit + testing_support::kDaemonEventLimit))
      << daemon->Text();
  const fs::path claim = Watchers() / (*key + ".claim");
  EXPECT_EQ(ReadAll(claim), std::string("hosted\n") + kHostedDaemonName);
  EXPECT_EQ(ModeOf(claim), 0600u);
  // Listed right after the claim is taken.
  std::optional<fs::path> sources;
  ASSERT_TRUE(WaitUntil([&] { return (sources = SourcesFile()).has_value() && ReadAll(*sources) != "[]"; },
                        testing_support::kDaemonEventLimit))
      << daemon->Text();
  EXPECT_EQ(ModeOf(*sources), 0600u);
  {
    const boost::json::value listed = boost::json::parse(ReadAll(*sources));
    ASSERT_TRUE(listed.is_array() && listed.as_array().size() == 1) << listed;
    EXPECT_EQ(listed.as_array()[0].as_object().size(), 9u) << listed;
    EXPECT_NE(boost::json::serialize(listed).find("agent-1"), std::string::npos) << listed;
  }

  // The hub keys what it holds by the session id's 32 digits.
  std::string hub_key = *key;
  std::erase(hub_key, '-');

  // Every whole line the program wrote reaches the hub, projected.
  ASSERT_TRUE(WaitUntil([&] { return hub_->Lines(hub_key).contains(4); }, testing_support::kDaemonEventLimit))
      << daemon->Text() << ::testing::PrintToString(hub_->BatchLog());
  const std::vector<std::string> connects = Invocations("WatcherConnect");
  ASSERT_FALSE(connects.empty());
  EXPECT_EQ(connects[0], "\"" + *key + "\",null,");
  EXPECT_FALSE(Invocations("IngestCapabilities").empty());
  EXPECT_FALSE(Invocations("SendCanonicalBatch").empty());
  EXPECT_TRUE(Invocations("SendTranscriptBatch2").empty());

  // The server holds the next batch without answering it; the program
  // writes its last line, at first without its line feed.
  hub_->ScriptCanonicalBatches({RecordingAnswer::kStoreNoAnswer});
  const size_t batches_before = hub_->BatchLog().size();
  std::ofstream(root_ / "records" / "continue") << "";
  ASSERT_TRUE(WaitUntil([&] { return hub_->BatchLog().size() > batches_before; }, testing_support::kDaemonEventLimit))
      << daemon->Text();
  const int32_t last_line = hub_->EventIds(hub_key).rbegin()->first;
  EXPECT_FALSE(hub_->Lines(hub_key).contains(last_line));
  EXPECT_FALSE(hub_->EventIds(hub_key)[last_line].empty());

  const pid_t program = std::stoi(ReadAll(root_ / "records" / "claude.pid"));
  leftover_token_ = ProcessStartToken::ForPid(program);
  daemon->Signal(SIGKILL);
  ASSERT_TRUE(daemon->WaitForExit(testing_support::kDaemonEventLimit).has_value());
  daemon.reset();

  // The next daemon of the name, without the agent's resume entry (a
  // resumed agent's recording goes on): the stale agent is ended, the
  // recording restored and drained to its end.
  fs::remove_all(root_ / "daemons" / kHostedDaemonName / "resume");
  DaemonProcess restarted(Options(bin));
  ASSERT_TRUE(WaitUntil(
      [&] {
        return !Invocations("WatcherDrainComplete").empty() && !fs::exists(claim) && ReadAll(*sources) == "[]";
      },
      testing_support::kDaemonConnectLimit))
      << restarted.Text() << ::testing::PrintToString(hub_->BatchLog());
  EXPECT_EQ(Invocations("WatcherDrainComplete")[0], "\"" + *key + "\",null,");
  EXPECT_TRUE(WaitUntil([&] { return ProcessStartToken::Matches(program, *leftover_token_) != true; },
                        testing_support::kDaemonEventLimit))
      << restarted.Text();
  EXPECT_GE(Invocations("WatcherConnect").size(), 2u);

  const test_server::RecordingReport report = hub_->Report(hub_key);
  EXPECT_TRUE(hub_->Lines(hub_key).contains(last_line));
  // The fixture's one blank line (5) is the only number never sent.
  EXPECT_EQ(report.gaps, std::vector<int32_t>({5})) << ::testing::PrintToString(hub_->BatchLog());
  // Only the unanswered line went twice, with the same event ids.
  EXPECT_EQ(report.duplicates, std::vector<int32_t>({last_line})) << ::testing::PrintToString(hub_->BatchLog());
  EXPECT_TRUE(report.changed_event_ids.empty());

  ExpectNoPlantedSecret("SendCanonicalBatch");

  restarted.Signal(SIGTERM);
  EXPECT_EQ(restarted.WaitForExit(testing_support::kDaemonEventLimit), 0) << restarted.Text();
}

// A server that takes no canonical batches ("IngestCapabilities" answers
// format 0) gets the transcript's raw lines, redacted as well.
TEST_F(HostedRecordingDaemonTest, AServerWithoutCanonicalBatchesGetsTheRawLinesRedacted) {
  hub_->SetCapabilities(test_server::CapabilityAnswer::kRawOnly);
  std::ofstream(root_ / "records" / "continue") << "";
  LaunchOnceRecordingIsKnown();
  DaemonProcess daemon(Options(Bin()));
  const std::string hub_key = HubKeyOnceClaimed(daemon);
  ASSERT_FALSE(hub_key.empty());
  // The last line, whose line feed came late, arrives too.
  ASSERT_TRUE(WaitUntil([&] { return hub_->Lines(hub_key).contains(6); }, testing_support::kDaemonEventLimit))
      << daemon.Text() << ::testing::PrintToString(hub_->BatchLog());
  EXPECT_FALSE(Invocations("IngestCapabilities").empty());
  EXPECT_TRUE(Invocations("SendCanonicalBatch").empty());
  EXPECT_FALSE(Invocations("SendTranscriptBatch2").empty());
  EXPECT_TRUE(hub_->Report(hub_key).duplicates.empty());
  ExpectNoPlantedSecret("SendTranscriptBatch2");

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// A transcript cut short and written again below what was already sent:
// the recording keeps its cursor and warns once, saying which of the new
// file's lines it will not send.
TEST_F(HostedRecordingDaemonTest, ATranscriptRewrittenShorterIsWarnedAboutWithTheLinesNotSent) {
  std::ofstream(root_ / "records" / "continue") << "";
  LaunchOnceRecordingIsKnown();
  DaemonProcess daemon(Options(Bin()));
  const std::string hub_key = HubKeyOnceClaimed(daemon);
  ASSERT_FALSE(hub_key.empty());
  ASSERT_TRUE(WaitUntil([&] { return hub_->Lines(hub_key).contains(6); }, testing_support::kDaemonEventLimit))
      << daemon.Text() << ::testing::PrintToString(hub_->BatchLog());
  // The recorded session's own transcript: the title run started by the
  // same stand-in writes one of its own beside it.
  std::optional<fs::path> transcript;
  for (const auto& file : fs::recursive_directory_iterator(ClaudeHome() / "projects")) {
    std::string stem = file.path().stem().string();
    std::erase(stem, '-');
    if (file.path().extension() == ".jsonl" && stem == hub_key) transcript = file.path();
  }
  ASSERT_TRUE(transcript);
  std::istringstream written(ReadAll(*transcript));
  std::string first;
  std::string second;
  std::getline(written, first);
  std::getline(written, second);
  std::ofstream(*transcript, std::ios::trunc) << first << "\n" << second << "\n";

  const std::string warned =
      "Transcript is shorter than the line cursor (2 < 7), truncated or rewritten; keeping the cursor, its lines 2 "
      "to 6 are not sent";
  ASSERT_TRUE(daemon.WaitForLine(warned, testing_support::kDaemonEventLimit)) << daemon.Text();
  const std::string text = daemon.Text();
  const size_t message = text.find(warned);
  const size_t header = text.rfind('\n', text.rfind('\n', message) - 1);
  EXPECT_NE(text.substr(header, message - header).find(" warn: "), std::string::npos) << text.substr(header);
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// A session whose agent comes back after the daemon was killed outright
// (SIGKILL) or stopped keeping its agents (SIGTERM): what the resumed
// program writes reaches the server with everything written before, in
// order, however the daemon ended.
class ResumedRecordingTest : public HostedRecordingDaemonTest, public ::testing::WithParamInterface<int> {};

TEST_P(ResumedRecordingTest, TheLinesAResumedAgentWritesAfterARestartReachTheServer) {
  // The fixture's 7 lines (the 6th blank), then the same once more from
  // the resumed program.
  constexpr int32_t kFirstRunLines = 7;
  // The server lends the session back to its resumed agent, as a team
  // server does; unanswered, the resume waits out its patience and gives up.
  server_.AnswerInvocations("BeginSourceResume", [](const signalr::HubMessage&) {
    return std::optional(test_server::InvocationAnswer{R"({"token":"lease-1","refusal":null,"lease_seconds":30})", {}});
  });
  server_.AnswerInvocations("RenewHandoffTakeover", [](const signalr::HubMessage&) {
    return std::optional(test_server::InvocationAnswer{"true", {}});
  });
  std::ofstream(root_ / "records" / "continue") << "";
  LaunchOnceRecordingIsKnown();
  const fs::path bin = Bin();
  std::string hub_key;
  {
    DaemonProcess daemon(Options(bin));
    hub_key = HubKeyOnceClaimed(daemon);
    ASSERT_FALSE(hub_key.empty());
    ASSERT_TRUE(WaitUntil([&] { return hub_->Lines(hub_key).contains(kFirstRunLines - 1); },
                          testing_support::kDaemonEventLimit))
        << daemon.Text() << ::testing::PrintToString(hub_->BatchLog());
    daemon.Signal(GetParam());
    ASSERT_TRUE(daemon.WaitForExit(testing_support::kDaemonEventLimit).has_value()) << daemon.Text();
  }
  std::ofstream(root_ / "records" / "resume-writes") << "";
  // What is checked is what the resumed program writes, not how long the
  // daemon watches it before calling it back: no readiness wait.
  DaemonProcessOptions restarted_options = Options(bin);
  restarted_options.env["DRAV_RESUME_READINESS_SECONDS"] = "0";
  DaemonProcess restarted(restarted_options);
  ASSERT_TRUE(restarted.WaitForLine("Resume: agent agent-1 resumed its own session",
                                    testing_support::kDaemonConnectLimit + testing_support::kDaemonEventLimit))
      << restarted.Text();
  EXPECT_TRUE(WaitUntil([&] { return hub_->Lines(hub_key).contains(2 * kFirstRunLines - 1); },
                        testing_support::kDaemonConnectLimit + testing_support::kDaemonEventLimit))
      << restarted.Text() << ::testing::PrintToString(hub_->BatchLog());
  // Only the two blank lines are numbers never sent.
  EXPECT_EQ(hub_->Report(hub_key).gaps, std::vector<int32_t>({5, kFirstRunLines + 5}))
      << ::testing::PrintToString(hub_->BatchLog());
  restarted.Signal(SIGTERM);
  EXPECT_EQ(restarted.WaitForExit(testing_support::kDaemonEventLimit), 0) << restarted.Text();
}

INSTANTIATE_TEST_SUITE_P(Stops, ResumedRecordingTest, ::testing::Values(SIGKILL, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGKILL ? "Killed" : "Stopped");
                         });

// Secrets of the shapes the first families missed, planted in a command and
// in its output: none reaches the server, as canonical events or as raw lines.
class SecretShapesRecordingTest : public HostedRecordingDaemonTest,
                                  public ::testing::WithParamInterface<test_server::CapabilityAnswer> {};

TEST_P(SecretShapesRecordingTest, SecretsOfTenMoreShapesNeverReachTheServer) {
  const std::vector<std::string> planted = {
      "S3cretMysqlPw", "Ssh-Pass-Word-9", "AIzaSyD4x7Q9mK2pL5vN8rT1wY6zB3cF0hJ2kE", "Qw3rTy7uIo9pAs1dFg5hJk2l",
      "q8Zx3vB7nM1kL5jH9gF2dS6aP4oI0uY+TrEwQ==", "dop_v1_4f8a2c9e1b7d3f6a0c5e8b2d9f1a4c7e0b3d6f9a2c5e8b1d4f7a0c3e6b9d2f5a8",
      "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", "hvs.CAESIGq7Lm2Np9Rt4Vx6Zb1Dc3Fg5Hj8Kl0Mn",
      "ZGVwbG95OnJlZ2lzdHJ5LXB3LTQ0", "AIzaShort9Xk2Lm4Np6Qr"};
  const bool canonical = GetParam() == test_server::CapabilityAnswer::kCanonical;
  hub_->SetCapabilities(GetParam());
  std::ofstream(root_ / "records" / "continue") << "";
  LaunchOnceRecordingIsKnown();
  DaemonProcess daemon(Options(Bin("hosted_session_secret_shapes.jsonl")));
  const std::string hub_key = HubKeyOnceClaimed(daemon);
  ASSERT_FALSE(hub_key.empty());
  ASSERT_TRUE(WaitUntil([&] { return hub_->Lines(hub_key).contains(3); }, testing_support::kDaemonEventLimit))
      << daemon.Text() << ::testing::PrintToString(hub_->BatchLog());
  const std::string method = canonical ? "SendCanonicalBatch" : "SendTranscriptBatch2";
  bool redacted = false;
  for (const auto& m : server_.Records().messages) {
    for (const std::string& secret : planted) EXPECT_EQ(m.record.find(secret), std::string::npos) << secret;
    if (m.message.target == method && m.record.find("[REDACTED]") != std::string::npos) redacted = true;
  }
  EXPECT_TRUE(redacted) << method;
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

INSTANTIATE_TEST_SUITE_P(Batches, SecretShapesRecordingTest,
                         ::testing::Values(test_server::CapabilityAnswer::kCanonical,
                                           test_server::CapabilityAnswer::kRawOnly));

// The canonical line numbers that the test server's batch lines
// ("Recording <key> canonical lines 0..2, 3 events") cover together.
std::set<int> CanonicalLinesPrinted(const std::vector<std::string>& lines) {
  std::set<int> covered;
  for (const std::string& line : lines) {
    const size_t at = line.find(" canonical lines ");
    int low = 0;
    int high = -1;
    if (at == std::string::npos || std::sscanf(line.c_str() + at, " canonical lines %d..%d", &low, &high) != 2)
      continue;
    for (int number = low; number <= high; ++number) covered.insert(number);
  }
  return covered;
}

// The recorded demo of scripts/run-daemon: the test server binary launches
// the demo `claude` of tools/demo, which keeps a transcript in a throwaway
// Claude Code folder; the recording daemon sends it, and the server prints
// its batches: the greeting, the launch prompt and its answer, in one batch
// or several (the greeting is written before the prompt is typed, and may
// be sent alone).
TEST_F(HostedRecordingDaemonTest, TheRecordedDemoPrintsTheSessionsBatches) {
  server_.Stop();
  const fs::path repo = sandbox_.InitRepo("demo-repo");
  const fs::path port_file = root_ / "server.port";
  DaemonProcess demo_server(
      testing_support::DemoServerOptions(DRAV_TEST_SERVER_BINARY, port_file, "claude", repo, {"--record"}));
  const std::string port = testing_support::ListeningPort(demo_server, port_file);
  ASSERT_FALSE(port.empty()) << demo_server.Text();

  DaemonProcessOptions options = Options(fs::path(DRAV_SOURCE_DIR) / "tools" / "demo");
  options.env["DRAV_URL"] = "http://127.0.0.1:" + port;
  options.env.erase("DRAV_CLIENT_ID");
  options.env.erase("DRAV_CLIENT_SECRET");
  // A throwaway Claude Code folder, as scripts/run-daemon gives the demo: for
  // the home's own ~/.claude the daemon starts the agent without
  // CLAUDE_CONFIG_DIR, and the demo then keeps no transcript.
  const fs::path demo_claude = root_ / "demo-claude";
  fs::create_directories(demo_claude);
  options.env["CLAUDE_CONFIG_DIR"] = demo_claude.string();
  DaemonProcess daemon(options);
  EXPECT_TRUE(demo_server.WaitForLine("demo agent: hello from",
                                      testing_support::kDaemonConnectLimit + testing_support::kDaemonEventLimit))
      << demo_server.Text() << "\n"
      << daemon.Text();
  EXPECT_TRUE(WaitUntil(
      [&] {
        return CanonicalLinesPrinted(demo_server.Lines()) == std::set<int>{0, 1, 2};
      },
      testing_support::kDaemonEventLimit))
      << demo_server.Text() << "\n"
      << daemon.Text();

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
  demo_server.Signal(SIGTERM);
  EXPECT_EQ(demo_server.WaitForExit(testing_support::kDaemonEventLimit), 0) << demo_server.Text();
}

}  // namespace
}  // namespace drav
