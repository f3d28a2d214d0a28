/*
 * Exercises the terminal-backed runtime factory from a start context to the spawned child.
 * PtyRuntimeFactoryTest pairs a scripted launcher with a factory that records spawn options, so
 * arguments, environment and working directory can be read without running a program.
 * FakeVendorProgramsTest uses real Unix terminals and shell scripts that dump what they received.
 * In both, the launcher prepares and builds arguments before the spawn, and started runtimes are
 * kept so that teardown can dispose them before the base fixture goes. The other tests pin vendor
 * capabilities and terminal rules.
 */
#include "daemon/runtimes/pty_hosted_agent_runtime_factory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "daemon/vendors/claude/claude_launcher.h"
#include "daemon/vendors/codex/codex_reviewer_model_resolver.h"
#include "tests/daemon/pty/pty_test_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/wait_until.h"
#include "tests/support/harness_registry_fixture.h"
#include "tests/support/pty_launch_doubles.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using testing_support::TestParts;
using testing_support::TestWorkspace;

// Puts the prompt last on the command line, after the model.
class TestLauncher final : public IHostedAgentLauncher {
 public:
  bool IsAvailable() const override { return true; }
  // Counts the call before returning, so a failed preparation is still counted and a start that
  // was cancelled earlier shows as zero.
  Result<void> Prepare(const RuntimeStartContext&) override {
    ++prepared;
    return prepare_result;
  }
  // Each call builds from scratch, so the factory can ask again with the prompt removed. With
  // model m1 and prompt /status the result is --model, m1, /status; an absent or empty prompt ends
  // it at m1.
  Result<LauncherArgs> BuildArgs(const RuntimeStartContext& context) override {
    ++built;
    LauncherArgs args;
    args.args = {"--model", context.model.value_or("default")};
    if (context.prompt && !context.prompt->empty() && !keep_prompt_off) args.args.push_back(*context.prompt);
    args.mcp_config_path = "/tmp/mcp.json";
    return args;
  }
  Result<LauncherArgs> BuildPassthrough(const RuntimeStartContext&,
                                        const std::vector<std::string>& arguments) override {
    return LauncherArgs{arguments, std::nullopt, std::nullopt, std::nullopt};
  }
  void Cleanup(const LauncherCleanup&) override {}
  bool HooksWired(const RuntimeStartContext&) const override { return hooks_wired; }
  bool DisablesApprovalPrompts(const RuntimeStartContext&) const override { return false; }

  // Starts out as success, so a test assigns it only to refuse the launch or to make preparation
  // fail softly.
  Result<void> prepare_result;
  bool hooks_wired = false;
  // Leaves the prompt out of the arguments although the context still carries it.
  bool keep_prompt_off = false;
  int prepared = 0;
  int built = 0;
};

// Records what it was asked to spawn; the process behind it is gone.
// A terminal whose program has already exited with code 0, with no output.
class ExitedPty final : public IPtyProcess {
 public:
  int32_t Pid() const override { return 0; }
  bool HasExited() const override { return true; }
  std::optional<int32_t> ExitCode() const override { return 0; }
  std::optional<std::string> StartIdentity() const override { return std::nullopt; }
  bool IsInputCooked() const override { return false; }
  // The result succeeds but holds no chunk, so a reader meets an absence of output and not an
  // error.
  asio::awaitable<Result<std::optional<std::string>>> ReadOutputAsync(CancelToken) override {
    co_return std::optional<std::string>();
  }
  bool OutputWaiting() const override { return false; }
  asio::awaitable<Result<void>> WriteAsync(std::string) override { co_return Result<void>(); }
  void Resize(uint16_t, uint16_t) override {}
  asio::awaitable<void> TerminateAsync(std::optional<std::chrono::milliseconds>) override { co_return; }
  asio::awaitable<void> WaitForExitAsync(std::optional<std::chrono::milliseconds>) override { co_return; }
  asio::awaitable<void> DisposeAsync() override { co_return; }
};

