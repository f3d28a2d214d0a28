// Muse launched by the built daemon against the loopback test server, with
// the stand-in vendor program as `muse`, handing `serve` to the scripted
// host: the host's command line, the handshake's lines on its standard
// input, the hosted-session marker, and a host whose schema this daemon
// does not speak.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/advertised_capabilities.h"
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

namespace fs = std::filesystem;
namespace bj = boost::json;
using testing_support::DaemonProcess;
using testing_support::DaemonProcessOptions;
using testing_support::WaitUntil;

class MuseLaunchDaemonTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(Records());
    repo_ = sandbox_.InitRepo("repo");
    vendor_.emplace(root_ / "bin", Records(), std::vector<std::string>{"muse"});
    // Records of its own: the daemon's probes of `muse` never touch them.
    fs::create_directories(root_ / "drav-records");
    drav_.emplace(root_ / "bin", root_ / "drav-records", std::vector<std::string>{"drav"});
    drav_->Scenario(bj::object{});
    ASSERT_TRUE(server_.Start());
    // The same pair that Options hands to the daemon; the two places must be changed together.
    server_.auth().AcceptClientCredentials("machine-mu", "secret-mu");
  }

  fs::path Records() const { return root_ / "records"; }
  // Lies under the scratch home, so the markers of the person running the tests are left alone.
  fs::path MarkerDir() const { return root_ / "home" / ".config" / "drav" / "muse-hosted"; }
  // Reads the log afresh on each call, so it can be polled. The lines are in the order the host
  // received them: in a normal launch initialize, initialized, session/start and turn/start at
  // indexes 0 to 3.
  std::vector<std::string> HostLines() const { return testing_support::ReadLines(Records() / "muse_host.log"); }

  DaemonProcessOptions Options() const {
    const char* path = std::getenv("PATH");
    std::map<std::string, std::optional<std::string>> env = {
        {"DRAV_URL", server_.base_url()},    {"DRAV_CLIENT_ID", "machine-mu"},
        {"DRAV_CLIENT_SECRET", "secret-mu"}, {"DRAV_MUSE_PATH", (root_ / "bin" / "muse").string()},
        {"DRAV_WATCHER_DIR", std::nullopt},  {"PATH", (root_ / "bin").string() + ":" + (path ? path : "")}};
    return {.args = {"--name", "muse-launch"},
            .env = testing_support::IsolatedDaemonEnvironment(root_, env),
            .new_session = true};
  }

  // Turns JSON texts into the scripted host's steps, kept in order. Parsing them here makes a
  // malformed step throw in the test itself, before a daemon is started.
  void Host(const std::vector<std::string>& steps, std::optional<std::string> stderr_text = std::nullopt) const {
    bj::array parsed;
    for (const std::string& step : steps) parsed.push_back(bj::parse(step));
    bj::object scenario{{"muse_host", parsed}};
    if (stderr_text) scenario["stderr"] = *stderr_text;
    vendor_->Scenario(scenario);
  }

  // The server launches one Muse agent, in a worktree of its own, after
  // every registration.
  void LaunchAfterRegistration(const std::string& agent_id) {
    test_server::LaunchAfterRegistration(server_, {.agent_id = agent_id,
                                                   .command_id = "cmd-" + agent_id,
                                                   .prompt = "hi",
                                                   .vendor = "muse",
                                                   .repo = repo_.string(),
                                                   .members = {{"borrowed", "false"}}});
  }

  // The server's review-flow reviewer of Muse, in a worktree of its own.
  void ReviewerAfterRegistration(const std::string& agent_id) {
    // The kind is what sends this launch down the reviewer's path, with its version gate,
    // read-only profile and sandbox check.
    test_server::LaunchAfterRegistration(server_, {.agent_id = agent_id,
                                                   .command_id = "cmd-" + agent_id,
                                                   .prompt = "review the change",
                                                   .vendor = "muse",
                                                   .repo = repo_.string(),
                                                   .kind = "ReviewFlow",
                                                   .members = {{"borrowed", "false"}}});
  }

  // The operator affirmed Muse 1.4.7 for unattended review.
  void AffirmReviewerVersion() const {
    // The last part of the path is the daemon's name from Options. Under any other name the daemon
    // would see no affirmation and refuse 1.4.7.
    const fs::path state = root_ / "daemons" / "muse-launch";
    fs::create_directories(state);
    // Replaces the mode with owner-only access, whatever the umask left.
    fs::permissions(state, fs::perms::owner_all);
    testing_support::WriteText(state / "muse-reviewer-affirmed-version", "1.4.7");
  }

  // A stand-in `bwrap` that exits with `code`.
  void Bubblewrap(int code) {
    // Call it before the daemon starts, because the sandbox probe keeps its first answer. Code 0
    // stands for a host that can create namespaces, 1 for one that cannot.
    fs::create_directories(root_ / "bwrap-records");
    bwrap_.emplace(root_ / "bin", root_ / "bwrap-records", std::vector<std::string>{"bwrap"});
    bwrap_->Scenario(bj::object{{"exit", code}});
  }

  // The reason of the daemon's LaunchFailed for `agent_id`.
  std::string FailureReason(const std::string& agent_id) const {
    // Dereferences the failure without a check, so call it only after a wait has seen one. The
    // reason sits in the first argument of the message.
    return std::string(bj::parse(*LaunchFailure(agent_id)).at("arguments").at(0).at("reason").as_string());
  }

  // Gives the first matching record as raw text, or nothing while there is none, so it serves as a
  // condition for WaitUntil. The id is searched with its quotes, so "mu-1" does not match an agent
  // called "mu-10".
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
  std::optional<testing_support::FakeVendor> vendor_;
  std::optional<testing_support::FakeVendor> drav_;
  // Stays empty unless a test calls Bubblewrap; until then the machine's own bwrap, if any,
  // answers the daemon.
  std::optional<testing_support::FakeVendor> bwrap_;
  // Outlives the DaemonProcess, which is a local of each test, so the server is still there while
  // the daemon stops.
  test_server::TestHubServer server_;
};

