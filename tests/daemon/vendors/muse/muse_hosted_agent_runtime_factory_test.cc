/*
 * Launches the hosted Muse runtime against scripted hosts and compares what each launch returns
 * and leaves behind. A case first sets up the rig's files and host scenario, then Start builds the
 * factory and turns the io_context until the launch has a result. A runtime that did start is
 * disposed before the records are read, because its end adds a relayed event. The scripts and the
 * test share state only through files in the rig's temporary directory, while deadlines follow a
 * clock that the test moves by hand.
 */
#include "daemon/vendors/muse/muse_hosted_agent_runtime_factory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "core/async/spawn.h"
#include "core/process/process_runner.h"
#include "daemon/config/daemon_config.h"
#include "daemon/config/reviewer_consent.h"
#include "daemon/vendors/muse/muse_msp_hosted_agent_runtime.h"
#include "daemon/worktrees/worktree_info.h"
#include "tests/support/acp_activity_doubles.h"
#include "tests/support/acp_interaction_doubles.h"
#include "tests/support/acp_launch_doubles.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/manual_clock.h"
#include "tests/support/muse_doubles.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The host's answers to the handshake, its sandbox answer left to the case.
std::vector<std::string> Handshake(std::string_view sandbox_member) {
  // The sandbox member is pasted in straight after the `grantedCapabilities` array, so it must be
  // empty or begin with its own comma. The three steps use up three lines of the host's input, a
  // count the overdue prompt case relies on. `{id}` and `{sessionId}` sit inside a JSON string, so
  // the step still parses with the placeholders unfilled.
  return {
      R"({"reply":{"result":{"schema":{"version":1},"grantedCapabilities":[])" + std::string(sandbox_member) + "}}}",
      R"({"read":1})",
      R"({"reply_raw":["{\"jsonrpc\":\"2.0\",\"id\":{id},\"result\":{\"session\":{\"sessionId\":)"
      R"(\"{sessionId}\",\"path\":\"/logs/s.jsonl\",\"modelId\":\"m\"}}}"]})"};
}

// One factory over a stand-in `muse` that plays the host's steps, a stand-in
// `drav` that records the hook events relayed to it, and a manual clock.
class MuseFactoryRig {
 public:
  MuseFactoryRig() {
    // The vendor is handed this directory, so it is created first; that is why vendor_ is an
    // optional filled in the body and not in the member list.
    fs::create_directories(Records());
    vendor_.emplace(dir_ / "bin", Records(), std::vector<std::string>{"muse"});
    // The script appends a payload and then a newline. Two events therefore end up on separate
    // lines, and Relayed can parse the file line by line.
    testing_support::WriteVendorFile(
        dir_ / "drav", "#!/bin/sh\ncat >> '" + dir_ / "relayed" + "'\necho >> '" + dir_ / "relayed" + "'\n", true);
    config_.paths.home = UserHome{Home()};
    config_.paths.config_root = ConfigRoot::UnderHome(Home());
    config_.paths.store = DaemonStore(dir_ / "daemons");
    config_.hub.name = "d";
    config_.programs.muse_path = dir_ / "bin/muse";
    config_.start.profiles = ProfileContext{};
    (void)ReviewerVersionStore::For(config_.paths.store->StateDirectory("d"), "muse").Affirm("1.4.7");
  }

  std::string Home() const { return dir_ / "home"; }
  fs::path Records() const { return dir_ / "records"; }
  MusePaths Paths() const { return MusePaths(dir_ / "xdg-config", dir_ / "xdg-data"); }

  // Call this before Start: the launch decides from this settings file whether Muse reports its
  // own events or the daemon has to relay them.
  void InstallMuseHooks() const {
    fs::create_directories(fs::path(Paths().SettingsJson()).parent_path());
    testing_support::WriteText(
        Paths().SettingsJson(),
        R"({"hooks":{"SessionStart":[{"hooks":[{"command":"drav hook --muse --no-update-check"}]}]}})");
  }

