#include "daemon/acp/runtime/acp_runtime_factory.h"
#include "daemon/acp/runtime/kiro/kiro_mcp_surface_monitor.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/async/event.h"
#include "core/async/spawn.h"
#include "core/mcp/drav_mcp_servers.h"
#include "daemon/acp/vendor_tables/acp_vendor_table.h"
#include "recording/redaction/secret_line_redactor.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/acp_activity_doubles.h"
#include "tests/support/acp_interaction_doubles.h"
#include "tests/support/acp_launch_doubles.h"
#include "tests/support/build_paths.h"
#include "tests/support/manual_clock.h"
#include "tests/support/permission_bridge_doubles.h"
#include "tests/support/policy_judge_doubles.h"
#include "tests/support/process_test_util.h"
#include "tests/support/python_interpreter.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace asio = boost::asio;

// What the runtime class does at its start, as far as the factory can see:
// it talks to the real child over the real connection (a request the
// scripted agent answers, or one it never does), and releases the child at
// disposal, running the launch's clean-up as the runtime class does.
class AcpFactoryTestRuntime final : public IAcpLaunchedRuntime,
                                    public IHostedAgentRuntime,
                                    public IAcpTranscriptSource,
                                    public std::enable_shared_from_this<AcpFactoryTestRuntime> {
 public:
  struct Script {
    std::string method = "echo";  // "silence": never answered
    std::optional<TerminationVerdict> verdict;
  };

  AcpFactoryTestRuntime(asio::any_io_executor executor, std::unique_ptr<AcpChildProcess> child,
                        std::unique_ptr<AcpConnection> connection, AcpHostedRuntimeOptions options, Script script)
      : child_(std::move(child)),
        connection_(std::move(connection)),
        options_(std::move(options)),
        script_(std::move(script)),
        loop_done_(executor),
        pid_(child_->Pid()) {}

  // IAcpLaunchedRuntime
  asio::awaitable<Result<void>> StartAsync(AcpStartRequest request, CancelToken cancel) override {
    request_ = request;
    auto self = shared_from_this();
    Spawn(co_await asio::this_coro::executor, "test read loop", [](std::shared_ptr<AcpFactoryTestRuntime> me) -> asio::awaitable<void> {
      co_await me->connection_->RunAsync();
      me->loop_done_.Set();
    }(self));
    auto reply = co_await connection_->RequestAsync(script_.method, json::ParseElement("{}").value(), cancel);
    if (script_.verdict) co_return Error::Make("io", "Broken pipe\nwhile reading");
    if (!reply) co_return reply.error();
    established_ = true;
    co_return Result<void>();
  }
  bool SessionEstablished() const override { return established_; }
  std::vector<AcpSessionModel> ReportedModels() const override { return {}; }
  std::optional<TerminationVerdict> ReadTerminationVerdict() const override { return script_.verdict; }
  asio::awaitable<void> DisposeAsync() override {
    ++disposals_;
    (void)co_await child_->TerminateAsync();
    connection_->Dispose();
    co_await child_->DisposeAsync();
    if (request_) co_await loop_done_.Wait();
    if (options_.cleanup) options_.cleanup->Cleanup();
  }
  // The fixture keeps every runtime it made until its end, past every
  // holder of what is published.
  HostedRuntimeStart Published() override { return HostedRuntimeStart{Unowned(*this), std::nullopt}; }

  // IHostedAgentRuntime
  std::string Vendor() const override { return "test"; }
  int Pid() const override { return child_->Pid(); }
  bool HasExited() const override { return child_->HasExited(); }
  std::optional<int> ExitCode() const override { return child_->ExitCode(); }
  asio::awaitable<void> WaitForEndAsync(CancelToken) override { co_return; }
  asio::awaitable<Result<void>> SendUserInputAsync(std::string) override { co_return Result<void>(); }
  asio::awaitable<Result<void>> SendSpecialKeyAsync(std::string) override { co_return Result<void>(); }
  asio::awaitable<void> RequestGracefulStopAsync() override { co_return; }
  asio::awaitable<void> WaitForExitAsync(std::optional<std::chrono::nanoseconds> limit) override {
    (void)co_await child_->WaitForExitAsync(limit);
  }
  asio::awaitable<void> TerminateAsync(std::optional<std::chrono::nanoseconds> grace) override {
    ++terminations_;
    (void)co_await child_->TerminateAsync(grace);
  }

  // IAcpTranscriptSource
  std::optional<std::string> AcpSessionId() const override { return std::nullopt; }
  std::optional<std::string> Cwd() const override { return std::nullopt; }
  std::optional<std::string> ResolvedModel() const override { return std::nullopt; }
  bool Reopened() const override { return false; }
  asio::awaitable<std::optional<AcpEventEnvelope>> ReadEnvelopeAsync(CancelToken) override { co_return std::nullopt; }

  pid_t pid() const { return pid_; }
  const AcpHostedRuntimeOptions& options() const { return options_; }
  const std::optional<AcpStartRequest>& request() const { return request_; }
  int disposals() const { return disposals_; }
  int terminations() const { return terminations_; }

 private:
  std::unique_ptr<AcpChildProcess> child_;
  std::unique_ptr<AcpConnection> connection_;
  AcpHostedRuntimeOptions options_;
  Script script_;
  Event loop_done_;
  pid_t pid_;
  std::optional<AcpStartRequest> request_;
  bool established_ = false;
  int disposals_ = 0;
  int terminations_ = 0;
};

class AcpRuntimeFactoryTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // The scripted agent stands in for the vendor's program; it ignores the
    // vendor's arguments.
    program_ = (root_ / "vendor-agent").string();
    std::ofstream(program_) << "#!/bin/sh\nexec " << testing_support::PythonInterpreter() << " " << DRAV_SOURCE_DIR << "/tests/support/acp_scripted_agent.py\n";
    ::chmod(program_.c_str(), 0755);
  }

  AcpLaunchSettings Settings() const {
    AcpLaunchSettings settings;
    settings.program = program_;
    settings.reviewer_state_directory = (root_ / "state").string();
    settings.daemon_epoch = "e1";
    return settings;
  }

  static RuntimeStartContext Interactive() {
    RuntimeStartContext context;
    context.agent_id = "agent-1";
    context.source_repo_path = "/tmp";
    context.server_url = "https://team.example";
    context.brindaval_path = "/opt/drav/bin/drav";
    context.work = WorkLocation::kOwnedWorktree;
    return context;
  }

  static RuntimeStartContext Review() {
    return Interactive().With([](RuntimeStartContext& c) { c.is_review_flow = true; });
  }

  std::unique_ptr<AcpHostedAgentRuntimeFactory> Factory(const AcpVendorDescriptor& descriptor,
                                                        AcpFactoryServices services = {},
                                                        std::optional<AcpLaunchSettings> settings = std::nullopt) {
    services.clock = *clock_;
    Shared<testing_support::ScriptedInteractionRoute> route = MakeShared<testing_support::ScriptedInteractionRoute>();
    AcpFactoryParts parts{.launch = testing_support::StandInAcpLaunchParts(),
                          .construct_runtime = testing_support::RuntimeConstructorOf(
                              [this](asio::any_io_executor executor, std::unique_ptr<AcpChildProcess> child,
                                     std::unique_ptr<AcpConnection> connection, const AcpVendorDescriptor&,
                                     AcpHostedRuntimeOptions options, const Clock&) {
                                auto runtime = std::make_shared<AcpFactoryTestRuntime>(
                                    executor, std::move(child), std::move(connection), std::move(options), script_);
                                runtimes_.push_back(runtime);
                                return std::shared_ptr<IAcpLaunchedRuntime>(runtime);
                              }),
                          .interactions = route,
                          .permission_server = route,
                          .prompts = testing_support::UnwatchedPromptBroker(io_.get_executor()),
                          .decisions = MakeShared<testing_support::RecordedDecisionLog>(),
                          .pid_records = MakeShared<testing_support::FixedAcpPidRecordSource>(),
                          .activity = MakeShared<testing_support::FixedAcpActivitySource>(),
                          .journals = journals_,
                          .stderr_redactor = MakeShared<SecretLineRedactor>(),
                          .mcp_surface_monitors = MakeShared<KiroMcpSurfaceMonitors>(),
                          .policy_judge = MakeShared<testing_support::ScriptedJudgeGateway>(),
                          .policy_decisions = MakeShared<testing_support::RecordingPolicyDecisionEvents>(),
                          .policy_redactor = MakeShared<SecretLineRedactor>()};
    return std::make_unique<AcpHostedAgentRuntimeFactory>(descriptor, settings.value_or(Settings()), std::move(parts),
                                                          std::move(services));
  }

  Result<HostedRuntimeStart> Start(AcpHostedAgentRuntimeFactory& factory, RuntimeStartContext context,
                                   CancelToken cancel = {}) {
    auto result = testing_support::AwaitInTest(io_, factory.StartAsync(std::move(context), std::move(cancel)));
    if (!result) return Error::Make("timeout", "the start did not end");
    return *result;
  }

  void Dispose(const HostedRuntimeStart& start) {
    auto wrapped = [](std::shared_ptr<IHostedAgentRuntime> runtime) -> asio::awaitable<bool> {
      co_await runtime->DisposeAsync();
      co_return true;
    };
    EXPECT_TRUE(testing_support::AwaitInTest(io_, wrapped(start.roles.runtime)));
  }

  // Before the loop: tasks left on the loop may still refer to the clock.
  testing_support::ManualClock manual_;
  asio::io_context io_;
  const Clock* clock_ = &SystemClock();
  // Each factory's transcript journals.
  Shared<testing_support::ScriptedAcpJournals> journals_ = MakeShared<testing_support::ScriptedAcpJournals>();
  std::string program_;
  AcpFactoryTestRuntime::Script script_;
  std::vector<std::shared_ptr<AcpFactoryTestRuntime>> runtimes_;
};