// The answer to initialize that lets a launch go on: schema version 1, which the daemon speaks,
// and a sandbox reported as available.
constexpr std::string_view kInitialized = R"({"reply":{"result":{"schema":{"version":1,"fingerprint":"f1"},)"
                                          R"("grantedCapabilities":[],"sandboxAvailability":"available"}}})";

TEST_F(MuseLaunchDaemonTest, AnInteractiveLaunchStartsTheHostHandshakesAndWritesItsMarker) {
  // A reply step takes one line from the daemon and answers it; the read step takes the
  // initialized notification, which has no answer. That makes the four lines awaited below. The
  // session answer is a template because the daemon chooses the session id, which the host has to
  // echo.
  Host({std::string(kInitialized), R"({"read":1})",
        R"({"reply_raw":["{\"jsonrpc\":\"2.0\",\"id\":{id},\"result\":{\"session\":{\"sessionId\":\"{sessionId}\",)"
        R"(\"path\":\"/tmp/muse-session.jsonl\",\"modelId\":\"m\"}}}"]})",
        R"({"reply":{"result":{"disposition":"started","turnId":"t1"}}})"});
  LaunchAfterRegistration("mu-1");
  DaemonProcessOptions options = Options();
  // A profile named explicitly is kept in the marker, even where the URL
  // chose the server.
  options.env["DRAV_PROFILE"] = "team";
  DaemonProcess daemon(options);
  // A LaunchFailed ends the wait too, so a refused launch fails at once with its reason instead of
  // using up the whole time limit. The assertion after it tells the two endings apart.
  ASSERT_TRUE(WaitUntil([&] { return HostLines().size() >= 4 || LaunchFailure("mu-1"); },
                        testing_support::kDaemonConnectLimit + testing_support::kDaemonEventLimit))
      << daemon.Text() << "\n"
      << LaunchFailure("mu-1").value_or("no LaunchFailed");
  ASSERT_FALSE(LaunchFailure("mu-1")) << *LaunchFailure("mu-1") << "\n" << daemon.Text();
  // Past the assertions there are at least four lines, so indexes 0 to 3 are valid.
  const std::vector<std::string> lines = HostLines();

  // Parsing and serializing again drops the file's own spacing, so just the arguments and their
  // order are compared. No model was chosen, hence no --model.
  EXPECT_EQ(bj::serialize(bj::parse(testing_support::ReadText(Records() / "serve_argv.json"))),
            R"(["serve","--provider","meta","--trust-workspace","--sandbox-network","proxy-only"])");
  const bj::value initialize = bj::parse(lines[0]);
  EXPECT_EQ(initialize.at("id"), 1);
  EXPECT_EQ(initialize.at("method"), "initialize");
  EXPECT_EQ(initialize.at("params").at("clientInfo").at("name"), "drav_daemon");
  // Compared as exact text: a notification must carry no id, which is why the next request has id
  // 2.
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"initialized"})");
  const bj::value start = bj::parse(lines[2]);
  EXPECT_EQ(start.at("id"), 2);
  EXPECT_EQ(start.at("method"), "session/start");
  EXPECT_EQ(start.at("params").at("permissionProfile"), ":ask-me");
  const bj::value turn = bj::parse(lines[3]);
  EXPECT_EQ(turn.at("method"), "turn/start");

  // The marker is named by the session id without hyphens and names the
  // host's pid.
  std::string session_id(start.at("params").at("sessionId").as_string());
  std::erase(session_id, '-');
  const fs::path marker = MarkerDir() / (session_id + ".json");
  // Waited for, since the host's fourth line does not say that the marker is already on disk.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(marker); })) << daemon.Text();
  const bj::object record = bj::parse(testing_support::ReadText(marker)).as_object();
  std::vector<std::string> keys;
  for (const auto& member : record) keys.emplace_back(member.key());
  // Boost.JSON keeps members in the order they were parsed, so this fixes the order in the file as
  // well as the set of keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "agent_id", "daemon_id", "daemon_epoch", "written_at",
                                            "config_dir", "server_url", "profile", "session_kind", "flow_role",
                                            "owner_token", "owner_pid"}));
  EXPECT_EQ(record.at("agent_id"), "mu-1");
  EXPECT_EQ(record.at("session_kind"), "hosted_agent");
  EXPECT_EQ(record.at("profile"), "team");
  // The owner is the host process that runs serve, not the daemon.
  EXPECT_EQ(record.at("owner_pid").to_number<int64_t>(),
            std::stoll(testing_support::ReadText(Records() / "serve.pid")));

  // Muse's own hooks are not installed: the daemon relays the session's
  // start through the stand-in `drav`, and its end at the stop.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(root_ / "drav-records" / "stdin.txt"); })) << daemon.Text();
  EXPECT_EQ(drav_->Argv(), (std::vector<std::string>{"hook", "--muse", "--no-update-check"}));
  const std::string hyphenated(start.at("params").at("sessionId").as_string());
  const bj::object env = drav_->Environment();
  // The hook gets the session id with its hyphens, while the marker's file name has them removed.
  EXPECT_EQ(env.at("MUSE_SESSION_ID").as_string(), hyphenated);
  EXPECT_EQ(env.at("MUSE_THREAD_ID").as_string(), hyphenated);
  // Read before the stop, because the hook call for the session's end leaves its own payload in
  // the same file.
  const std::string payload = drav_->Read("stdin.txt");
  EXPECT_FALSE(payload.ends_with("\n"));
  EXPECT_EQ(bj::parse(payload).at("hook_event_name"), "SessionStart");

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
  // The same file now holds the later call: the session's end was relayed before the daemon
  // exited.
  EXPECT_EQ(bj::parse(drav_->Read("stdin.txt")).at("hook_event_name"), "SessionEnd");
}