// Keeps the options of each spawn in call order and hands out a fresh ExitedPty, so whatever waits
// on the child finds it already gone.
class RecordingPtyFactory final : public IPtyProcessFactory {
 public:
  asio::awaitable<Result<Shared<IPtyProcess>>> SpawnAsync(PtySpawnOptions options) override {
    spawned.push_back(options);
    co_return Shared<IPtyProcess>(MakeShared<ExitedPty>());
  }
  std::vector<PtySpawnOptions> spawned;
};

// The vendor's own reviewer-model resolver.
Shared<const IReviewerModelResolver> Resolver(const std::string& vendor) {
  // A vendor name other than codex falls through to Claude's resolver, so a test for a further
  // vendor has to add its own branch.
  if (vendor == "codex") return MakeShared<const CodexReviewerModelResolver>();
  return ClaudeReviewerModelResolver::Shared();
}

// Leaves the prompt, privacy, review and work location for each test to set through With. The
// values here come back in assertions, for instance 120 by 40 as the terminal size and /work/repo
// as the working directory, so a change has to be carried there.
RuntimeStartContext BaseContext() {
  RuntimeStartContext context;
  context.agent_id = "agent-7";
  context.source_repo_path = "/work/repo";
  context.model = "m1";
  context.cols = 120;
  context.rows = 40;
  context.server_url = "https://server.example";
  context.daemon_bridge_url = "http://127.0.0.1:4100";
  context.daemon_id = "d1";
  context.daemon_epoch = "e1";
  return context;
}

class PtyRuntimeFactoryTest : public testing_support::PtyTest {
 protected:
  // Builds a new factory for each start over the same launcher and recorder, so their counts and
  // spawn lists add up until a test resets them. The factory is destroyed on return, while the
  // runtime lives on without it.
  Result<HostedRuntimeStart> Start(const std::string& vendor, RuntimeStartContext context,
                                   PtyLaunchParts seams = TestParts()) {
    PtyHostedAgentRuntimeFactory factory(vendor, vendor, testing_support::TestHarnessRegistry(), launcher_, Resolver(vendor), recorder_, SystemClock(), Logger("pty-factory"),
                                         std::move(seams));
    Result<HostedRuntimeStart> started = Await(factory.StartAsync(std::move(context), {}));
    // Kept here because TearDown disposes the runtime, and by then the result held by the test
    // body is gone.
    if (started) starts_.push_back(started->roles.runtime);
    return started;
  }
  void TearDown() override {
    // Disposal runs coroutines through the fixture, so it has to finish before the base class is
    // torn down.
    for (const auto& runtime : starts_) Run(runtime->DisposeAsync());
    testing_support::PtyTest::TearDown();
  }

  Shared<TestLauncher> launcher_ = MakeShared<TestLauncher>();
  Shared<RecordingPtyFactory> recorder_ = MakeShared<RecordingPtyFactory>();
  std::vector<std::shared_ptr<IHostedAgentRuntime>> starts_;
};

