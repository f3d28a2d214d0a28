// The built daemon hosts Antigravity agents for the loopback test server:
// the stand-in `agy` (tests/support/fake_vendor.py, its turns played from
// a script) runs once per turn under the launch's isolated home, is handed
// its prompt as one stdin line, and its event stream becomes the agent's
// transcript. A launch that fails says why in the daemon's own words.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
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
using namespace std::chrono_literals;
using signalr::MessageType;
using test_server::ServerRecords;
using testing_support::DaemonProcess;

// Flattens every AcpSessionEvents batch into one list, in the order the records hold them. The
// batch is JSON text in the third hub argument. The at() and as_array() calls throw on a batch of
// another shape, so malformed traffic ends the test instead of being passed over.
std::vector<boost::json::object> AgyEnvelopes(const ServerRecords& records) {
  std::vector<boost::json::object> envelopes;
  for (const auto& m : records.messages) {
    // The target is tested before argument 2 is touched, because at(2) would throw on an
    // invocation with fewer arguments.
    if (m.message.type != MessageType::kInvocation || m.message.target != "AcpSessionEvents") continue;
    const boost::json::value batch = boost::json::parse(m.message.arguments.at(2));
    for (const auto& envelope : batch.as_array()) {
      envelopes.push_back(envelope.as_object());
    }
  }
  return envelopes;
}

