/*
 * Checks how a Codex launch becomes a running runtime: which route it takes, which environment its
 * child receives, and what StartAsync does around the app-server start. The route and environment
 * tests call static functions on plain values and need no fixture. The other tests build the
 * factory over a temporary directory and over doubles that record starts, refresh reasons and
 * workspace baselines, so a test can read what happened once the awaitable has finished. Control
 * runs from the version check through the launch preparation to the app-server double, and the
 * refusal tests stop it at different points along that path.
 */
#include "daemon/vendors/codex/launch/codex_hosted_agent_runtime_factory.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/async/clock.h"
#include "core/config/binary_probe.h"
#include "core/git/git_runner.h"
#include "core/process/process_runner.h"
#include "daemon/config/daemon_config.h"
#include "daemon/vendors/codex/codex_reviewer_model_resolver.h"
#include "daemon/vendors/codex/launch/codex_launcher.h"
#include "daemon/worktrees/worktree_info.h"
#include "tests/daemon/orchestrator/orchestrator_test_support.h"
#include "tests/support/harness_registry_fixture.h"
#include "tests/support/pty_launch_doubles.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using Route = CodexHostedAgentRuntimeFactory::Route;

// The agent id is fixed, so the tests can expect "agent-1" in markers and starts without passing
// it around. The two flags are independent: a review-flow participant may have both set, and the
// route table relies on that.
RuntimeStartContext Launch(std::optional<std::string> requested, std::optional<std::string> expected,
                           bool review = false, bool review_flow = false) {
  RuntimeStartContext context;
  context.agent_id = "agent-1";
  context.requested_transport = std::move(requested);
  context.expected_runtime_transport = std::move(expected);
  context.is_review = review;
  context.is_review_flow = review_flow;
  return context;
}

TEST(CodexRouteTest, AnAskedTransportDecidesElseTheLaunchAndTheResolution) {
  // Where a requested or expected transport should decide, the table pairs it with the resolution
  // that would give the opposite route. A route that wrongly consulted the resolution would
  // therefore fail the case.
  CodexTransportResolution active;
  active.active = true;
  const CodexTransportResolution inactive;
  struct Case {
    const char* name;
    RuntimeStartContext context;
    const CodexTransportResolution* resolution;
    Route route;
  };
  // Transport names match exactly, capitals included. "App-Server" as the request is passed over
  // and the expected "pty" decides; "ssh" with an expected "App-Server" leaves neither known, so
  // the review flags come next. A plain reviewer then gets pty even though the resolution is
  // active, while a launch with the review-flow flag follows the resolution like an ordinary one.
  const Case cases[] = {
      {"requested pty", Launch("pty", "app-server"), &active, Route::kPty},
      {"requested app-server", Launch("app-server", "pty"), &inactive, Route::kAppServer},
      {"requested in other capitals, expected decides", Launch("App-Server", "pty"), &active, Route::kPty},
      {"expected app-server", Launch(std::nullopt, "app-server"), &inactive, Route::kAppServer},
      {"neither known: a plain reviewer runs on pty", Launch("ssh", "App-Server", true), &active, Route::kPty},
      {"a review-flow participant follows the resolution", Launch(std::nullopt, std::nullopt, true, true), &active,
       Route::kAppServer},
      {"an ordinary launch, inactive", Launch(std::nullopt, std::nullopt), &inactive, Route::kPty},
      {"an ordinary launch, active", Launch(std::nullopt, std::nullopt), &active, Route::kAppServer},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodexHostedAgentRuntimeFactory::RouteOf(c.context, *c.resolution), c.route) << c.name;
  }
  // The refusal puts the installed version into its text as given. A missing version changes the
  // wording to "of an unreadable version" instead of leaving a gap in the sentence.
  EXPECT_EQ(CodexHostedAgentRuntimeFactory::BelowFloorRefusal("0.145.9"),
            "codex: this launch must run on app-server, which needs Codex 0.146.0 or later; the installed Codex is "
            "0.145.9.");
  EXPECT_EQ(CodexHostedAgentRuntimeFactory::BelowFloorRefusal(std::nullopt),
            "codex: this launch must run on app-server, which needs Codex 0.146.0 or later; the installed Codex is of "
            "an unreadable version.");
}

