// Every road of a launch's consent through the built daemon, the loopback
// test server and a fake `claude`: a seed directive at boot, a damaged
// consent.json that fails closed (prompt, no approval interface: denied
// after the grace), a subscribed interface that answers the prompt, a
// replacement over the damaged file that keeps its bytes aside, and the
// owner's own launch that passes a deny policy on record.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/control/local_frame.h"
#include "tests/support/blocking_control_client.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_server::ServerRecords;
using testing_support::BlockingControlClient;
using testing_support::DaemonProcess;
using testing_support::DaemonProcessOptions;
using testing_support::WaitUntil;

using testing_support::ReadText;

// Reads the decision log as one JSON object per line. A log that does not exist yields an empty
// list; a line that is not valid JSON makes the parser throw, which fails the test.
std::vector<boost::json::object> DecisionLogObjects(const fs::path& path) {
  std::vector<boost::json::object> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(boost::json::parse(line).as_object());
  }
  return lines;
}

// The permission bits of a path, or 0 when it cannot be examined, so that a missing file fails a
// comparison with 0600 instead of passing it.
unsigned ModeOf(const fs::path& path) {
  struct stat facts {};
  return ::stat(path.c_str(), &facts) == 0 ? facts.st_mode & 0777 : 0;
}

// The daemon's processed acknowledgement of `seq`, if it sent one.
std::optional<boost::json::object> ProcessedAck(const ServerRecords& records, int64_t seq) {
  // The first argument of a CommandAck is itself JSON text. Acknowledgements of the same seq in
  // other states are passed over, so a caller does not mistake an early one for the result.
  for (const auto& m : records.messages) {
    if (m.message.target != "CommandAck") continue;
    boost::json::object ack = boost::json::parse(m.message.arguments.at(0)).as_object();
    if (ack.at("seq").to_number<int64_t>() == seq && ack.at("state").as_string() == "processed") return ack;
  }
  return std::nullopt;
}

// Looks for the text anywhere in the recorded message, but only in messages sent to
// "LaunchFailed".
bool LaunchFailedWith(const ServerRecords& records, std::string_view text) {
  return std::any_of(records.messages.begin(), records.messages.end(), [&](const auto& m) {
    return m.message.target == "LaunchFailed" && m.record.find(text) != std::string::npos;
  });
}