  void Host(const std::vector<std::string>& steps, std::optional<std::string> stderr_text) const {
    bj::array parsed;
    // `bj::parse` throws on malformed text, so a mistyped step stops the test here and does not
    // turn into a strange host answer.
    for (const std::string& step : steps) parsed.push_back(bj::parse(step));
    bj::object scenario{{"muse_host", parsed}};
    // The key is added only when a case sets a text, so other hosts have no `stderr` entry in
    // their scenario.
    if (stderr_text) scenario["stderr"] = *stderr_text;
    vendor_->Scenario(scenario);
  }

  RuntimeStartContext Interactive() const {
    // The plain launch that a case then alters: an owned worktree that exists on disk, no prompt
    // and no review flags. The relay target is the recording script, so a relayed event ends up in
    // `relayed`.
    RuntimeStartContext context;
    context.agent_id = "agent-1";
    context.work = WorkLocation::kOwnedWorktree;
    auto worktree = std::make_shared<WorktreeInfo>();
    worktree->path = dir_ / "tree";
    fs::create_directories(worktree->path);
    context.worktree = worktree;
    context.brindaval_path = dir_ / "drav";
    context.server_url = "https://drav.example";
    context.flow_result_capability_url = "https://drav.example/cap/1";
    return context;
  }

  // Runs the launch; `while_running` is asked on every turn of the loop
  // until the launch ends (the test moves the clock there).
  Result<HostedRuntimeStart> Start(
      const RuntimeStartContext& context, const std::function<void()>& while_running = [] {}) {
    // A new factory is built on each call, over the rig's clock and io_context. The version given
    // to FixedAcpPrograms, 1.4.7, is the one the constructor affirmed in the reviewer version
    // store; keep the two equal when changing either.
    factory_.emplace(
        config_, Paths(), Home(), clock_,
        MuseFactoryServices{
            .executor = io_.get_executor(),
            .route = MakeShared<testing_support::FixedInteractionRoute>(AcpInteractionDecision{.outcome = "cancelled"}),
            .activity = MakeShared<testing_support::FixedAcpActivitySource>(),
            .programs = MakeShared<testing_support::FixedAcpPrograms>(std::nullopt, std::string("1.4.7")),
            .sandbox = MakeShared<testing_support::FixedMuseSandboxProbe>(true),
            .runner = MakeShared<ProcessRunner>()},
        Logger("test.muse.factory"));
    // An empty optional means that the launch is still running. The completion handler holds a
    // share of it, so the slot the coroutine writes into outlives this function if the wait gives
    // up first.
    auto outcome = std::make_shared<std::optional<Result<HostedRuntimeStart>>>();
    asio::co_spawn(io_, StoreResult(factory_->StartAsync(context, {}), *outcome),
                   [outcome](std::exception_ptr failure) {
                     // Asio passes an exception thrown by a handler out of the call that runs the
                     // loop, so an unexpected throw surfaces in the test and is not lost with the
                     // coroutine.
                     if (failure) std::rethrow_exception(failure);
                   });
    // EXPECT is used since ASSERT needs a function that returns void. A launch that never ends is
    // turned into a kTimeout error below, so the empty optional is not dereferenced.
    EXPECT_TRUE(testing_support::WaitUntil(io_, [&] {
      while_running();
      return outcome->has_value();
    }));
    if (!outcome->has_value()) return Error::Make(ErrorReason::kTimeout, "the launch never ended");
    return std::move(**outcome);
  }

  void Dispose(const std::shared_ptr<IHostedAgentRuntime>& runtime) {
    bool done = false;
    // The lambda takes the runtime and the flag as parameters and captures nothing. Parameters are
    // kept in the coroutine's frame, whereas captures would live in the lambda object, which is
    // gone before the coroutine resumes.
    asio::co_spawn(
        io_,
        [](std::shared_ptr<IHostedAgentRuntime> runtime, bool& done) -> asio::awaitable<void> {
          co_await runtime->DisposeAsync();
          done = true;
        }(runtime, done),
        [](std::exception_ptr failure) {
          if (failure) std::rethrow_exception(failure);
        });
    EXPECT_TRUE(testing_support::WaitUntil(io_, [&] { return done; }));
  }