// The multi-line case builds twice: the first arguments contain the prompt, its line break bars it
// from the command line, and the second build omits it so that it can be pasted. The slash command
// has a space but no line break and stays inline after one build. In the third case the launcher
// never placed the prompt, so there is nothing to take off and no delivery is set up.
TEST_F(PtyRuntimeFactoryTest, APromptLeavesTheCommandLineOnlyAsAWholeArgumentThatCannotStayInline) {
  struct Case {
    const char* name;
    std::string prompt;
    bool launcher_puts_it_on_the_line;
    bool pasted;
  };
  const Case cases[] = {
      {"multi-line", "fix the bug\nin parser.cc", true, true},
      {"slash command with an argument", "/review 42", true, false},
      {"not put on the line by the launcher", "fix the bug\nin parser.cc", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Launcher and recorder outlive each case, so the flag, the count and the spawn list are set
    // afresh here.
    launcher_->keep_prompt_off = !c.launcher_puts_it_on_the_line;
    launcher_->built = 0;
    recorder_->spawned.clear();
    Result<HostedRuntimeStart> started =
        Start("claude", BaseContext().With([&](RuntimeStartContext& x) { x.prompt = c.prompt; }));
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_EQ(recorder_->spawned.size(), 1u);
    const std::vector<std::string>& args = recorder_->spawned[0].args;
    // Compares whole arguments, so a prompt that was split up or joined to another argument would
    // not count as being on the line.
    const bool on_the_line = std::find(args.begin(), args.end(), c.prompt) != args.end();
    EXPECT_EQ(on_the_line, c.launcher_puts_it_on_the_line && !c.pasted);
    EXPECT_EQ(launcher_->built, c.pasted ? 2 : 1) << "the arguments are built again without the prompt";
    auto* runtime = static_cast<PtyHostedAgentRuntime*>(&started->roles.runtime.get());
    EXPECT_EQ(runtime->LaunchPromptDelivery().has_value(), c.pasted);
    EXPECT_EQ(started->mcp_config_path, "/tmp/mcp.json");
    EXPECT_FALSE(started->roles.transcript.has_value());
  }
}

TEST_F(PtyRuntimeFactoryTest, TheChildsEnvironmentCarriesTheDaemonsMarkersUnlessTheLaunchIsPrivate) {
  struct Case {
    const char* name;
    bool is_private;
    bool review;
  };
  // Privacy removes the three variables that name the rendered agent, its id and the daemon's
  // address; the daemon's id and epoch and the server address stay in each case. The review launch
  // is shared, so it keeps the markers and gains DRAV_REVIEW_PR.
  for (const Case& c : {Case{"shared", false, false}, Case{"private", true, false}, Case{"review", false, true}}) {
    SCOPED_TRACE(c.name);
    recorder_->spawned.clear();
    RuntimeStartContext context = BaseContext().With([&](RuntimeStartContext& x) {
      x.is_private = c.is_private;
      x.is_review = c.review;
      if (c.review) x.review = ReviewLaunchInfo{"octo", "repo", 17};
    });
    ASSERT_TRUE(Start("codex", context));
    const PtySpawnOptions& spawned = recorder_->spawned.at(0);
    const auto& env = spawned.env_overrides;
    EXPECT_EQ(env.count("DRAV_RENDERED_AGENT"), c.is_private ? 0u : 1u);
    EXPECT_EQ(env.count("DRAV_AGENT_ID"), c.is_private ? 0u : 1u);
    EXPECT_EQ(env.count("DRAV_DAEMON_URL"), c.is_private ? 0u : 1u);
    EXPECT_EQ(env.at("DRAV_DAEMON_ID"), "d1");
    EXPECT_EQ(env.at("DRAV_DAEMON_EPOCH"), "e1");
    EXPECT_EQ(env.at("DRAV_URL"), "https://server.example");
    // An absent variable is read as empty text, so one comparison serves the three cases: 17 for
    // the review and empty for the others. The count comes first because at throws on a missing
    // key.
    EXPECT_EQ(env.count("DRAV_REVIEW_PR") ? env.at("DRAV_REVIEW_PR") : "", c.review ? "17" : "");
    EXPECT_EQ(spawned.file, "codex");
    EXPECT_EQ(spawned.working_directory, "/work/repo");
    EXPECT_EQ(spawned.cols, 120);
    EXPECT_EQ(spawned.rows, 40);
  }
}

TEST_F(PtyRuntimeFactoryTest, ARefusalEndsTheStartAndASoftFailureIsLoggedWithTheBaselineRecordedEitherWay) {
  testing_support::CapturedLog log;
  auto workspace = MakeShared<TestWorkspace>();
  workspace->worktree = "/work/tree";
  // Together with the worktree, this stamp gives the baseline entry /work/tree@stamp-1 that is
  // expected at the end.
  workspace->stamp = std::map<std::string, std::string>{{".mcp.json", "stamp-1"}};
  // Bound as a reference before the starts, so it shows the entries they add. At the end it holds
  // one for the refused start and one for the start that went on.
  const std::vector<std::string>& baselines = *workspace->baselines;
  const PtyLaunchParts seams = TestParts(workspace);
  RuntimeStartContext owned = BaseContext().With([](RuntimeStartContext& x) { x.work = WorkLocation::kOwnedWorktree; });

  // The reason decides the outcome: kLaunchRefused ends the start before a spawn and its message
  // reaches the caller unchanged, while the kIo failure below is logged and the launch continues.
  launcher_->prepare_result = Error::Make(PtyRuntimeReason::kLaunchRefused, "Claude borrowed review flows are not certified");
  Result<HostedRuntimeStart> refused = Start("claude", owned, seams);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Claude borrowed review flows are not certified");
  EXPECT_TRUE(recorder_->spawned.empty());

  launcher_->prepare_result = Error::Make(ErrorReason::kIo, "settings file locked");
  ASSERT_TRUE(Start("claude", owned, seams));
  EXPECT_TRUE(log.Contains("Launcher Prepare soft-failure for agent agent-7 (continuing)"));
  // The refused start spawned nothing, so index 0 belongs to the second start. Its directory is
  // the worktree and not the /work/repo of the base context, because the launch asks for an owned
  // worktree.
  EXPECT_EQ(recorder_->spawned.at(0).working_directory, "/work/tree");
  EXPECT_EQ(baselines, (std::vector<std::string>{"/work/tree@stamp-1", "/work/tree@stamp-1"}));
}


TEST_F(PtyRuntimeFactoryTest, APromptTypedOnTheCommandLineIsLoggedAsWrittenAndAPastedOnesOutcomeIsLogged) {
  testing_support::CapturedLog log;
  InputLogs logs(root_.string(), SystemClock(), Logger("input-log"));
  std::shared_ptr<InputLog> input_log = logs.Open("agent-7");
  const json::Guid dispatch = *json::Guid::Parse("6f9619ff-8b86-d011-b42d-00c04fc964ff");
  RuntimeStartContext context = BaseContext().With([&](RuntimeStartContext& x) {
    // A one-line command stays in the arguments, so the child has it from the moment of the spawn.
    // The log entry is therefore already marked as written when Start returns, and it carries the
    // dispatch id of the launch.
    x.prompt = "/status";
    x.input_log = input_log;
    x.launch_dispatch_id = dispatch;
  });
  ASSERT_TRUE(Start("claude", context));
  InputLogState state = input_log->Snapshot();
  ASSERT_EQ(state.entries->size(), 1u);
  EXPECT_TRUE((*state.entries)[0]->written);
  EXPECT_EQ((*state.entries)[0]->dispatch_id, dispatch);

  // The process behind the recording factory is gone at once.
  ASSERT_TRUE(Start("claude", BaseContext().With([](RuntimeStartContext& x) { x.prompt = "two\nlines"; })));
  // This prompt has a line break and needs a paste, but its child has already exited. The outcome
  // is logged by work that may still be queued when Start returns, so each try restarts the
  // context and polls it; waiting without polling would not run that work.
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    io_.restart();
    io_.poll();
    return log.Contains("Agent agent-7 exited before it received its launch prompt");
  }));
}