TEST(CodexChildEnvironmentTest, OnlyTheLaunchsOwnMarkersReachTheChild) {
  RuntimeStartContext context = Launch(std::nullopt, std::nullopt, false, true);
  context.flow_role = "reviewer";
  context.daemon_id = "d1";
  // An empty value must leave the marker out altogether, not set it to an empty string; the
  // DRAV_DAEMON_EPOCH check below depends on this line.
  context.daemon_epoch = "";
  context.server_url = "https://s";
  context.daemon_bridge_url = "http://127.0.0.1:1";
  const EnvironmentMap variables = CodexHostedAgentRuntimeFactory::LaunchEnvironment(context, "auto_review");
  EXPECT_EQ(variables.at("DRAV_RENDERED_AGENT"), "1");
  EXPECT_EQ(variables.at("DRAV_AGENT_ID"), "agent-1");
  EXPECT_EQ(variables.at("DRAV_HOSTED_APPSERVER"), "1");
  EXPECT_EQ(variables.at("DRAV_CODEX_AUTO_REVIEW"), "1");
  EXPECT_EQ(variables.at("DRAV_URL"), "https://s");
  EXPECT_EQ(variables.at("DRAV_DAEMON_ID"), "d1");
  EXPECT_FALSE(variables.contains("DRAV_DAEMON_EPOCH"));
  // The marker depends on the reviewer's value: "auto_review" sets it to "1", while "user" gives
  // no entry at all, so its mere presence carries meaning.
  EXPECT_FALSE(CodexHostedAgentRuntimeFactory::LaunchEnvironment(context, "user").contains("DRAV_CODEX_AUTO_REVIEW"));

  // Stands for a daemon that itself runs inside an agent's environment. Each marker here would
  // describe the wrong launch if it leaked through, while PATH is an ordinary variable that must
  // survive.
  const EnvironmentMap inherited = {{"PATH", "/bin"},
                                    {"DRAV_FLOW_ROLE", "inherited"},
                                    {"DRAV_DAEMON_AGENT_ID", "inherited"},
                                    {"DRAV_CODEX_AUTO_REVIEW", "1"},
                                    {"DRAV_HOSTED_APPSERVER", "1"},
                                    {"CODEX_THREAD_ID", "t"},
                                    {"CODEX_HOME", "/old"}};
  // This launch has no flow role and no approvals reviewer, so it supplies no replacement for
  // those two markers. Their absence from the child therefore shows that inherited values are
  // removed, not merely overwritten. CODEX_HOME is the name passed as the third argument, and it
  // must be gone too.
  const EnvironmentMap plain = CodexHostedAgentRuntimeFactory::LaunchEnvironment(
      Launch(std::nullopt, std::nullopt), std::nullopt);
  const EnvironmentMap child = CodexHostedAgentRuntimeFactory::ApplyChildEnv(inherited, plain, {"CODEX_HOME"});
  EXPECT_EQ(child.at("PATH"), "/bin");
  for (const char* gone : {"DRAV_FLOW_ROLE", "DRAV_CODEX_AUTO_REVIEW", "CODEX_THREAD_ID", "CODEX_HOME"}) {
    EXPECT_FALSE(child.contains(gone)) << gone;
  }
  // The launch's own lookup marker replaces the inherited one.
  EXPECT_EQ(child.at("DRAV_DAEMON_AGENT_ID"), "agent-1");
  EXPECT_EQ(child.at("DRAV_HOSTED_APPSERVER"), "1");
  // A review-flow launch's own role is the one the child sees.
  const EnvironmentMap flow = CodexHostedAgentRuntimeFactory::ApplyChildEnv(inherited, variables, {});
  EXPECT_NE(flow.at("DRAV_FLOW_ROLE"), "inherited");
}