// Puts the built daemon between the loopback server, which sends launches and records the replies,
// and control clients on the daemon's local socket. The daemon is started by each test and not by
// SetUp, so that a test can first prepare the state directory.
class LaunchConsentRoadsTest : public testing_support::ScratchDirTest {
 protected:
  // The state directory, the socket and --name all follow from this. The log lines the tests wait
  // for spell the name out and must be changed with it.
  static constexpr const char* kName = "consent-roads";

  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(root_ / "home");
    repo_ = sandbox_.InitRepo("repo");
    // The server has to be running before any daemon is configured, because Options passes its
    // base URL on. ASSERT stops the set-up here if it does not start.
    ASSERT_TRUE(server_.Start());
    server_.auth().AcceptClientCredentials("machine-consent", "secret-consent");
    registered_.emplace(server_);
  }

  fs::path StateDir() const { return root_ / "daemons" / kName; }
  std::string Socket() const { return (root_ / "daemons" / (std::string(kName) + ".sock")).string(); }

  // A fake `claude` that answers --version, writes its pid to
  // "<agent id>.pid" under the scratch directory and waits for its input to
  // end.
  fs::path FakeClaude() {
    // The scratch path sits in single quotes, so the shell takes it literally, while
    // $DRAV_AGENT_ID sits in double quotes and is expanded when the script runs: for agent-1 the
    // result is "agent-1.pid". The pid is written to a ".tmp" file and then renamed, so
    // AgentStarted cannot see the final name before the content is there.
    const std::string pid_file = "'" + root_.string() + "/'\"$DRAV_AGENT_ID\"";
    return testing_support::FakeClaudeScript()
        .AnswersVersion()
        .Line("echo $$ > " + pid_file + ".tmp && mv " + pid_file + ".tmp " + pid_file + ".pid\n")
        .UntilExit()
        .Install(root_ / "bin");
  }

  // Installs the fake `claude` and puts its directory in front of PATH, so the daemon finds it
  // before a real one. The values set here replace any the caller passed under the same names. An
  // unset PATH is treated as empty, since building a string from a null pointer is undefined.
  DaemonProcessOptions Options(std::map<std::string, std::optional<std::string>> extra = {}) {
    const char* path = std::getenv("PATH");
    extra["DRAV_URL"] = server_.base_url();
    extra["DRAV_CLIENT_ID"] = "machine-consent";
    extra["DRAV_CLIENT_SECRET"] = "secret-consent";
    extra["PATH"] = FakeClaude().string() + ":" + (path ? path : "");
    return {.args = {"--name", kName},
            .env = testing_support::IsolatedDaemonEnvironment(root_, extra),
            .new_session = true};
  }

  std::string Epoch() const { return registered_->Epoch(); }

  // Sends a launch command from the server to the daemon. The epoch is read at the time of the
  // call, which is why the tests first wait until the daemon has registered. Each launch of a test
  // needs its own seq, because WaitForProcessedAck finds the answer by it.
  void Launch(int64_t seq, const std::string& agent_id, bool owner, const std::string& requester) {
    server_.InvokeClient("LaunchAgent",
                         {test_server::BorrowedLaunchCommand({.agent_id = agent_id,
                                                              .epoch = Epoch(),
                                                              .seq = seq,
                                                              .command_id = "cmd-" + std::to_string(seq),
                                                              .prompt = "tidy up",
                                                              .vendor = "claude",
                                                              .repo = repo_.string(),
                                                              .requester_is_owner = owner,
                                                              .requester_user_id = requester,
                                                              .requester_display = requester + " (display)"})});
  }

  std::optional<boost::json::object> WaitForProcessedAck(int64_t seq) {
    // Filled by the wait's condition as a side effect, so the acknowledgement that ended the wait
    // need not be looked up again. If the time runs out it is still empty, and the callers assert
    // on that.
    std::optional<boost::json::object> ack;
    server_.WaitFor([&](const ServerRecords& r) { return (ack = ProcessedAck(r, seq)).has_value(); }, testing_support::kDaemonEventLimit);
    return ack;
  }

  // One request on a connection of its own and the daemon's one answer.
  std::optional<LocalFrame> Ask(FrameType type, const std::string& payload) {
    // The connection closes when this returns, so a request that needs more than one answer, such
    // as a subscription, cannot use it. An empty result means that the request was not sent or
    // that no answer was read.
    BlockingControlClient client(Socket());
    if (!client.Send(type, payload)) return std::nullopt;
    return client.Read();
  }

  // The evidence comes from the fake `claude` itself, so it shows that the process really ran and
  // not just that the daemon said so.
  bool AgentStarted(const std::string& agent_id) const { return fs::exists(root_ / (agent_id + ".pid")); }

  testing_support::GitSandbox sandbox_;
  fs::path repo_;
  test_server::TestHubServer server_;
  // Built from server_ and declared after it, so it is destroyed first. It is optional because it
  // is created only once the server has started.
  std::optional<test_server::RegisteredDaemon> registered_;
};

TEST_F(LaunchConsentRoadsTest, BootSeedRefusesAnUnknownDirectiveAndSeedsAPromptFile) {
  {
    // The inner scope ends this daemon object before the next one is started over the same
    // directories.
    DaemonProcess refused(Options({{"DRAV_CONSENT_SEED_DEFAULT", "deny"}}));
    // Refusing to start still exits with 0, so the refusal shows only in the text checked next.
    EXPECT_EQ(refused.WaitForExit(testing_support::kDaemonEventLimit), 0) << refused.Text();
    EXPECT_NE(refused.Text().find("drav-daemon: refusing to start: consent_seed_invalid"), std::string::npos)
        << refused.Text();
    EXPECT_FALSE(fs::exists(StateDir() / "consent.json"));
  }
  DaemonProcess seeded(Options({{"DRAV_CONSENT_SEED_DEFAULT", "prompt"}}));
  ASSERT_TRUE(seeded.WaitForLine("Local control socket listening at", testing_support::kDaemonConnectLimit)) << seeded.Text();
  // Compared byte for byte, including the two-space indent and the lack of a final newline.
  // "default_source" is "seed" here and becomes "operator" once a policy is put through the
  // socket.
  EXPECT_EQ(ReadText(StateDir() / "consent.json"),
            "{\n  \"default\": \"prompt\",\n  \"prompt_timeout_seconds\": 45,\n  \"rules\": [],\n"
            "  \"default_source\": \"seed\",\n  \"steering\": null\n}");
  EXPECT_EQ(ModeOf(StateDir() / "consent.json"), 0600u);
  // The directory is closed to others as well, not only the file in it.
  EXPECT_EQ(ModeOf(StateDir()), 0700u);
  seeded.Signal(SIGTERM);
  EXPECT_EQ(seeded.WaitForExit(testing_support::kDaemonEventLimit), 0) << seeded.Text();
}