// Matches `text` as a substring of a single envelope, so words split over two envelopes are not
// found. Callers therefore wait for the folded text of a step, not for its deltas.
bool HasEnvelope(const ServerRecords& records, std::string_view kind, std::string_view text) {
  for (const boost::json::object& envelope : AgyEnvelopes(records)) {
    if (!envelope.at("kind").is_string() || envelope.at("kind").as_string() != kind) continue;
    // A tool result keeps its text under its own member name, all other kinds under "text". An
    // absent or non-string member counts as no match.
    const boost::json::value* value = envelope.if_contains(kind == "tool_result" ? "tool_result" : "text");
    if (value != nullptr && value->is_string() &&
        std::string_view(value->as_string()).find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// `members` is raw JSON without its outer braces, spliced in unchecked: `"step_index":0` becomes
// {"event":"step_update","step_update":{"step_index":0}}.
std::string Step(std::string members) { return R"({"event":"step_update","step_update":{)" + members + "}}"; }

// Each line becomes one string element, without a newline of its own.
boost::json::array Lines(std::vector<std::string> lines) {
  boost::json::array out;
  for (const std::string& line : lines) out.emplace_back(line);
  return out;
}

// Pairs are assigned one after the other, so a name given twice keeps its last value.
boost::json::object Members(std::vector<std::pair<std::string, boost::json::value>> members) {
  boost::json::object out;
  for (auto& [name, value] : members) out[name] = std::move(value);
  return out;
}

// One turn of the stand-in: its stdout lines, then `members`.
boost::json::object AgyTurn(std::vector<std::string> stdout_lines, boost::json::object members = {}) {
  // Assigned after the caller's members are in place, so a "stdout" among them would be replaced
  // by `stdout_lines`.
  members["stdout"] = Lines(std::move(stdout_lines));
  return members;
}

// The path is built from the DRAV_SOURCE_DIR macro, so the test has to be compiled with it
// defined.
std::string FixtureText(const std::string& name) {
  return testing_support::ReadText(std::string(DRAV_SOURCE_DIR) + "/tests/support/fixtures/antigravity/" + name);
}

// Blank lines are dropped, so neither a trailing newline nor a gap in the fixture becomes an empty
// event in the stream.
std::vector<std::string> FixtureLines(const std::string& name) {
  std::vector<std::string> lines;
  std::istringstream text(FixtureText(name));
  for (std::string line; std::getline(text, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

class AntigravityLaunchDaemonTest : public testing_support::ScratchDirTest {
 protected:
  // The base set-up comes first because the folders below hang off root_. The server is started
  // here since Start() hands its base URL to the daemon. A failed ASSERT in a set-up keeps the
  // test body from running.
  void SetUp() override {
    ScratchDirTest::SetUp();
    repo_ = sandbox_.InitRepo("repo");
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "records");
    ASSERT_TRUE(server_.Start());
  }

  // Called before Start(): the command is held until the daemon has registered. Sequence and
  // command id are the same for every launch made here, so callers tell launches apart by agent
  // id.
  void Launch(std::string agent_id, std::string prompt) {
    test_server::LaunchAfterRegistration(server_, {.agent_id = std::move(agent_id),
                                                   .seq = 1,
                                                   .command_id = "cmd-1",
                                                   .prompt = std::move(prompt),
                                                   .vendor = "antigravity",
                                                   .repo = repo_.string(),
                                                   .members = {{"borrowed", "false"}}});
  }

  // Points the daemon at the loopback server and at the `agy` in root_/bin, so the FakeVendor must
  // be built on that same folder.
  DaemonProcess Start(const std::string& name, std::map<std::string, std::optional<std::string>> extra = {}) {
    // insert() leaves existing keys alone, so a test that passes its own DRAV_URL or
    // DRAV_ANTIGRAVITY_PATH in `extra` wins over these two.
    extra.insert({{"DRAV_URL", server_.base_url()}, {"DRAV_ANTIGRAVITY_PATH", (root_ / "bin" / "agy").string()}});
    return DaemonProcess({.args = {"--name", name},
                          .env = testing_support::IsolatedDaemonEnvironment(root_, extra),
                          .new_session = true});
  }

  // How turn `n` was started, once it was.
  std::optional<boost::json::object> StartedTurn(const testing_support::FakeVendor& agy, int n) {
    const fs::path file = root_ / "records" / ("agy_turn_" + std::to_string(n) + ".json");
    if (!testing_support::WaitUntil([&] { return fs::exists(file); }, 60s)) return std::nullopt;
    return boost::json::parse(agy.Read(file.filename().string())).as_object();
  }

  testing_support::GitSandbox sandbox_;
  fs::path repo_;
  test_server::TestHubServer server_;
};

// The recorded argv starts at the first real argument, without the program's name, so it compares
// directly with a list of flags.
std::vector<std::string> Argv(const boost::json::object& turn) {
  std::vector<std::string> args;
  for (const auto& arg : turn.at("argv").as_array()) args.emplace_back(arg.as_string());
  return args;
}

TEST_F(AntigravityLaunchDaemonTest, EachInputIsOneTurnChildUnderTheIsolatedHomeAndItsStreamIsTheTranscript) {
  const testing_support::FakeVendor agy(root_ / "bin", root_ / "records", {"agy"});
  // The second turn names the same conversation as the first, as the real continuation of a
  // session would, and the count of session starts at the end relies on that.
  const std::vector<std::string> second = {R"({"event":"init","conversation_id":"conv-agy-1"})",
                                           Step(R"("step_index":0,"text_delta":"Second answer.","state":"DONE")"),
                                           R"({"event":"result","result":{"status":"SUCCESS"}})"};
  boost::json::object scenario;
  scenario["agy_turns"] = boost::json::array{AgyTurn(FixtureLines("turn_with_failed_command.jsonl")), AgyTurn(second)};
  scenario["agy_models"] = "gemini-3-pro  Gemini 3 Pro\ngemini-3-flash  Gemini 3 Flash\n";
  agy.Scenario(scenario);
  // A Pi stand-in, whose version the daemon reads at start: a child that is
  // not `agy`.
  fs::create_directories(root_ / "pi-records");
  // Its recordings go to a folder of their own, so they do not mix with the turn records of `agy`.
  const testing_support::FakeVendor pi(root_ / "bin", root_ / "pi-records", {"pi"});
  boost::json::object pi_scenario;
  pi_scenario["version"] = "0.90.0";
  pi_scenario["stdin"] = false;
  pi.Scenario(pi_scenario);
  Launch("agy-agent-1", "hi");
  test_server::TestAcpHub acp(server_);
  // The credential variable is given to the daemon itself. The checks below follow where it goes
  // from there: to the `agy` child, but neither to `pi` nor left in the daemon's own block.
  DaemonProcess daemon = Start("agyhost", {{"AGY_ADC_AUTH", "1"}, {"DRAV_PI_PATH", (root_ / "bin" / "pi").string()}});
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'agyhost'", 90s)) << daemon.Text();

  // Once this text has arrived, the first turn has run and its stream has gone through the daemon
  // to the server, so its record can be read without a race.
  ASSERT_TRUE(
      server_.WaitFor([](const ServerRecords& r) { return HasEnvelope(r, "assistant_text", "The tests fail."); }, 60s))
      << daemon.Text();
  const std::optional<boost::json::object> first = StartedTurn(agy, 1);
  ASSERT_TRUE(first);
  // The full command line of an interactive first turn. The argument of -p is empty because the
  // prompt travels on stdin, and permissions are skipped here, unlike in the reviewer test below.
  const std::vector<std::string> base = {"-p",
                                         "",
                                         "--input-format",
                                         "stream-json",
                                         "--output-format",
                                         "stream-json",
                                         "--disable-slash-commands",
                                         "--dangerously-skip-permissions",
                                         "--print-timeout",
                                         "600s"};
  EXPECT_EQ(Argv(*first), base);
  // Compared as a whole, newline included: the child gets exactly one line and nothing after it.
  EXPECT_EQ(first->at("stdin"), R"({"event":"user","message":{"role":"user","content":"hi"}})"
                                "\n");
  const std::string home(first->at("env").at("HOME").as_string());
  // The home lies under the daemon's own name, and its folder name ends in the agent id with
  // dashes turned to underscores: agy-agent-1 gives agy_agent_1.
  EXPECT_NE(home.find("/agyhost/antigravity-reviewers/drav-antigravity-reviewer-"), std::string::npos) << home;
  EXPECT_NE(fs::path(home).filename().string().find("-agy_agent_1"), std::string::npos) << home;
  EXPECT_EQ(first->at("env").at("TMPDIR"), boost::json::value(home + "/tmp"));
  EXPECT_EQ(first->at("env").at("DRAV_CONFIG_DIR"), boost::json::value(home + "/.config/drav"));
  EXPECT_EQ(first->at("files").at(".gemini/config/mcp_config.json").at("mode"), "600");
  // Allow rules belong to reviewers. An interactive launch skips permissions by flag and gets no
  // settings file.
  EXPECT_FALSE(first->at("files").as_object().contains(".gemini/antigravity-cli/settings.json"));
  // AGY_ADC_AUTH reaches `agy` only.
  EXPECT_EQ(first->at("env").at("AGY_ADC_AUTH"), "1");
  // The stand-in's listing is advertised as Antigravity's models, by the
  // registration or by an update once the listing answered.
  std::optional<boost::json::value> models;
  // The predicate stores what it finds in `models`, so the list compared below is the very one
  // that ended the wait. It may run several times before a listing is there.
  const auto advertised = [&](const ServerRecords& records) {
    return (models = testing_support::LastAdvertisedModels(records, "antigravity")).has_value();
  };
  ASSERT_TRUE(server_.WaitFor(advertised, 60s)) << daemon.Text();
  // Each listing line is split at its double space: "gemini-3-pro  Gemini 3 Pro" gives the value
  // gemini-3-pro and the label Gemini 3 Pro, in the listing's order.
  EXPECT_EQ(*models, boost::json::parse(R"([{"value":"gemini-3-pro","label":"Gemini 3 Pro"},)"
                                        R"({"value":"gemini-3-flash","label":"Gemini 3 Flash"}])"))
      << boost::json::serialize(*models);
  // The daemon's own environment no longer has it: a child it starts
  // without handing it on does not inherit it, and the environment block the
  // daemon was started with no longer shows it either.
  EXPECT_FALSE(pi.Environment().contains("AGY_ADC_AUTH"));
  // On Linux this file shows the memory the process was started with. Unsetting a variable does
  // not by itself change that memory, so this checks more than the environment `pi` inherited.
  const std::string started_with = testing_support::ReadText("/proc/" + std::to_string(daemon.pid()) + "/environ");
  EXPECT_EQ(started_with.find("AGY_ADC_AUTH"), std::string::npos);

  // Input to a live agent starts a second child instead of feeding the first one, which is why a
  // second turn record appears.
  server_.InvokeClient("SendInput", {R"({"agent_id":"agy-agent-1","text":"and now?"})"});
  ASSERT_TRUE(
      server_.WaitFor([](const ServerRecords& r) { return HasEnvelope(r, "assistant_text", "Second answer."); }, 60s))
      << daemon.Text();
  const std::optional<boost::json::object> next = StartedTurn(agy, 2);
  ASSERT_TRUE(next);
  // A later turn repeats the first turn's flags and adds the conversation id the first turn
  // reported, which is how the context carries over between separate processes.
  std::vector<std::string> continued = base;
  continued.insert(continued.end(), {"--conversation", "conv-agy-1"});
  EXPECT_EQ(Argv(*next), continued);
  EXPECT_EQ(next->at("stdin"), R"({"event":"user","message":{"role":"user","content":"and now?"}})"
                               "\n");
  // The home belongs to the launch, not to the turn, so both children share it.
  EXPECT_EQ(next->at("env").at("HOME"), boost::json::value(home));

  // The transcript: the session once, the folded texts, and the failed
  // command as a tool call and an error result.
  int started = 0;
  bool call = false;
  bool failed = false;
  for (const boost::json::object& envelope : AgyEnvelopes(server_.Records())) {
    // The runtime's own (the binding adds one of its own, with a time).
    if (envelope.at("kind") == "session_started" && !envelope.if_contains("timestamp_iso")->is_string()) {
      // Counted over both turns. The second init names a conversation that is already open and
      // must not announce the session again, so the total stays 1.
      ++started;
      EXPECT_EQ(envelope.at("raw_session_id"), "conv-agy-1");
      EXPECT_EQ(envelope.at("cwd"), "/work/tree");
    }
    // The tool call and its result share the id "1". Both have to turn up, as the flags checked
    // after the loop would otherwise stay false.
    if (envelope.at("kind") == "tool_call" && envelope.at("tool_call_id") == "1") {
      call = true;
      EXPECT_EQ(envelope.at("tool_name"), "Bash");
    }
    if (envelope.at("kind") == "tool_result" && envelope.at("tool_call_id") == "1") {
      failed = true;
      EXPECT_EQ(envelope.at("tool_is_error"), true);
      // The exit code reaches the reader as the opening words of the result, next to the error
      // flag.
      EXPECT_TRUE(std::string_view(envelope.at("tool_result").as_string()).starts_with("Command exited with code 2."));
    }
  }
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(call);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(HasEnvelope(server_.Records(), "assistant_text", "Let me look at the tests."));

  daemon.Signal(SIGTERM);
  // A SIGTERM is an orderly stop with exit code 0. The home is looked for only after the exit,
  // since it lives as long as the agent does.
  EXPECT_EQ(daemon.WaitForExit(60s), 0) << daemon.Text();
  EXPECT_FALSE(fs::exists(home));
}

// The folders the daemon makes in its state are its user's alone, the
// private home its Antigravity model listing runs under among them.
TEST_F(AntigravityLaunchDaemonTest, TheFoldersOfItsModelListingAreOwnerOnly) {
  const testing_support::FakeVendor agy(root_ / "bin", root_ / "records", {"agy"});
  boost::json::object scenario;
  // No turns are scripted because no agent is launched: the model listing alone makes the folders
  // under test.
  scenario["agy_turns"] = boost::json::array{};
  scenario["agy_models"] = "gemini-3-pro  Gemini 3 Pro\n";
  agy.Scenario(scenario);
  DaemonProcess daemon = Start("agyfolders");
  // The listing has been answered by the time its models are advertised, so its folders exist when
  // they are checked.
  ASSERT_TRUE(server_.WaitFor(
      [](const ServerRecords& r) { return testing_support::LastAdvertisedModels(r, "antigravity").has_value(); }, 90s))
      << daemon.Text();
  const fs::path state = root_ / "daemons" / "agyfolders";
  // Asserted first, so that the scan below cannot pass merely because the listing's home was never
  // made.
  ASSERT_TRUE(fs::is_directory(state / "model-probe" / "antigravity" / "home" / "tmp")) << daemon.Text();
  // Comparing with an empty list, rather than testing a flag, makes a failure print the folders
  // that are too open.
  EXPECT_EQ(testing_support::FoldersNotOwnerOnly(state.string()), std::vector<std::string>{});
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(60s), 0) << daemon.Text();
}

TEST_F(AntigravityLaunchDaemonTest, AReviewerRunsUnderItsAllowRulesWithoutSkippingPermissions) {
  const testing_support::FakeVendor agy(root_ / "bin", root_ / "records", {"agy"});
  boost::json::object scenario;
  scenario["agy_turns"] = boost::json::array{AgyTurn(
      {R"({"event":"init","conversation_id":"conv-review"})", R"({"event":"result","result":{"status":"SUCCESS"}})"},
      Members({{"stall", 30}}))};
  agy.Scenario(scenario);
  // Built before the daemon starts. Its epoch is read only when the launch command is put
  // together, after the daemon has registered.
  const test_server::RegisteredDaemon registered(server_);
  test_server::TestAcpHub acp(server_);
  DaemonProcess daemon = Start("agyreview");
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'agyreview'", 90s)) << daemon.Text();
  // The reviewer is asked for once the daemon offers it, which its version
  // floor, seeded beside the registration, decides.
  ASSERT_TRUE(server_.WaitFor(
      [](const ServerRecords& r) { return testing_support::LastAdvertisedUnattended(r, "antigravity"); }, 90s))
      << daemon.Text();
  // The kind "ReviewFlow" marks this launch as a reviewer. It is sent directly instead of through
  // Launch(), which would deliver it on registration, before the daemon may have offered
  // unattended runs.
  server_.InvokeClient("LaunchAgent", {test_server::BorrowedLaunchCommand({.agent_id = "agy-reviewer-1",
                                                                           .epoch = registered.Epoch(),
                                                                           .seq = 1,
                                                                           .command_id = "cmd-1",
                                                                           .prompt = "review this",
                                                                           .vendor = "antigravity",
                                                                           .repo = repo_.string(),
                                                                           .kind = "ReviewFlow",
                                                                           .members = {{"borrowed", "false"}}})});
  const std::optional<boost::json::object> turn = StartedTurn(agy, 1);
  ASSERT_TRUE(turn) << daemon.Text();
  // The flag must be missing altogether, since with permissions skipped the allow rules would
  // restrict nothing.
  for (const std::string& arg : Argv(*turn)) EXPECT_NE(arg, "--dangerously-skip-permissions");
  const boost::json::object& files = turn->at("files").as_object();
  ASSERT_TRUE(files.contains(".gemini/antigravity-cli/settings.json")) << boost::json::serialize(files);
  const boost::json::object& settings = files.at(".gemini/antigravity-cli/settings.json").as_object();
  EXPECT_EQ(settings.at("mode"), "600");
  // The search text includes the quotes, so it matches the complete rule and not the beginning of
  // a longer one.
  EXPECT_NE(std::string_view(settings.at("text").as_string()).find("\"mcp(drav-flow-result/submit_review_result)\""),
            std::string_view::npos)
      << settings.at("text");
  EXPECT_EQ(files.at(".gemini/config/mcp_config.json").at("mode"), "600");
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(60s), 0) << daemon.Text();
}

TEST_F(AntigravityLaunchDaemonTest, AFirstTurnThatFailsOrNeverReportsAConversationFailsTheLaunchInWords) {
  struct Case {
    std::string name;
    boost::json::object turn;
    std::map<std::string, std::optional<std::string>> env;
    std::string text;
  };
  // The first child writes to stderr and exits with 1 before any event. The second does stream a
  // step but never an init, so only the deadline, cut to 1 by the environment variable, can end
  // its launch.
  const Case cases[] = {
      {"an agy without --input-format",
       AgyTurn({}, Members({{"stderr", "Error: unknown flag: --input-format\n"}, {"exit", 1}})),
       {},
       "antigravity_reviewer_agy_too_old: "},
      {"no init within the launch deadline",
       AgyTurn({R"({"event":"step_update","step_update":{"step_index":0,"text_delta":"waiting"}})"},
               Members({{"stall", 300}})),
       {{"DRAV_ANTIGRAVITY_LAUNCH_TIMEOUT_SECONDS", "1"}},
       "antigravity_reviewer_launch_timeout: "},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "agyfail" + std::to_string(++n);
    // Without a fresh records folder the agy_turn_1.json of the previous case would satisfy
    // StartedTurn() at once, and the checks would look at the old pid and home.
    fs::remove_all(root_ / "records");
    fs::create_directories(root_ / "records");
    const testing_support::FakeVendor agy(root_ / "bin", root_ / "records", {"agy"});
    boost::json::object scenario;
    scenario["agy_turns"] = boost::json::array{c.turn};
    agy.Scenario(scenario);
    Launch("agy-agent-" + std::to_string(n), "hi");
    DaemonProcess daemon = Start(name, c.env);
    ASSERT_TRUE(daemon.WaitForLine("Connected and registered as '" + name + "'", 90s)) << daemon.Text();
    EXPECT_TRUE(daemon.WaitForLine(c.text, 60s)) << c.name << "\n" << daemon.Text();
    const std::optional<boost::json::object> turn = StartedTurn(agy, 1);
    ASSERT_TRUE(turn) << c.name;
    const pid_t pid = static_cast<pid_t>(turn->at("pid").as_int64());
    // Signal 0 only probes whether the pid exists. A child that has exited but was not yet reaped
    // still counts as existing, so this also waits for the daemon to collect it.
    EXPECT_TRUE(testing_support::WaitUntil([&] { return ::kill(pid, 0) != 0; }, 30s)) << c.name;
    const std::string home(turn->at("env").at("HOME").as_string());
    // Polled, because the error line can appear before the home has been removed.
    EXPECT_TRUE(testing_support::WaitUntil([&] { return !fs::exists(home); }, 30s)) << c.name << " " << home;
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(60s), 0) << daemon.Text();
  }
}

// The start-up records agy's version floor beside its registration, so a
// launch the server queued for this daemon can come first. The start-up's
// `agy --version` is held until the launch has either failed or said that it
// waits: the launch must wait for the floor, not be refused for lacking one.
TEST_F(AntigravityLaunchDaemonTest, ALaunchQueuedForTheStartUpWaitsForTheVersionFloorItRecords) {
  const testing_support::FakeVendor agy(root_ / "bin", root_ / "records", {"agy"});
  const fs::path release = root_ / "release-version-probe";
  boost::json::object scenario;
  scenario["version_hold"] = release.string();
  scenario["agy_turns"] =
      boost::json::array{AgyTurn({R"({"event":"init","conversation_id":"conv-queued"})"}, Members({{"stall", 300}}))};
  agy.Scenario(scenario);
  Launch("agy-queued-1", "hi");
  DaemonProcess daemon = Start("agyqueued");
  // From here on the version floor cannot have been recorded, so whatever the daemon does with the
  // launch, it does without one.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return fs::exists(root_ / "records" / "version_held"); }, 90s))
      << daemon.Text();
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        // One copy of the output serves both searches. Either message ends the wait, so a refused
        // launch goes on to the checks below and fails there with its reason instead of timing out
        // here.
        const std::string text = daemon.Text();
        return text.find("Failed to launch agent agy-queued-1") != std::string::npos ||
               text.find(
                   "Agent agy-queued-1 (antigravity) starts once the start-up has recorded the reviewer "
                   "version floors") != std::string::npos;
      },
      90s))
      << daemon.Text();
  { std::ofstream(release.string()) << "go\n"; }
  // The floor is recorded only after the release, and the turn that follows shows that the waiting
  // launch was resumed and not dropped.
  EXPECT_TRUE(daemon.WaitForLine("antigravity reviewer version floor seeded at 1.2.0", 60s)) << daemon.Text();
  const std::optional<boost::json::object> turn = StartedTurn(agy, 1);
  EXPECT_TRUE(turn) << daemon.Text();
  EXPECT_EQ(daemon.Text().find("antigravity_reviewer_version_no_minimum"), std::string::npos) << daemon.Text();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(60s), 0) << daemon.Text();
}