// Answers the same version on each call. An empty optional plays the part of a Codex whose version
// could not be read.
class FixedVersion final : public ICodexVersionSource {
 public:
  explicit FixedVersion(std::optional<std::string> version) : version_(std::move(version)) {}
  std::optional<std::string> InstalledVersion() const override { return version_; }

 private:
  std::optional<std::string> version_;
};

class RecordedRefreshes final : public ICapabilityRefreshRequest {
 public:
  // The reason arrives as a view, so it is copied into a string that outlives the call. The flag
  // is ignored, and the tests compare reasons only.
  void RequestRefresh(std::string_view reason, bool) override { reasons.emplace_back(reason); }
  std::vector<std::string> reasons;
};

// A runtime that only notes its disposal.
class DisposableRuntime final : public orchestrator_testing::ExitedRuntime {
 public:
  asio::awaitable<void> DisposeAsync() override {
    ++disposed;
    co_return;
  }
  // A count, not a flag, so that disposing of the runtime twice would fail the cancellation test
  // as surely as not disposing of it.
  int disposed = 0;
};

// Notes what it was asked to start; answers a runtime, cancelling the
// launch first when told to.
class RecordedAppServers final : public ICodexAppServerRuntimes {
 public:
  // The start is recorded before the cancellation fires, and the runtime is returned regardless,
  // because the token passed in is ignored. The caller thus receives a live runtime for a launch
  // that is already cancelled and has to deal with it.
  asio::awaitable<Result<HostedRuntimeStart>> StartAsync(CodexAppServerStart start, CancelToken) override {
    starts.push_back(start);
    if (cancel_during_start) cancel_during_start->Cancel();
    co_return HostedRuntimeStart{runtime, std::nullopt};
  }
  std::vector<CodexAppServerStart> starts;
  // Every start answers this same object, which lets a test inspect the disposal count after the
  // factory has gone.
  Shared<DisposableRuntime> runtime = MakeShared<DisposableRuntime>();
  std::optional<CancelSource> cancel_during_start;
};

class CodexRuntimeFactoryTest : public ::testing::Test {
 protected:
  CodexRuntimeFactoryTest() {
    std::filesystem::create_directories(dir_ / "bin");
    // The order of this constructor matters: the registry is built from the probe set here, and
    // the launcher from both the filled config and the registry.
    config_.paths.binaries = std::make_shared<const BinaryProbe>(std::vector<std::string>{dir_ / "bin"});
    config_.paths.config_root = ConfigRoot(dir_ / "config");
    // The empty version and the zero timeout are edge inputs. The app-server start test expects
    // them to come out as client version "0.0.0" and a timeout of one second.
    config_.hub.version = "";
    config_.vendors.codex_approval_timeout_seconds = 0;
    harnesses_ = testing_support::TestHarnessRegistry(*config_.paths.binaries, dir_ / "home");
    // The launch preparation needs these hooks. Removing the file is how a later test makes the
    // preparation fail.
    testing_support::WriteVendorFile(dir_ / "home/.codex/hooks.json",
                                     R"({"hooks":{"SessionStart":[{"hooks":[{"command":"drav hook --codex"}]}],)"
                                     R"("Stop":[{"hooks":[{"command":"drav hook --codex"}]}],)"
                                     R"("PermissionRequest":[{"hooks":[{"command":"drav hook --codex"}]}]}})");
    launcher_ = MakeShared<CodexLauncher>(config_, harnesses_, MakeShared<CodexMcpInventory>(harnesses_, "codex"),
                                          MakeShared<GitTrackedFiles>(git_), Logger("test"));
    // Recorded baselines read as the worktree path followed by "@before", so this stamp is what
    // the baseline checks look for.
    workspace_->stamp = std::map<std::string, std::string>{{".mcp.json", "before"}};
  }