TEST_F(AcpRuntimeFactoryTest, CapabilitiesFollowTheDescriptorAndThePolicy) {
  AcpLaunchSettings missing = Settings();
  missing.program = (root_ / "no-such-copilot").string();
  auto copilot = Factory(AcpVendorDescriptors::Copilot(), {}, missing);
  EXPECT_EQ(copilot->CliPath(), missing.program);
  EXPECT_FALSE(copilot->IsAvailable());
  EXPECT_FALSE(copilot->SupportsBorrowedReviewFlow()) << "no process sandbox on this platform";

  auto cursor = Factory(AcpVendorDescriptors::Cursor());
  EXPECT_TRUE(cursor->IsAvailable());
  EXPECT_EQ(cursor->BorrowedReviewContainment(), "independent-snapshot");
  EXPECT_TRUE(cursor->BorrowedReviewRequiresIndependentSnapshot());
  EXPECT_TRUE(cursor->SupportsUnattended());
  EXPECT_FALSE(Factory(AcpVendorDescriptors::Gemini())->SupportsModelSelection());
  EXPECT_FALSE(Factory(AcpVendorDescriptors::MistralVibe())->SupportsUnattended());

  AcpLaunchSettings off = Settings();
  off.reviewer_consent = false;
  UnattendedSupport kiro = Factory(AcpVendorDescriptors::Kiro(), {}, off)->DescribeUnattendedSupport();
  EXPECT_EQ(kiro, (UnattendedSupport{false, "the gate says no", false}));
}