TEST_F(PtyRuntimeFactoryTest, OnlyClaudeCodeWithHooksWiredHereAwaitsItsSessionStart) {
  struct Case {
    const char* name;
    std::string vendor;
    bool is_private;
    bool bridge;
    bool hooks_wired;
    bool awaits_session_start;
  };
  // The first row meets all four conditions: the claude vendor, a launch that is not private, a
  // daemon bridge and wired hooks. Each later row breaks exactly one of them, so a failing row
  // points at the condition that was ignored.
  const Case cases[] = {
      {"claude, hooks wired", "claude", false, true, true, true},
      {"claude, hooks not wired", "claude", false, true, false, false},
      {"claude, no daemon bridge", "claude", false, false, true, false},
      {"claude, private", "claude", true, true, true, false},
      {"codex reports turns but no session start", "codex", false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launcher_->hooks_wired = c.hooks_wired;
    RuntimeStartContext context = BaseContext().With([&](RuntimeStartContext& x) {
      x.is_private = c.is_private;
      // The base context sets a bridge address, so the row without a bridge has to clear it.
      if (!c.bridge) x.daemon_bridge_url.reset();
    });
    Result<HostedRuntimeStart> started = Start(c.vendor, context);
    ASSERT_TRUE(started);
    // These contexts have no prompt, so the overdue signal must follow from the launch conditions
    // alone.
    EXPECT_EQ(started->roles.runtime->LaunchPromptOverdue().has_value(), c.awaits_session_start);
  }
}

TEST_F(PtyRuntimeFactoryTest, CapabilitiesDifferByVendor) {
  PtyHostedAgentRuntimeFactory claude("claude", "claude", testing_support::TestHarnessRegistry(), launcher_, Resolver("claude"), recorder_, SystemClock(), Logger("f"), TestParts());
  PtyHostedAgentRuntimeFactory codex("codex", "codex", testing_support::TestHarnessRegistry(), launcher_, Resolver("codex"), recorder_, SystemClock(), Logger("f"), TestParts());
  // Lost work is a stopped-task notice after the transcript's last reply.
  const std::string lost = (root_ / "lost.jsonl").string();
  // Writes two JSON records, one to a line: an assistant reply, then the notice with status
  // stopped. Inside the raw strings \n stays as two characters, which JSON reads as a line break
  // within the content; the ordinary "\n" literals are what end the records.
  std::ofstream(lost) << R"({"type":"assistant","message":{"content":[{"type":"text","text":"ok"}]}})" "\n"
                      << R"({"type":"user","origin":{"kind":"task-notification"},"message":{"role":"user",)"
                         R"("content":"<task-notification>\n<status>stopped</status>\n</task-notification>"}})" "\n";
  EXPECT_FALSE(claude.SupportsBorrowedReviewFlow());
  EXPECT_TRUE(codex.SupportsBorrowedReviewFlow());
  EXPECT_EQ(claude.BorrowedReviewContainment(), std::nullopt);
  EXPECT_EQ(codex.BorrowedReviewContainment(), "native-tool-clamp");
  // With claude a reviewer can resume in an owned worktree but not in a borrowed directory, while
  // codex declines even the owned one.
  EXPECT_TRUE(claude.SupportsReviewerRestartResume("pty", WorkLocation::kOwnedWorktree));
  EXPECT_FALSE(claude.SupportsReviewerRestartResume("pty", WorkLocation::kBorrowedCwd));
  EXPECT_FALSE(codex.SupportsReviewerRestartResume("pty", WorkLocation::kOwnedWorktree));
  EXPECT_TRUE(claude.ReportsLostWork(lost));
  // A missing transcript counts as no lost work and not as an error. Codex says no even for the
  // file that makes claude say yes.
  EXPECT_FALSE(claude.ReportsLostWork((root_ / "missing.jsonl").string()));
  EXPECT_FALSE(codex.ReportsLostWork(lost));
  EXPECT_EQ(claude.ReviewerModelResolver()->PolicyVersion(), "claude-reviewer-model-v1");
  EXPECT_EQ(codex.ReviewerModelResolver()->PolicyVersion(), "codex-reviewer-model-v1");
  EXPECT_EQ(claude.CliPath(), "claude");
}

// The vendor programs themselves: scripts named claude and codex, first on
// PATH, that write down their arguments and environment.
class FakeVendorProgramsTest : public testing_support::PtyTest {
 protected:
  void SetUp() override {
    testing_support::PtyTest::SetUp();
    const std::filesystem::path bin = root_ / "bin";
    std::filesystem::create_directories(bin);
    for (const char* name : {"claude", "codex"}) {
      std::ofstream script(bin / name);
      // The script writes an arg= line for each argument and then its environment with "env " in
      // front, all into a dump in its working directory, so a test has to start it in a directory
      // it can look in. The exec replaces the shell with sleep, so the process that the terminal
      // started stays the one that is running.
      script << "#!/bin/sh\n"
             << "{ for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done; env | sed 's/^/env /'; } > \"$PWD/"
             << name << ".dump\"\n"
             << "exec sleep 60\n";
      script.close();
      std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
    }
    // A std::string cannot be built from the null that getenv gives for an unset variable, so that
    // case is kept as empty text.
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + saved_path_).c_str(), 1);
    // Planted in the test's own process, from which a child would inherit them. The factory has to
    // strip them, and one that gets through shows up in the script's dump.
    for (const char* name : {"CLAUDECODE", "ANTHROPIC_API_KEY", "INVOCATION_ID"}) ::setenv(name, "leak", 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    for (const char* name : {"CLAUDECODE", "ANTHROPIC_API_KEY", "INVOCATION_ID"}) ::unsetenv(name);
    for (const auto& runtime : runtimes_) Run(runtime->DisposeAsync());
    testing_support::PtyTest::TearDown();
  }

  std::string saved_path_;
  std::vector<std::shared_ptr<IHostedAgentRuntime>> runtimes_;
};