TEST_F(AntigravityLaunchDaemonTest, WhileATurnStallsTheSixtySixthInputIsRefusedInTheTranscript) {
  const testing_support::FakeVendor agy(root_ / "bin", root_ / "records", {"agy"});
  boost::json::object scenario;
  // The only turn opens its conversation and then stalls without a result, so the daemon cannot
  // take up the next input.
  scenario["agy_turns"] =
      boost::json::array{AgyTurn({R"({"event":"init","conversation_id":"conv-stall"})"}, Members({{"stall", 300}}))};
  agy.Scenario(scenario);
  Launch("agy-agent-q", "stall here");
  test_server::TestAcpHub acp(server_);
  DaemonProcess daemon = Start("agyqueue");
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'agyqueue'", 90s)) << daemon.Text();
  ASSERT_TRUE(server_.WaitFor(
      [](const ServerRecords& r) {
        // Any session_started will do here, with or without a time, as the inputs only need a
        // session to go to.
        for (const boost::json::object& envelope : AgyEnvelopes(r)) {
          if (envelope.at("kind") == "session_started") return true;
        }
        return false;
      },
      60s))
      << daemon.Text();
  // The launch prompt is the first input and occupies the running turn. Inputs 2 to 65 fill the 64
  // places in the queue, and the last of this loop, the sixty-sixth in all, finds it full.
  for (int i = 1; i <= 65; ++i) {
    server_.InvokeClient("SendInput", {R"({"agent_id":"agy-agent-q","text":"more )" + std::to_string(i) + R"("})"});
  }
  ASSERT_TRUE(server_.WaitFor(
      [](const ServerRecords& r) {
        // The refusal is looked for in the transcript, as a system note, so the person who sent
        // the message sees that it was lost.
        return HasEnvelope(r, "system_note",
                           "Your message was not delivered — this agent's input queue is full (64 waiting) ");
      },
      60s))
      << daemon.Text();
  // The stop comes with a turn still stalled and the queue full, and the daemon must exit with 0
  // all the same.
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(60s), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