TEST_F(AcpRuntimeFactoryTest, ResumeNeverStartsAFreshSessionInstead) {
  struct Case {
    const AcpVendorDescriptor* descriptor;
    std::optional<std::string> resume;
    bool review;
    std::optional<std::string> expected;  // none: refused
  };
  const std::vector<Case> cases = {
      {&AcpVendorDescriptors::Cursor(), std::nullopt, false, std::nullopt},
      {&AcpVendorDescriptors::Cursor(), "s-1", false, "s-1"},
      {&AcpVendorDescriptors::Cursor(), "s-1", true, std::nullopt},
      {&AcpVendorDescriptors::Cursor(), "  ", false, std::nullopt},
      {&AcpVendorDescriptors::Kiro(), "s-1", false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto factory = Factory(*c.descriptor);
    RuntimeStartContext context = (c.review ? Review() : Interactive()).With([&](RuntimeStartContext& x) {
      x.resume_session_id = c.resume;
    });
    auto id = factory->RestartResumeSessionId(context);
    if (!c.resume) {
      ASSERT_TRUE(id);
      EXPECT_FALSE(*id);
    } else if (c.expected) {
      ASSERT_TRUE(id);
      EXPECT_EQ(*id, c.expected);
    } else {
      ASSERT_FALSE(id) << *c.resume;
      EXPECT_EQ(id.error().message, std::string(c.descriptor->Vendor()) + " cannot reopen session '" + *c.resume +
                                        "' for this launch; refusing to start a fresh session in its place.");
    }
  }
}

TEST_F(AcpRuntimeFactoryTest, RefusedLaunchesSpawnNothing) {
  int spawns = 0;
  AcpFactoryServices services;
  services.spawner = testing_support::SpawnerOf(
      [&](const asio::any_io_executor&, const RuntimeStartContext&) -> Result<std::unique_ptr<AcpChildProcess>> {
        ++spawns;
        return Error::Make("io", "not here");
      });
  AcpLaunchSettings off = Settings();
  off.reviewer_consent = false;
  auto kiro = Factory(AcpVendorDescriptors::Kiro(), services, off);
  auto gated = Start(*kiro, Review());
  ASSERT_FALSE(gated);
  EXPECT_EQ(gated.error().message, "the gate says no");
  auto resumed = Start(*kiro, Interactive().With([](RuntimeStartContext& c) { c.resume_session_id = "s-9"; }));
  ASSERT_FALSE(resumed);
  EXPECT_TRUE(resumed.error().message.starts_with("kiro cannot reopen session 's-9'"));
  auto borrowed = Start(*Factory(AcpVendorDescriptors::Grok(), services),
                        Review().With([](RuntimeStartContext& c) { c.is_borrowed_snapshot = true; }));
  ASSERT_FALSE(borrowed);
  EXPECT_EQ(borrowed.error().message, "borrowed_snapshot_containment_mismatch");
  EXPECT_EQ(spawns, 0);

  // A spawn failure is what the caller sees.
  auto failed = Start(*Factory(AcpVendorDescriptors::Cursor(), services), Interactive());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "not here");
  EXPECT_EQ(spawns, 1);
}