TEST_F(FakeVendorProgramsTest, EachVendorProgramGetsItsArgumentsAndAScrubbedEnvironmentWithMarkersWhenShared) {
  struct Case {
    std::string vendor;
    bool is_private;
  };
  // Real processes are used because the recorder sees only the overrides, not the full environment
  // that a child ends up with.
  auto pty_factory = MakeShared<UnixPtyProcessFactory>(spawner_, MakeShared<UnixPtyReader>(), SystemClock());
  auto launcher = MakeShared<TestLauncher>();
  for (const Case& c : {Case{"claude", false}, Case{"codex", true}}) {
    SCOPED_TRACE(c.vendor);
    PtyHostedAgentRuntimeFactory factory(c.vendor, c.vendor, testing_support::TestHarnessRegistry(), launcher, Resolver(c.vendor), pty_factory, SystemClock(), Logger("f"), TestParts());
    RuntimeStartContext context = BaseContext().With([&](RuntimeStartContext& x) {
      // The child starts in this directory, which is why its dump is looked for under root_.
      x.source_repo_path = root_.string();
      x.is_private = c.is_private;
      x.prompt = "/status";
    });
    Result<HostedRuntimeStart> started = Await(factory.StartAsync(context, {}));
    ASSERT_TRUE(started) << started.error().message;
    runtimes_.push_back(started->roles.runtime);
    const std::filesystem::path dump = root_ / (c.vendor + ".dump");
    std::string text;
    // The shell creates the dump before it has anything to put in it, so an early read may find it
    // empty or partial. Each try reads the file again and waits for the environment lines, PATH
    // among them, which come after the arguments.
    ASSERT_TRUE(testing_support::WaitUntil([&] {
      std::ifstream in(dump);
      std::stringstream read;
      read << in.rdbuf();
      text = read.str();
      return text.find("\nenv ") != std::string::npos && text.find("env PATH=") != std::string::npos;
    }));
    // One search over adjacent lines checks order as well as presence: the model option, its
    // value, then the prompt as a single argument.
    EXPECT_NE(text.find("arg=--model\narg=m1\narg=/status\n"), std::string::npos) << text;
    for (const char* scrubbed : {"env CLAUDECODE=", "env ANTHROPIC_API_KEY=", "env INVOCATION_ID="}) {
      EXPECT_EQ(text.find(scrubbed), std::string::npos) << scrubbed;
    }
    // Claude is the shared launch and codex the private one, so these two markers must be in the
    // first dump and missing from the second. The daemon's id is expected in both.
    EXPECT_EQ(text.find("env DRAV_AGENT_ID=agent-7") != std::string::npos, !c.is_private);
    EXPECT_EQ(text.find("env DRAV_DAEMON_URL=") != std::string::npos, !c.is_private);
    EXPECT_NE(text.find("env DRAV_DAEMON_ID=d1"), std::string::npos);
  }
}