  // Both factories get the fixture's one workspace, so a baseline recorded through either would
  // show in the same list. The version is the only input that varies between tests.
  std::unique_ptr<CodexHostedAgentRuntimeFactory> Factory(std::optional<std::string> version) {
    auto pty = MakeShared<PtyHostedAgentRuntimeFactory>(
        "codex", "codex", harnesses_, *launcher_, MakeShared<CodexReviewerModelResolver>(),
        MakeShared<orchestrator_testing::RefusingPtyFactory>(), SystemClock(), Logger("pty"),
        testing_support::TestParts(workspace_));
    return std::make_unique<CodexHostedAgentRuntimeFactory>(
        *launcher_, pty, config_, SystemClock(), app_servers_, MakeShared<FixedVersion>(std::move(version)),
        *refreshes_, MakeShared<DeclinedCodexServerRequests>(), testing_support::TestParts(workspace_),
        Logger("codex-factory"));
  }

  // Asking for "app-server" outright settles the route without a transport resolution. The owned
  // worktree is the temporary directory itself, which is why the tests expect its path as working
  // directory and in the baseline.
  RuntimeStartContext OwnedLaunch() const {
    RuntimeStartContext context = Launch("app-server", std::nullopt);
    context.worktree = std::make_shared<const WorktreeInfo>(WorktreeInfo{.path = dir_.path()});
    context.work = WorkLocation::kOwnedWorktree;
    context.model = "gpt-5";
    context.prompt = "go";
    return context;
  }

  testing_support::TempDir dir_;
  DaemonConfig config_;
  std::shared_ptr<const HarnessRegistry> harnesses_;
  ProcessRunner runner_;
  // Takes runner_ in its initializer, so runner_ has to stay declared above it.
  GitRunner git_{runner_, SystemClock()};
  // Empty until the constructor body has prepared the config and the registry. Factory
  // dereferences it without a check.
  std::optional<Shared<CodexLauncher>> launcher_;
  Shared<testing_support::TestWorkspace> workspace_ = MakeShared<testing_support::TestWorkspace>();
  Shared<RecordedAppServers> app_servers_ = MakeShared<RecordedAppServers>();
  std::shared_ptr<RecordedRefreshes> refreshes_ = std::make_shared<RecordedRefreshes>();
};

TEST_F(CodexRuntimeFactoryTest, AnAppServerRouteBelowTheFloorIsRefusedAndReadvertised) {
  for (const std::optional<std::string>& version : {std::optional<std::string>("0.145.9"), std::optional<std::string>()}) {
    // The recorder belongs to the fixture and is shared by both passes, so it is emptied to let
    // each pass prove exactly one refresh.
    refreshes_->reasons.clear();
    Result<HostedRuntimeStart> started =
        testing_support::RunAwaitable(Factory(version)->StartAsync(OwnedLaunch(), CancelToken()));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, CodexHostedAgentRuntimeFactory::BelowFloorRefusal(version));
    EXPECT_EQ(refreshes_->reasons, std::vector<std::string>{"the installed Codex is below the app-server floor"});
  }
  // The refusal comes before the launch touches anything: no start was attempted and, unlike after
  // a failed preparation, no baseline was recorded.
  EXPECT_TRUE(app_servers_->starts.empty());
  EXPECT_TRUE(workspace_->baselines->empty());
}

TEST_F(CodexRuntimeFactoryTest, AReviewerResumeIsNeverStartedOnPty) {
  // The resume id together with the review-flow flag and the pty request triggers the refusal. The
  // version used below meets the floor, so it cannot be the cause.
  RuntimeStartContext context = Launch("pty", std::nullopt, false, true);
  context.resume_session_id = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
  Result<HostedRuntimeStart> started =
      testing_support::RunAwaitable(Factory("0.146.0")->StartAsync(context, CancelToken()));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, CodexHostedAgentRuntimeFactory::kReviewerResumeOnPty);
}