TEST_F(AcpRuntimeFactoryTest, StartsTheRealChildAndHandsTheSessionItsServers) {
  struct Case {
    const AcpVendorDescriptor* descriptor;
    RuntimeStartContext context;
    size_t servers;
  };
  const size_t own = DravMcpServers::All().size();
  const std::vector<Case> cases = {
      {&AcpVendorDescriptors::Grok(), Interactive(), own + 1},
      {&AcpVendorDescriptors::Grok(), Interactive().With([](RuntimeStartContext& c) { c.is_private = true; }), 1},
      {&AcpVendorDescriptors::Cursor(), Interactive(), 1},
      {&AcpVendorDescriptors::Cursor(), Review(), 1},
      {&AcpVendorDescriptors::Copilot(), Review(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.descriptor->Vendor()) + (c.context.is_review_flow ? " review" : ""));
    AcpFactoryServices services;
    auto factory = Factory(*c.descriptor, services);
    auto started = Start(*factory, c.context.With([](RuntimeStartContext& launch) {
      launch.mcp_servers = std::make_shared<const McpServerSet>(
          McpServerSet{{AcpMcpServerSpec{"mine", "/bin/mine", {}, {}}}});
    }));
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_EQ(runtimes_.size(), 1u);
    std::shared_ptr<AcpFactoryTestRuntime> runtime = runtimes_.front();
    runtimes_.clear();
    EXPECT_EQ(&started->roles.runtime.get(), static_cast<IHostedAgentRuntime*>(runtime.get()));
    ASSERT_TRUE(started->roles.transcript.has_value());
    EXPECT_EQ(&started->roles.transcript->get(), static_cast<IAcpTranscriptSource*>(runtime.get()));
    EXPECT_FALSE(started->mcp_config_path);
    EXPECT_FALSE(testing_support::IsGone(runtime->pid()));
    ASSERT_TRUE(runtime->request());
    EXPECT_EQ(runtime->request()->cwd, "/tmp");
    EXPECT_EQ(runtime->request()->mcp_servers.size(), c.servers);
    // Only an ordinary launch of a vendor that can reconnect may respawn.
    EXPECT_EQ(runtime->options().reconnect.has_value(),
              !c.context.is_review_flow && c.descriptor->SupportsReconnectResume());
    EXPECT_FALSE(runtime->options().first_output_bound);
    EXPECT_FALSE(runtime->options().cleanup) << "no launch cap, no clean-up";
    Dispose(*started);
    EXPECT_TRUE(testing_support::WaitFor([&] { return testing_support::IsGone(runtime->pid()); }, &io_));
  }
  EXPECT_FALSE(std::filesystem::exists(root_ / "state" / "copilot-reviewers") &&
               !std::filesystem::is_empty(root_ / "state" / "copilot-reviewers"))
      << "Copilot's reviewer MCP file does not outlive its start";
}

TEST_F(AcpRuntimeFactoryTest, ConstructionFailureReleasesTheChild) {
  pid_t pid = 0;
  AcpHostedAgentRuntimeFactory* factory_ptr = nullptr;
  AcpFactoryServices services;
  services.spawner =
      testing_support::SpawnerOf([&](const asio::any_io_executor& executor, const RuntimeStartContext& context) {
        auto child = factory_ptr->StartRealProcess(executor, context);
        if (child) pid = (*child)->Pid();
        return child;
      });
  journals_->failure = Error::Make("io", "journal unavailable");
  auto factory = Factory(AcpVendorDescriptors::Cursor(), services);
  factory_ptr = factory.get();
  auto started = Start(*factory, Interactive());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "journal unavailable");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(testing_support::IsGone(pid));
  EXPECT_TRUE(runtimes_.empty());
}

TEST_F(AcpRuntimeFactoryTest, ReaperVerdictReplacesTheTransportFailure) {
  script_.verdict = TerminationVerdict{"mcp_surface_violation: tool outside the allowlist", true};
  auto started = Start(*Factory(AcpVendorDescriptors::Cursor()), Review());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, AcpRuntimeReason::kAcpReviewerReaped);
  EXPECT_EQ(started.error().message,
            "mcp_surface_violation: tool outside the allowlist (transport: Broken pipe while reading)");
  ASSERT_EQ(runtimes_.size(), 1u);
  EXPECT_EQ(runtimes_.front()->disposals(), 1);
  EXPECT_TRUE(testing_support::IsGone(runtimes_.front()->pid()));
}

TEST_F(AcpRuntimeFactoryTest, LaunchFailureTexts) {
  EXPECT_EQ(AcpHostedAgentRuntimeFactory::DescribeLaunchFailure(Error::Make("io", " ")),
            "launch_failed:io \xE2\x80\x94 see daemon log");
  EXPECT_EQ(AcpHostedAgentRuntimeFactory::DescribeLaunchFailure(Error::Make("io", "pipe closed")), "pipe closed");
  const std::string long_text(600, 'x');
  EXPECT_EQ(AcpTransportFailures::DescribeTransportCause(Error::Make("io", long_text)),
            std::string(500, 'x') + "\xE2\x80\xA6");
}