// The real terminals' factory, which cancels a start while its child is
// spawned and keeps what it spawned.
class CancellingPtyFactory final : public IPtyProcessFactory {
 public:
  // The source is a copy of the one in the test, and cancelling this copy has to reach the token
  // that was passed to StartAsync.
  CancellingPtyFactory(Shared<IPtyProcessFactory> terminals, CancelSource start)
      : terminals_(std::move(terminals)), start_(std::move(start)) {}
  asio::awaitable<Result<Shared<IPtyProcess>>> SpawnAsync(PtySpawnOptions options) override {
    Result<Shared<IPtyProcess>> process = co_await terminals_->SpawnAsync(std::move(options));
    // The child is stored before the cancel, so the test can still ask about it once the start has
    // let go of it. The spawn is then reported as a success, which leaves it to the factory under
    // test to notice the cancellation and end the child.
    if (process) spawned.push_back(*process);
    start_.Cancel();
    co_return process;
  }
  std::vector<std::shared_ptr<IPtyProcess>> spawned;

 private:
  const Shared<IPtyProcessFactory> terminals_;
  const CancelSource start_;
};

TEST_F(FakeVendorProgramsTest, ACancelledStartFailsAsCancelledAndLeavesNoChildRunning) {
  struct Case {
    const char* name;
    bool cancelled_before;
  };
  for (const Case& c :
       {Case{"cancelled before the start", true}, Case{"cancelled while the child is spawned", false}}) {
    SCOPED_TRACE(c.name);
    const CancelSource start;
    if (c.cancelled_before) start.Cancel();
    auto pty_factory = MakeShared<CancellingPtyFactory>(
        MakeShared<UnixPtyProcessFactory>(spawner_, MakeShared<UnixPtyReader>(), SystemClock()), start);
    auto launcher = MakeShared<TestLauncher>();
    PtyHostedAgentRuntimeFactory factory("claude", "claude", testing_support::TestHarnessRegistry(), launcher,
                                         Resolver("claude"), pty_factory, SystemClock(), Logger("f"), TestParts());
    const RuntimeStartContext context =
        BaseContext().With([&](RuntimeStartContext& x) { x.source_repo_path = root_.string(); });
    Result<HostedRuntimeStart> started = Await(factory.StartAsync(context, start.Token()));
    // Comes before the assertion because a failed ASSERT leaves the test at once, and a runtime
    // that did start would then miss its disposal in TearDown.
    if (started) runtimes_.push_back(started->roles.runtime);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().IsCancelled()) << started.error().message;
    // Cancelled beforehand, the start must stop before Prepare, so neither a preparation nor a
    // child is counted. Cancelled during the spawn, it has prepared once and has one child to end.
    EXPECT_EQ(launcher->prepared, c.cancelled_before ? 0 : 1);
    ASSERT_EQ(pty_factory->spawned.size(), c.cancelled_before ? 0u : 1u);
    // The script would sleep for 60 seconds, so a child that has exited by now was ended by the
    // failed start and did not finish by itself.
    for (const std::shared_ptr<IPtyProcess>& child : pty_factory->spawned) EXPECT_TRUE(child->HasExited());
  }
}

// The terminal rules are total over the vendors hosted on a terminal: a
// vendor without a row is refused where its factory is built, never handed
// Claude Code's rules.
TEST(PtyVendorRulesTest, EachTerminalVendorHasItsRowAndAnyOtherIsRefused) {
  EXPECT_EQ(PtyVendorRules::For("claude").harness, HarnessId::kClaude);
  EXPECT_TRUE(PtyVendorRules::For("claude").announces_readiness);
  // Codex has hooks that report but does not announce readiness. That agrees with the
  // session-start test above, where a codex launch with wired hooks still awaits nothing.
  EXPECT_EQ(PtyVendorRules::For("codex").harness, HarnessId::kCodex);
  EXPECT_TRUE(PtyVendorRules::For("codex").hooks_always_report);
  EXPECT_FALSE(PtyVendorRules::For("codex").announces_readiness);
  // An empty name is refused in the same way as an unknown one, so a fallback row added to the
  // rules would make this loop fail.
  for (std::string_view vendor : {"cursor", "muse", "", "unknown"}) {
    SCOPED_TRACE(std::string(vendor));
    EXPECT_THROW(PtyVendorRules::For(vendor), std::invalid_argument);
  }
}

}  // namespace
}  // namespace drav