  // The host's standard input, line by line.
  std::vector<std::string> HostLines() const { return testing_support::ReadLines(Records() / "muse_host.log"); }
  // The pid file stands for a host process that got as far as running. Launches refused beforehand
  // leave none.
  bool HostStarted() const { return fs::exists(Records() / "serve.pid"); }
  // The hook events the stand-in `drav` was given, in order.
  std::vector<std::string> Relayed() const {
    std::vector<std::string> events;
    for (const std::string& line : testing_support::ReadLines(dir_ / "relayed")) {
      // `at` and `as_string` throw when the event name is missing or is no string, so a malformed
      // payload fails the test and is not skipped.
      if (!line.empty()) events.emplace_back(bj::parse(line).at("hook_event_name").as_string());
    }
    return events;
  }
  size_t Markers() const {
    const fs::path directory = fs::path(Home()) / ".config" / "drav" / "muse-hosted";
    // Iterating a missing directory would throw, and a launch refused early may never have created
    // it, so its absence counts as zero markers.
    if (!fs::exists(directory)) return 0;
    size_t count = 0;
    // The comparison adds 1 for a `.json` file and 0 for anything else.
    for (const auto& entry : fs::directory_iterator(directory)) count += entry.path().extension() == ".json";
    return count;
  }

  testing_support::ManualClock& Clock() { return clock_; }

 private:
  // Members are destroyed in reverse order: the factory goes before the clock and the io_context
  // it was built over, and the directory goes last, after whatever uses its files.
  testing_support::TempDir dir_;
  std::optional<testing_support::FakeVendor> vendor_;
  DaemonConfig config_;
  asio::io_context io_;
  testing_support::ManualClock clock_;
  std::optional<MuseHostedAgentRuntimeFactory> factory_;
};