class AcpRuntimeFactoryDeadlineTest : public AcpRuntimeFactoryTest {
 protected:
  void SetUp() override {
    AcpRuntimeFactoryTest::SetUp();
    clock_ = &manual_;
    script_.method = "silence";
  }

  // Starts a launch whose first request is never answered and waits until
  // that request is out and the launch cap is armed. The context is kept
  // here: the start reads it for as long as it runs.
  void BeginStart(AcpHostedAgentRuntimeFactory& factory, RuntimeStartContext context, CancelToken cancel = {}) {
    started_context_ = std::move(context);
    asio::co_spawn(io_, StoreResult(factory.StartAsync(*started_context_, std::move(cancel)), result_),
                   [](std::exception_ptr failure) { EXPECT_FALSE(failure); });
    ASSERT_TRUE(testing_support::WaitFor(
        [&] { return !runtimes_.empty() && runtimes_.front()->request() && manual_.WaiterCount() > 0; }, &io_));
  }

  void FinishStart() { ASSERT_TRUE(testing_support::WaitFor([&] { return result_.has_value(); }, &io_)); }

  std::optional<RuntimeStartContext> started_context_;
  std::optional<Result<HostedRuntimeStart>> result_;
};

TEST_F(AcpRuntimeFactoryDeadlineTest, ReviewerThatNeverAnswersTimesOutAndLeavesNothing) {
  auto factory = Factory(AcpVendorDescriptors::OpenCode());
  BeginStart(*factory, Review());
  const std::filesystem::path home = root_ / "state" / "opencode-reviewers" / "drav-opencode-reviewer-e1-agent_1";
  EXPECT_TRUE(std::filesystem::is_directory(home));
  std::shared_ptr<AcpFactoryTestRuntime> runtime = runtimes_.front();
  ASSERT_TRUE(runtime->options().first_output_bound);
  EXPECT_EQ(*runtime->options().first_output_bound, std::chrono::seconds(120));

  manual_.Advance(std::chrono::seconds(119));
  io_.restart();
  io_.poll();
  EXPECT_FALSE(result_) << "not before its deadline";
  manual_.Advance(std::chrono::seconds(1));
  FinishStart();
  ASSERT_FALSE(*result_);
  EXPECT_EQ(result_->error().message,
            "opencode_reviewer_launch_timeout: the reviewer did not complete its first prompt within 120s. The child "
            "was terminated and its isolated directory removed. " +
                AcpReviewerAdmission::LaunchTimeoutHint(AcpVendorDescriptors::OpenCode()));
  EXPECT_EQ(runtime->terminations(), 1);
  EXPECT_EQ(runtime->disposals(), 1);
  EXPECT_TRUE(testing_support::IsGone(runtime->pid()));
  EXPECT_FALSE(std::filesystem::exists(home));
}

TEST_F(AcpRuntimeFactoryDeadlineTest, CallersOwnCancellationIsNotATimeout) {
  auto factory = Factory(AcpVendorDescriptors::OpenCode());
  CancelSource caller;
  BeginStart(*factory, Review(), caller.Token());
  std::shared_ptr<AcpFactoryTestRuntime> runtime = runtimes_.front();
  caller.Cancel();
  FinishStart();
  ASSERT_FALSE(*result_);
  EXPECT_TRUE(result_->error().IsCancelled()) << result_->error().message;
  EXPECT_EQ(runtime->terminations(), 0);
  EXPECT_EQ(runtime->disposals(), 1);
  EXPECT_TRUE(testing_support::IsGone(runtime->pid()));
}

}  // namespace
}  // namespace drav