TEST_F(CodexRuntimeFactoryTest, AnAppServerStartCarriesWhatTheLaunchDecided) {
  // The version carries a program name in front, so the number has to be picked out of the text.
  // It equals the floor, which shows that 0.146.0 itself is accepted.
  Result<HostedRuntimeStart> started =
      testing_support::RunAwaitable(Factory("codex-cli 0.146.0")->StartAsync(OwnedLaunch(), CancelToken()));
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_EQ(app_servers_->starts.size(), 1u);
  const CodexAppServerStart& start = app_servers_->starts[0];
  EXPECT_EQ(start.arguments, (std::vector<std::string>{"--disable", "apps"}));
  EXPECT_EQ(start.working_directory, dir_.path());
  EXPECT_EQ(start.posture, (CodexPosture{"workspace-write", "on-request"}));
  EXPECT_EQ(start.approvals_reviewer, std::nullopt);
  EXPECT_EQ(start.client_version, "0.0.0");
  EXPECT_EQ(start.approval_timeout, std::chrono::seconds(1));
  EXPECT_EQ(start.environment.at("DRAV_HOSTED_APPSERVER"), "1");
  EXPECT_EQ(start.context.agent_id, "agent-1");
  // The owned worktree's baseline was recorded after the preparation.
  EXPECT_EQ(*workspace_->baselines, std::vector<std::string>{dir_.path() + "@before"});
}

TEST_F(CodexRuntimeFactoryTest, AFailedPreparationStillRecordsTheBaselineAndStartsNothing) {
  // The fixture has already written the hooks file, so it has to go before the factory starts the
  // launch.
  std::filesystem::remove(dir_ / "home/.codex/hooks.json");
  Result<HostedRuntimeStart> started =
      testing_support::RunAwaitable(Factory("0.146.0")->StartAsync(OwnedLaunch(), CancelToken()));
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().message.starts_with("Codex hooks not installed in ")) << started.error().message;
  EXPECT_EQ(*workspace_->baselines, std::vector<std::string>{dir_.path() + "@before"});
  EXPECT_TRUE(app_servers_->starts.empty());
}

TEST_F(CodexRuntimeFactoryTest, ARuntimeStartedAfterTheLaunchWasCancelledIsDisposed) {
  CancelSource cancel;
  // The double receives a copy of the source, and the test depends on cancelling that copy also
  // cancelling the token taken from the original below.
  app_servers_->cancel_during_start = cancel;
  Result<HostedRuntimeStart> started =
      testing_support::RunAwaitable(Factory("0.146.0")->StartAsync(OwnedLaunch(), cancel.Token()));
  ASSERT_FALSE(started);
  // The start itself succeeded, yet the caller must see a cancellation. Since no runtime is handed
  // back, the factory has to dispose of it, or nobody would.
  EXPECT_EQ(started.error().code, ErrorReason::kCancelled);
  EXPECT_EQ(app_servers_->runtime->disposed, 1);
}

TEST_F(CodexRuntimeFactoryTest, CapabilityAnswersAreThePtyFactorysOrTheCodexOnes) {
  const std::unique_ptr<CodexHostedAgentRuntimeFactory> factory = Factory("0.146.0");
  EXPECT_EQ(factory->Vendor(), "codex");
  EXPECT_TRUE(factory->SupportsRestartResume());
  EXPECT_TRUE(factory->ResumesIdleWithoutPrompt("pty"));
  EXPECT_FALSE(factory->ResumesIdleWithoutPrompt("app-server"));
  // Only the default launch kind keeps attachments in the daemon's store; both review kinds put
  // them in the worktree.
  EXPECT_EQ(factory->AttachmentPlacementFor(LaunchKind::kDefault), AttachmentPlacement::kDaemonStore);
  EXPECT_EQ(factory->AttachmentPlacementFor(LaunchKind::kReview), AttachmentPlacement::kWorktree);
  EXPECT_EQ(factory->AttachmentPlacementFor(LaunchKind::kReviewFlow), AttachmentPlacement::kWorktree);
  EXPECT_EQ(factory->CatalogFingerprintPaths(),
            (std::vector<std::string>{dir_ / "home/.codex/models_cache.json", dir_ / "home/.codex/auth.json"}));
  EXPECT_EQ(factory->BorrowedReviewContainment(), "native-tool-clamp");
}

}  // namespace
}  // namespace drav