// Each launch's fate: its refusal or its runtime, whether the host started,
// the hook events relayed (a runtime is disposed first) and whether its
// marker outlived it.
TEST(MuseHostedAgentRuntimeFactoryTest, EachLaunchEndsWithItsRefusalOrRuntimeAndLeavesOnlyWhatItMust) {
  // The defaults describe a launch that reaches the host, relays nothing and leaves no marker, so
  // a case names only where it differs.
  struct Case {
    const char* name;
    std::function<void(RuntimeStartContext&)> change;
    std::vector<std::string> host;
    std::optional<std::string> stderr_text;
    bool hooks_installed = false;
    // The exact refusal, or none for a launch that runs.
    std::optional<std::string> refusal;
    bool host_started = true;
    std::vector<std::string> relayed;
    size_t markers_left = 0;
    // Moves the clock past the first prompt's deadline once it was sent.
    bool first_prompt_overdue = false;
  };
  // Adds the steps that follow the session's opening. An empty list gives a host that has nothing
  // scripted beyond the handshake.
  const auto host_then = [](std::string_view sandbox, std::vector<std::string> more) {
    std::vector<std::string> steps = Handshake(sandbox);
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
  };
  const std::string kTurnAck = R"({"reply":{"result":{"disposition":"started","turnId":"t1"}}})";
  const std::string kAvailable = R"(,"sandboxAvailability":"available")";
  // The first three launches are refused before any host runs, so they script no steps. The next
  // three fail with the host running: one on its sandbox answer, one on its schema version, one on
  // the first prompt. The last two run. Keep the order, since the final check of the loop picks a
  // case by its index.
  const std::vector<Case> cases = {
      {.name = "a pull-request review",
       .change = [](RuntimeStartContext& c) { c.is_review = true; },
       .refusal = "muse_pr_review_unsupported: this runtime hosts interactive agents and review-flow reviewers only. "
                  "A PR review needs the `drav mcp review` tool surface, which only the PTY launchers build.",
       .host_started = false},
      {.name = "work in place",
       .change = [](RuntimeStartContext& c) { c.work = WorkLocation::kInPlace; },
       .refusal = "muse_requires_owned_worktree: Muse's sandbox does not confine reads, so this runtime runs only in "
                  "a daemon-owned worktree or snapshot.",
       .host_started = false},
      {.name = "a reviewer without a prompt",
       .change = [](RuntimeStartContext& c) { c.is_review_flow = true; },
       .refusal = "muse_reviewer_launch_context_incomplete: a reviewer needs a first prompt to run.",
       .host_started = false},
      {.name = "a reviewer whose host names no sandbox",
       .change =
           [](RuntimeStartContext& c) {
             // The prompt is needed for this case to get past the incomplete context refusal. Only
             // the handshake can then stop it: a host that leaves the sandbox member out is read
             // as 'none'.
             c.is_review_flow = true;
             c.prompt = "Review the change.";
           },
       .host = host_then("", {}),
       .refusal = "muse_reviewer_sandbox_unavailable: the Muse host reports sandbox availability 'none', so the "
                  "reviewer's read-only posture cannot be enforced."},
      {.name = "a coded failure keeps its text although the host wrote on stderr",
       .change = [](RuntimeStartContext&) {},
       .host = {R"({"reply":{"result":{"schema":{"version":2}}}})"},
       .stderr_text = "boom\n",
       .refusal = "muse_schema_version_unsupported: host schema version 2, this daemon speaks 1"},
      {.name = "a first prompt the host never acknowledges",
       .change = [](RuntimeStartContext& c) { c.prompt = "hi"; },
       .host = host_then(kAvailable, {R"({"read":1})"}),
       .hooks_installed = true,
       .refusal = "muse_first_turn_unacknowledged: the Muse host did not acknowledge the first prompt within 30s.",
       .first_prompt_overdue = true},
      {.name = "an interactive agent without the sandbox runs, its start and end relayed",
       .change = [](RuntimeStartContext& c) { c.prompt = "hi"; },
       .host = host_then(R"(,"sandboxAvailability":"unsupported")", {kTurnAck}),
       .relayed = {"SessionStart", "SessionEnd"},
       .markers_left = 1},
      {.name = "with Muse's hooks installed nothing is relayed and the marker goes",
       .change = [](RuntimeStartContext&) {},
       .host = host_then(kAvailable, {}),
       .hooks_installed = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Log and rig are made anew for each case, so files, markers, clock and log lines cannot carry
    // over into the next one.
    testing_support::CapturedLog log;
    MuseFactoryRig rig;
    if (c.hooks_installed) rig.InstallMuseHooks();
    rig.Host(c.host, c.stderr_text);
    RuntimeStartContext context = rig.Interactive();
    c.change(context);
    bool moved = false;
    Result<HostedRuntimeStart> started = rig.Start(context, [&] {
      // Three lines belong to the handshake, so the fourth is the prompt. Moving the clock any
      // earlier would spend the 30 seconds before the prompt's deadline was set, and `moved`
      // allows no second advance, so the launch would never time out.
      if (c.first_prompt_overdue && !moved && rig.HostLines().size() >= 4) {
        moved = true;
        rig.Clock().Advance(30s);
      }
    });
    EXPECT_EQ(rig.HostStarted(), c.host_started);
    if (c.refusal) {
      // A failed ASSERT leaves the whole test, so the cases after it are not run.
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().message, *c.refusal);
    } else {
      ASSERT_TRUE(started) << started.error().message;
      // Disposal has to come before the checks below: it is what relays SessionEnd, and a marker
      // counts as left over only once the runtime is gone.
      rig.Dispose(started->roles.runtime);
    }
    EXPECT_EQ(rig.Relayed(), c.relayed);
    EXPECT_EQ(rig.Markers(), c.markers_left);
    // This compares pointers, not text. `c` refers to an element of the same vector, so it holds
    // only for the seventh case, the interactive agent whose host calls the sandbox unsupported.
    // Moving or inserting cases means changing the index.
    EXPECT_EQ(log.Contains("the interactive agent runs without it"), c.name == cases[6].name);
  }
}

}  // namespace
}  // namespace drav