TEST_F(MuseLaunchDaemonTest, AHostSpeakingAnotherSchemaFailsTheLaunch) {
  // The version is the deciding field: 2 where the daemon speaks 1.
  Host({R"({"reply":{"result":{"schema":{"version":2}}}})"});
  LaunchAfterRegistration("mu-2");
  DaemonProcess daemon(Options());
  ASSERT_TRUE(WaitUntil([&] { return LaunchFailure("mu-2").has_value(); },
                        testing_support::kDaemonConnectLimit + testing_support::kDaemonEventLimit))
      << daemon.Text();
  EXPECT_NE(LaunchFailure("mu-2")->find("muse_schema_version_unsupported: host schema version 2, this daemon speaks 1"),
            std::string::npos)
      << *LaunchFailure("mu-2");
  // One line means the daemon stopped after reading the answer: neither initialized nor
  // session/start was sent.
  EXPECT_EQ(HostLines().size(), 1u) << "nothing follows the refused initialize";
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// A host that fails before its session: the failure names the daemon's log,
// which alone holds what the host wrote on its standard error.
TEST_F(MuseLaunchDaemonTest, AHostThatDiesReportsItsStderrOnlyInTheDaemonLog) {
  // The host takes initialize and exits with code 1 without answering, so the launch fails before
  // any session exists.
  Host({R"({"read":1})", R"({"exit":1})"}, "boom\n");
  LaunchAfterRegistration("mu-3");
  DaemonProcess daemon(Options());
  ASSERT_TRUE(WaitUntil([&] { return LaunchFailure("mu-3").has_value(); },
                        testing_support::kDaemonConnectLimit + testing_support::kDaemonEventLimit))
      << daemon.Text();
  const std::string message = FailureReason("mu-3");
  EXPECT_TRUE(message.ends_with(" (stderr captured in daemon log)")) << *LaunchFailure("mu-3");
  // Searches the whole raw record rather than the reason, so the host's text may not slip out
  // through another field either.
  EXPECT_EQ(LaunchFailure("mu-3")->find("boom"), std::string::npos);
  EXPECT_TRUE(daemon.WaitForLine("captured stderr follows (not sent to server): boom")) << daemon.Text();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// The host's approval reaches the server as an interaction; the server's
// allow goes back as "approval/decide" naming the host's requirement.
TEST_F(MuseLaunchDaemonTest, AnApprovalIsDecidedByTheServer) {
  // After the four lines of a normal launch the host sends its approval request, then reads one
  // more line, which is the decision. The session answer leaves out modelId, and the launch goes
  // on without it.
  Host({std::string(kInitialized), R"({"read":1})",
        R"({"reply_raw":["{\"jsonrpc\":\"2.0\",\"id\":{id},\"result\":{\"session\":{\"sessionId\":\"{sessionId}\",)"
        R"(\"path\":\"/tmp/muse-session.jsonl\"}}}"]})",
        R"({"reply":{"result":{"disposition":"started","turnId":"t1"}}})",
        R"({"send":{"jsonrpc":"2.0","method":"approval/requested","params":{"approvalId":"a1",)"
        R"("currentRequirementId":3,"subject":{"kind":"shell","command":"ls"},"availableChoices":[)"
        R"({"choiceId":"c-allow","decision":"approved"},{"choiceId":"c-abort","decision":"abort"}]}}})",
        R"({"read":1})"});
  // Set up before the daemon starts, so that it is in place when the approval arrives as an
  // interaction.
  test_server::TestAcpHub acp(server_);
  LaunchAfterRegistration("mu-4");
  DaemonProcess daemon(Options());
  ASSERT_TRUE(WaitUntil([&] { return HostLines().size() >= 5 || LaunchFailure("mu-4"); },
                        testing_support::kDaemonConnectLimit + testing_support::kDaemonEventLimit))
      << daemon.Text() << "\n"
      << LaunchFailure("mu-4").value_or("no LaunchFailed");
  // Indexes 0 to 3 belong to the launch, so the decision is the fifth line.
  const bj::value decide = bj::parse(HostLines()[4]);
  EXPECT_EQ(decide.at("method"), "approval/decide");
  // Serialized, the number 3 reads 3, while a string would keep its quotes. The id must go back
  // with the type the host gave it.
  EXPECT_EQ(bj::serialize(decide.at("params").at("requirementId")), "3");
  EXPECT_EQ(decide.at("params").at("approvalId"), "a1");
  // The host offered two choices. An allow picks the one whose decision is "approved", and is sent
  // by its choiceId.
  EXPECT_EQ(decide.at("params").at("choiceId"), "c-allow");
  // A correct decision alone would not show who made it, so the server's records must also hold
  // the question.
  bool asked = false;
  for (const auto& m : server_.Records().messages) asked = asked || m.message.target == "AcpRequestInteraction";
  EXPECT_TRUE(asked);
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// A marker written 25 hours ago is swept when the daemon starts; one of 23
// hours is kept.
TEST_F(MuseLaunchDaemonTest, StaleMarkersAreSweptAtStart) {
  // Puts the age into written_at alone. Both files are created at this moment, so their
  // modification times are equally new and the sweep can tell them apart just by the text.
  auto marker = [&](const std::string& digits, std::chrono::hours age) {
    // The daemon judges the markers' age on the wall clock.
    const std::time_t written = std::time(nullptr) - std::chrono::seconds(age).count();
    std::tm utc{};
    // The time is broken down in UTC to match the +00:00 in the stamp; local time would shift the
    // age by the zone's offset.
    gmtime_r(&written, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S+00:00", &utc);
    fs::create_directories(MarkerDir());
    const fs::path path = MarkerDir() / (digits + ".json");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // daemon reads it.
    std::ofstream(path) << R"({"session_id":")" << digits << R"(","agent_id":"old","daemon_id":"d","daemon_epoch":"e",)"
                        << R"("written_at":")" << stamp << R"("})";
    return path;
  };
  const fs::path stale = marker("0190a1b2c3d47e5f8a9b0c1d2e3f4a01", std::chrono::hours(25));
  const fs::path fresh = marker("0190a1b2c3d47e5f8a9b0c1d2e3f4a02", std::chrono::hours(23));
  DaemonProcess daemon(Options());
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as", testing_support::kDaemonConnectLimit)) << daemon.Text();
  // Checked without a wait: the sweep has to be finished by the time the daemon reports its
  // registration.
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// An unattended Muse reviewer is withheld, with its reason, when the
// person's switch is not a clear yes or the installed Muse is below the
// verified floor.
TEST_F(MuseLaunchDaemonTest, AnUnattendedReviewerIsWithheldWithItsReason) {
  struct Case {
    std::optional<std::string> consent;
    std::string version;
    // The exit code of a stand-in `bwrap`; the machine's own when none.
    std::optional<int> bwrap;
    std::string reason;
  };
  // In the first case 1.4.7 meets the floor, so the unclear consent is what refuses. In the second
  // no consent is set and 1.4.6 falls short. The third needs an affirmed version, or the refusal
  // would come before the sandbox is asked.
  const std::vector<Case> cases = {
      {"maybe", "muse 1.4.7\n", std::nullopt, "muse_reviewer_disabled: "},
      {std::nullopt, "muse 1.4.6\n", std::nullopt, "muse_reviewer_below_verified_floor: "},
      {std::nullopt, "muse 1.4.7\n", 1,
       "muse_reviewer_sandbox_unavailable: bubblewrap cannot create namespaces on this host (bwrap --ro-bind / / "
       "--unshare-all true failed); run the daemon where user namespaces are permitted."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    vendor_->Scenario(bj::object{{"version", c.version}});
    if (c.bwrap) {
      AffirmReviewerVersion();
      Bubblewrap(*c.bwrap);
    }
    DaemonProcessOptions options = Options();
    if (c.consent) options.env["DRAV_MUSE_UNATTENDED_REVIEWER"] = *c.consent;
    // Each round starts its own daemon and stops it at the end, since the rounds share one name
    // and one root.
    DaemonProcess daemon(options);
    EXPECT_TRUE(
        daemon.WaitForLine("Vendor 'muse' is installed and can host an unattended reviewer, but this daemon "
                           "is NOT offering it",
                           testing_support::kDaemonConnectLimit))
        << daemon.Text();
    EXPECT_TRUE(daemon.WaitForLine("Reason: " + c.reason)) << daemon.Text();
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
  }
}

// The orchestrator finds the hosted agent's session log through the
// session its runtime holds: the server's run heartbeat carries the session
// id without hyphens.
TEST_F(MuseLaunchDaemonTest, TheHostedSessionIsFoundThroughItsLog) {
  // Unlike the paths in the other tests, this log exists, so the session can be found through it.
  const fs::path log = root_ / "muse-session.jsonl";
  testing_support::WriteText(log, "{}\n");
  // The path is spliced into a JSON text that is itself a string in JSON, so it must hold no
  // quotes or backslashes.
  Host({std::string(kInitialized), R"({"read":1})",
        R"({"reply_raw":["{\"jsonrpc\":\"2.0\",\"id\":{id},\"result\":{\"session\":{\"sessionId\":\"{sessionId}\",)"
        R"(\"path\":\")" +
            log.string() + R"(\",\"modelId\":\"m\"}}}"]})",
        R"({"reply":{"result":{"disposition":"started","turnId":"t1"}}})"});
  LaunchAfterRegistration("mu-5");
  DaemonProcess daemon(Options());
  // Three lines are enough here: the third is session/start, which carries the session id.
  ASSERT_TRUE(WaitUntil([&] { return HostLines().size() >= 3 || LaunchFailure("mu-5"); },
                        testing_support::kDaemonConnectLimit + testing_support::kDaemonEventLimit))
      << daemon.Text();
  ASSERT_FALSE(LaunchFailure("mu-5")) << *LaunchFailure("mu-5");
  std::string session(bj::parse(HostLines()[2]).at("params").at("sessionId").as_string());
  std::erase(session, '-');

  auto heartbeat_carries_session = [&] {
    // Goes through the heartbeats posted so far on each poll, as the first ones may be sent before
    // the session is known.
    for (const auto& post : server_.run_events().PostsOf("AgentRunHeartbeat", "mu-5")) {
      if (post.body.find("\"" + session + "\"") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(WaitUntil(heartbeat_carries_session, testing_support::kDaemonEventLimit)) << daemon.Text();
  EXPECT_TRUE(daemon.WaitForLine("Agent mu-5 linked to session " + session)) << daemon.Text();
  // No profile was named.
  const bj::object marker = bj::parse(testing_support::ReadText(MarkerDir() / (session + ".json"))).as_object();
  // The key must be present with a null value; at() would throw if it were missing.
  EXPECT_TRUE(marker.at("profile").is_null());

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// The models the daemon advertises for Muse come from its catalog files, in
// the catalog's display order, not the files' order.
TEST_F(MuseLaunchDaemonTest, TheAdvertisedModelsFollowTheCatalogsOrder) {
  const fs::path catalog = root_ / "home" / ".local" / "share" / "muse" / "model-catalog";
  fs::create_directories(catalog);
  // The rows are deliberately out of order. The hidden one has the lowest display_order, 0, so it
  // would come first if it were not left out. The row without an order goes last, after 1 and 2,
  // and a row without a display_label shows its model id.
  testing_support::WriteText(
      catalog / "a.json",
      R"({"schema_version":2,"provider_id":"meta","rows":[)"
      R"({"model_id":"m-unordered","visibility":"visible"},)"
      R"({"model_id":"m-second","visibility":"visible","display_order":2,"display_label":"Second"},)"
      R"({"model_id":"m-hidden","visibility":"hidden","display_order":0},)"
      R"({"model_id":"m-first","visibility":"visible","display_order":1}]})");
  DaemonProcessOptions options = Options();
  // Muse's folders under the home.
  options.env.erase("XDG_DATA_HOME");
  options.env.erase("XDG_CONFIG_HOME");
  DaemonProcess daemon(options);
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as", testing_support::kDaemonConnectLimit)) << daemon.Text();
  // The registration carries them, or an update once the catalog answered.
  std::optional<bj::value> models;
  const auto advertised = [&](const test_server::ServerRecords& records) {
    // Stores the models as a side effect, so the value compared below is the one that ended the
    // wait.
    return (models = testing_support::LastAdvertisedModels(records, "muse")).has_value();
  };
  ASSERT_TRUE(server_.WaitFor(advertised, testing_support::kDaemonEventLimit)) << daemon.Text();
  EXPECT_EQ(bj::serialize(*models), R"([{"value":"m-first","label":"m-first"},{"value":"m-second","label":"Second"},)"
                                    R"({"value":"m-unordered","label":"m-unordered"}])");
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// A reviewer needs the host's sandbox: a host that answers "none" ends the
// reviewer's launch with the refusal, and its marker goes with it.
TEST_F(MuseLaunchDaemonTest, AReviewerIsRefusedWhenTheHostHasNoSandbox) {
  // The affirmed version and a bwrap that succeeds carry the launch past the daemon's own checks,
  // leaving the host's "none" as the reason to refuse.
  AffirmReviewerVersion();
  Bubblewrap(0);
  bj::array steps;
  for (const std::string& step :
       {std::string(R"({"reply":{"result":{"schema":{"version":1,"fingerprint":"f1"},"grantedCapabilities":[],)"
                    R"("sandboxAvailability":"none"}}})"),
        std::string(R"({"read":1})"),
        std::string(R"({"reply_raw":["{\"jsonrpc\":\"2.0\",\"id\":{id},\"result\":{\"session\":{)"
                    R"(\"sessionId\":\"{sessionId}\",\"path\":\"/tmp/muse-review.jsonl\"}}}"]})"),
        std::string(R"({"read":1})")}) {
    steps.push_back(bj::parse(step));
  }
  // Set directly rather than through Host, which has no place for the version that the reviewer's
  // gate needs.
  vendor_->Scenario(bj::object{{"version", "muse 1.4.7"}, {"muse_host", steps}});
  ReviewerAfterRegistration("mu-r1");
  DaemonProcess daemon(Options());
  ASSERT_TRUE(WaitUntil([&] { return LaunchFailure("mu-r1").has_value(); },
                        testing_support::kDaemonConnectLimit + testing_support::kDaemonEventLimit))
      << daemon.Text();
  // The code is the same as when bubblewrap fails, but the rest of the text says that the host
  // gave the answer.
  EXPECT_EQ(FailureReason("mu-r1"),
            "muse_reviewer_sandbox_unavailable: the Muse host reports sandbox availability 'none', so the reviewer's "
            "read-only posture cannot be enforced.")
      << daemon.Text();
  const std::vector<std::string> lines = HostLines();
  // The third line is session/start, so the session was requested with the read-only profile
  // although initialize had already answered "none".
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(bj::parse(lines[2]).at("params").at("permissionProfile"), ":read-only");
  // Waited for, as the removal may follow the reported failure. A directory that was never created
  // counts as empty.
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(MarkerDir()) || fs::is_empty(MarkerDir()); })) << daemon.Text();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