// One daemon run over a consent.json cut short.
// A FIFO where a decision log belongs (nobody reading it) is refused at once
// with a warning: the loop never waits on it, the launch goes on and the
// socket answers.
TEST_F(LaunchConsentRoadsTest, AFifoInPlaceOfADecisionLogNeverBlocksTheDaemon) {
  // The daemon has not run yet, so its state directory must be made before the FIFOs can take the
  // places of the logs.
  fs::create_directories(StateDir());
  for (const char* name : {"consent-decisions.jsonl", "permission-decisions.jsonl"}) {
    ASSERT_EQ(::mkfifo((StateDir() / name).c_str(), 0600), 0) << name;
  }
  DaemonProcess daemon(Options());
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'consent-roads'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  // The owner's launch needs no prompt, so writing the record is the one consent step that could
  // hold it up.
  Launch(1, "agent-1", /*owner=*/true, "alice");
  std::optional<boost::json::object> ack = WaitForProcessedAck(1);
  ASSERT_TRUE(ack.has_value()) << daemon.Text();
  // A decision that cannot be recorded does not undo the launch: it is still executed, and the
  // failure appears only as the warning checked below.
  EXPECT_EQ(ack->at("outcome_kind").as_string(), "launch_executed") << daemon.Text();
  EXPECT_TRUE(WaitUntil([&] { return AgentStarted("agent-1"); }, testing_support::kDaemonEventLimit)) << daemon.Text();
  EXPECT_TRUE(daemon.WaitForLine("Failed to append audit record for agent-1", testing_support::kDaemonEventLimit))
      << daemon.Text();
  std::optional<LocalFrame> rules = Ask(FrameType::kConsentRulesGet, "");
  ASSERT_TRUE(rules.has_value());
  EXPECT_EQ(rules->type, FrameType::kConsentRules);
  // The FIFO is still in place, so the daemon neither replaced it nor moved it aside.
  EXPECT_EQ(fs::status(StateDir() / "consent-decisions.jsonl").type(), fs::file_type::fifo);
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// A policy that says what it may not say fails closed like a torn one: the
// daemon warns and prompts for every launch instead of reading allow.
TEST_F(LaunchConsentRoadsTest, APolicyOfUnknownWordsPromptsLikeADamagedOne) {
  // In turn: a known word in the wrong case, an unknown word, no default at all, the same key
  // twice, and a rule whose action is in the wrong case. For the duplicate key, a reader that kept
  // the last value would see "allow", which is the very result this test rules out.
  const std::string documents[] = {
      R"({"default":"Deny"})", R"({"default":"refuse"})", "{}", R"({"default":"deny","default":"allow"})",
      R"({"default":"prompt","rules":[{"action":"DENY","vendor":"claude"}]})"};
  fs::create_directories(StateDir());
  for (const std::string& document : documents) {
    SCOPED_TRACE(document);
    // Replaces the text left by the previous round; the temporary stream is closed before the
    // daemon starts.
    std::ofstream(StateDir() / "consent.json", std::ios::trunc) << document;
    DaemonProcess daemon(Options());
    ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'consent-roads'", testing_support::kDaemonConnectLimit))
        << daemon.Text();
    // Searched without a wait of its own, so the warning must come before the line about being
    // registered.
    EXPECT_NE(daemon.Text().find("Corrupt consent policy at " + (StateDir() / "consent.json").string()),
              std::string::npos)
        << daemon.Text();
    std::optional<LocalFrame> rules = Ask(FrameType::kConsentRulesGet, "");
    ASSERT_TRUE(rules.has_value());
    // The same answer for every document: nothing is salvaged from a bad policy, not even the
    // default "prompt" beside the bad rule in the last one.
    EXPECT_EQ(rules->text, R"({"default":"prompt","prompt_timeout_seconds":45,"rules":[]})");
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
  }
}

// One daemon handles four launches under three states of the policy: damaged, damaged with an
// interface attached, and replaced. The log is only appended to, so the line counts of 1, 2 and 3
// and the indexes below depend on the order of the launches.
TEST_F(LaunchConsentRoadsTest, ADamagedPolicyPromptsAndEachRoadIsRecorded) {
  // Cut off after the colon, so it is not valid JSON. The text is kept in a variable to be
  // compared with the file set aside later.
  const std::string damaged = R"({"default":)";
  fs::create_directories(StateDir());
  std::ofstream(StateDir() / "consent.json") << damaged;
  DaemonProcess daemon(Options());
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'consent-roads'", testing_support::kDaemonConnectLimit)) << daemon.Text();
  EXPECT_NE(daemon.Text().find("Corrupt consent policy at " + (StateDir() / "consent.json").string() +
                               "; prompting for every launch until it is replaced"),
            std::string::npos)
      << daemon.Text();
  std::optional<LocalFrame> rules = Ask(FrameType::kConsentRulesGet, "");
  ASSERT_TRUE(rules.has_value());
  EXPECT_EQ(rules->type, FrameType::kConsentRules);
  EXPECT_EQ(rules->text, R"({"default":"prompt","prompt_timeout_seconds":45,"rules":[]})");
  const fs::path decisions = StateDir() / "consent-decisions.jsonl";

  // Nobody to ask: denied once the grace has passed, on record once.
  Launch(1, "agent-1", /*owner=*/false, "bob");
  // The grace runs in real time here, so this acknowledgement takes about 5 seconds to come.
  std::optional<boost::json::object> ack = WaitForProcessedAck(1);
  ASSERT_TRUE(ack.has_value()) << daemon.Text();
  EXPECT_EQ(ack->at("outcome_kind").as_string(), "launch_rejected");
  // The server learns of a denial twice: from the acknowledgement, as "launch_rejected", and from
  // a LaunchFailed message that puts "launch_denied_by_owner: " before the gate's own reason.
  EXPECT_TRUE(server_.WaitFor(
      [](const ServerRecords& r) {
        return LaunchFailedWith(
            r, "launch_denied_by_owner: owner approval required and no approval UI attached within 5.0s grace");
      },
      testing_support::kDaemonEventLimit))
      << daemon.Text();
  std::vector<boost::json::object> lines = DecisionLogObjects(decisions);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("agent_id").as_string(), "agent-1");
  EXPECT_EQ(lines[0].at("outcome").as_string(), "denied");
  EXPECT_EQ(lines[0].at("source").as_string(), "prompt_no_ui");
  EXPECT_EQ(ModeOf(decisions), 0600u);
  // The log and the messages say denied; this checks that no process was started either.
  EXPECT_FALSE(AgentStarted("agent-1"));

  // A subscribed interface gets the prompt; a stale prompt id is refused,
  // the right one lets the agent start.
  BlockingControlClient subscriber(Socket());
  // No reply to the subscription is read. Should the launch be handled first, its grace still lets
  // the subscriber join and get the prompt.
  ASSERT_TRUE(subscriber.Send(FrameType::kConsentSubscribeV2, ""));
  Launch(2, "agent-2", /*owner=*/false, "bob");
  std::optional<LocalFrame> pending = subscriber.Read();
  ASSERT_TRUE(pending.has_value()) << daemon.Text();
  ASSERT_EQ(pending->type, FrameType::kConsentPending) << pending->ToString();
  const boost::json::object prompt = boost::json::parse(pending->text).as_object();
  EXPECT_EQ(prompt.at("request_id").as_string(), "agent-2");
  const std::string prompt_id(prompt.at("prompt_id").as_string());
  // The request id is right and only the prompt id differs, yet the error is the same as for an
  // unknown request. The refusal leaves the prompt pending, as the next answer shows.
  std::optional<LocalFrame> stale =
      Ask(FrameType::kConsentResolveV2,
          R"({"request_id":"agent-2","decision":"allow","prompt_id":"00000000000000000000000000000000"})");
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(stale->text, R"({"ok":false,"error":"no pending consent request with that id","rule_saved":null})");
  // Sent on a connection of its own and not on the subscriber's: the two ids tie an answer to its
  // prompt, not the connection it comes from.
  std::optional<LocalFrame> answered = Ask(
      FrameType::kConsentResolveV2, R"({"request_id":"agent-2","decision":"allow","prompt_id":")" + prompt_id + "\"}");
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->text, R"({"ok":true,"error":null,"rule_saved":null})");
  ack = WaitForProcessedAck(2);
  ASSERT_TRUE(ack.has_value()) << daemon.Text();
  EXPECT_EQ(ack->at("outcome_kind").as_string(), "launch_executed") << daemon.Text();
  // Polled, because the acknowledgement may arrive before the script has written its pid file.
  EXPECT_TRUE(WaitUntil([&] { return AgentStarted("agent-2"); }, testing_support::kDaemonEventLimit)) << daemon.Text();
  lines = DecisionLogObjects(decisions);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].at("outcome").as_string(), "allowed");
  EXPECT_EQ(lines[1].at("source").as_string(), "prompt_user");

  // A replacement over the damaged file keeps its bytes aside.
  std::optional<LocalFrame> replaced = Ask(FrameType::kConsentRulesPut, R"({"default":"deny","rules":[]})");
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->text, R"({"ok":true,"error":null,"rule_saved":null})");
  std::vector<fs::path> aside;
  // Looks for the prefix followed by exactly 18 digits: 25 + 18 = 43 characters. The length is
  // checked before the digits, and consent.json itself fails on the prefix.
  for (const auto& entry : fs::directory_iterator(StateDir())) {
    const std::string name = entry.path().filename().string();
    const std::string_view prefix = "consent.json.quarantined-";
    if (name.starts_with(prefix) && name.size() == prefix.size() + 18 &&
        std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                    [](char c) { return c >= '0' && c <= '9'; })) {
      aside.push_back(entry.path());
    }
  }
  ASSERT_EQ(aside.size(), 1u);
  // The damaged bytes are kept as they were, neither repaired nor reformatted.
  EXPECT_EQ(ReadText(aside[0]), damaged);
  const std::string now_in_force = ReadText(StateDir() / "consent.json");
  EXPECT_NE(now_in_force.find("\"default\": \"deny\""), std::string::npos) << now_in_force;
  EXPECT_NE(now_in_force.find("\"default_source\": \"operator\""), std::string::npos) << now_in_force;

  // The owner's own launch passes the deny policy, on record. The fresh
  // test server's first machine token is the daemon's sign-in: "test-1".
  Launch(3, "agent-3", /*owner=*/true, "test-1");
  ack = WaitForProcessedAck(3);
  ASSERT_TRUE(ack.has_value()) << daemon.Text();
  // The policy in force now denies by default and has no rules, so only being the owner can have
  // let this launch through.
  EXPECT_EQ(ack->at("outcome_kind").as_string(), "launch_executed") << daemon.Text();
  lines = DecisionLogObjects(decisions);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].at("source").as_string(), "owner");
  EXPECT_EQ(lines[2].at("outcome").as_string(), "allowed");
  EXPECT_EQ(lines[2].at("requester").as_string(), "test-1");
  EXPECT_EQ(lines[2].at("requester_display").as_string(), "test-1 (display)");
  EXPECT_TRUE(lines[2].at("requester_is_owner").as_bool());

  // Someone else is denied by it.
  Launch(4, "agent-4", /*owner=*/false, "bob");
  ack = WaitForProcessedAck(4);
  ASSERT_TRUE(ack.has_value()) << daemon.Text();
  EXPECT_EQ(ack->at("outcome_kind").as_string(), "launch_rejected");
  // No rule exists to match, so the denial is put down to the default. It is the newest line,
  // hence the last one in the log.
  EXPECT_EQ(DecisionLogObjects(decisions).back().at("source").as_string(), "default");

  daemon.Signal(SIGTERM);
  // A clean exit after all four launches, with agents started along the way and the subscriber's
  // connection still open.
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
