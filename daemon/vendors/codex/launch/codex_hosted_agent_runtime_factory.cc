/*
 * Chooses the transport of each Codex launch and readies the app-server ones. StartAsync takes a
 * route from RouteOf, checks the installed version when that route is app-server, and then hands
 * over either to the terminal factory or to StartAppServerAsync. The latter runs the launcher's
 * preparation, gathers arguments, posture and environment into a CodexAppServerStart, and passes
 * it to the app-server runtimes. Apart from launches, the model probe runs a short-lived child to
 * obtain a catalog, and the catalog checks compare cached files with the version last probed.
 * Launcher and version calls that may block go through RunOnPool.
 */
#include "daemon/vendors/codex/launch/codex_hosted_agent_runtime_factory.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/async/thread_pool.h"
#include "core/fs/owner_only.h"
#include "core/harness/codex/codex_paths.h"
#include "core/process/agent_environment.h"
#include "core/process/process_spawn.h"
#include "core/store/daemon_store.h"
#include "daemon/acp/runtime/acp_child_command_line.h"
#include "daemon/config/codex_transport_decision.h"
#include "daemon/config/daemon_config.h"
#include "daemon/runtimes/hosted_launch_markers.h"
#include "daemon/vendors/codex/codex_model_catalog_probe.h"
#include "daemon/vendors/codex/launch/codex_launcher.h"
#include "daemon/vendors/probing/cli_version_probe.h"
#include "daemon/worktrees/worktree_info.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// Stands in for an empty hub version, both in the model probe and in a launch.
constexpr std::string_view kClientVersionFallback = "0.0.0";

constexpr LogMessage kLogAppServerRouteRefused{
    1409001, LogLevel::kWarning, "LogAppServerRouteRefused",
    "Agent {AgentId}: Codex {Version} is below the app-server floor; the launch is refused"};

// Used twice in a launch: ApplyTo sets variables and Unset names those to remove. Building both
// from the same record keeps the two in step.
AgentEnvironment CodexAgentEnvironment(const RuntimeStartContext& context) {
  return AgentEnvironment{.agent_id = context.agent_id,
                          .daemon_id = context.daemon_id,
                          .daemon_epoch = context.daemon_epoch,
                          .server_url = context.server_url,
                          .daemon_bridge_url = context.daemon_bridge_url};
}

// What an app-server launch's launcher reads: no review plan, permission
// mode, pinned or resumed session (the runtime resumes by itself).
RuntimeStartContext AppServerLauncherRecord(const RuntimeStartContext& context) {
  // The changes go to the record With returns. The original context keeps its resume_session_id,
  // which the runtime later reads to resume the session.
  return context.With([](RuntimeStartContext& launcher) {
    launcher.review_launch.reset();
    launcher.permission_mode.reset();
    launcher.pinned_session_id.reset();
    launcher.resume_session_id.reset();
  });
}

}  // namespace

// Runs the program and waits for its answer, so StartAsync calls it on the pool and not on the
// coroutine's executor.
std::optional<std::string> LaunchCodexVersion::InstalledVersion() const {
  return ProbeCliVersionForLaunch(launcher_->Program(), stopping_);
}

// config, clock and refresh are kept as references and must outlive the factory; the Shared parts
// are co-owned.
CodexHostedAgentRuntimeFactory::CodexHostedAgentRuntimeFactory(
    Shared<CodexLauncher> launcher, Shared<PtyHostedAgentRuntimeFactory> pty, const DaemonConfig& config,
    const Clock& clock, Shared<ICodexAppServerRuntimes> app_server, Shared<const ICodexVersionSource> version,
    ICapabilityRefreshRequest& refresh, Shared<ICodexServerRequestHandler> probe_requests, PtyLaunchParts parts,
    Logger logger)
    : launcher_(launcher),
      pty_(pty),
      config_(config),
      clock_(clock),
      app_server_(app_server),
      version_(version),
      refresh_(refresh),
      probe_requests_(std::move(probe_requests)),
      parts_(std::move(parts)),
      logger_(std::move(logger)) {}

// An app-server launch gets false whatever the terminal factory would answer; that factory is
// asked only for "pty".
bool CodexHostedAgentRuntimeFactory::ResumesIdleWithoutPrompt(std::string_view transport) const {
  return transport == CodexTransportDecision::kPty && pty_->ResumesIdleWithoutPrompt(transport);
}

namespace {

// `codex app-server` in the probe's directory, with the daemon's
// environment and `variables` over it, its requests answered by `requests`.
class ProbeSpawn final : public ICodexProbeSpawn {
 public:
  ProbeSpawn(std::string program, std::string directory, EnvironmentMap variables, const Clock& clock,
             Shared<ICodexServerRequestHandler> requests)
      : program_(std::move(program)),
        directory_(std::move(directory)),
        variables_(std::move(variables)),
        clock_(clock),
        requests_(std::move(requests)) {}
  asio::awaitable<Result<CodexProbeChild>> SpawnAsync() override {
    // The child runs on the executor of whichever coroutine awaits the spawn, so the class needs
    // no executor of its own.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    SpawnRequest request{program_, {"app-server"}, ChildEnvironment(variables_), directory_};
    Result<std::unique_ptr<ManagedChildProcess>> child =
        ManagedChildProcess::Start(executor, request, clock_, [](std::string_view) {});
    if (!child) co_return child.error();
    // Start returns sole ownership, but the connection and the returned CodexProbeChild both hold
    // the process, so it is turned into a shared pointer.
    std::shared_ptr<ManagedChildProcess> shared = std::move(*child);
    co_return CodexProbeChild{
        std::make_shared<CodexAppServerConnection>(shared, Logger("drav.Vendors.Codex.Probe"), false, *requests_),
        shared};
  }

 private:
  std::string program_;
  std::string directory_;
  EnvironmentMap variables_;
  const Clock& clock_;
  Shared<ICodexServerRequestHandler> requests_;
};

}  // namespace

asio::awaitable<std::optional<ModelCatalog>> CodexHostedAgentRuntimeFactory::ProbeModelsAsync(CancelToken cancel) {
  const std::string state = config_.paths.store->StateDirectory(config_.hub.name);
  // No variables are laid over the daemon's environment, so the child finds its Codex home as the
  // daemon's environment gives it. For a state directory "/s" the probe runs in "/s/codex-probe".
  co_return co_await ProbeInAsync((std::filesystem::path(state) / "codex-probe").string(), {}, std::move(cancel));
}

asio::awaitable<std::optional<ModelCatalog>> CodexHostedAgentRuntimeFactory::ProbeModelsAsync(
    std::string account_directory, CancelToken cancel) {
  const std::string state = config_.paths.store->StateDirectory(config_.hub.name);
  const CodexPaths paths = CodexPaths::OfAccount(config_.paths.home->path, account_directory);
  // CODEX_HOME points the child at the account's files, and DirectoryFor derives the probe's
  // directory from the account as well as the state directory.
  co_return co_await ProbeInAsync(CodexModelCatalogProbe::DirectoryFor(state, account_directory),
                                  EnvironmentMap{{"CODEX_HOME", paths.Root()}}, std::move(cancel));
}

asio::awaitable<std::optional<ModelCatalog>> CodexHostedAgentRuntimeFactory::ProbeInAsync(std::string directory,
                                                                                         EnvironmentMap variables,
                                                                                         CancelToken cancel) {
  // Owner-only, and the probes' root with it: what a probe leaves there
  // (the program's session files, its cache) is the person's. A directory
  // that cannot be made so is probed in all the same, as before.
  (void)OwnerOnlyDirectory::Ensure(std::filesystem::path(directory).parent_path().string());
  (void)OwnerOnlyDirectory::Ensure(directory);
  // `directory` is copied here, after both Ensure calls, so the child starts in the directory they
  // were given.
  auto spawn = MakeShared<ProbeSpawn>(CliPath(), directory, std::move(variables), clock_, probe_requests_);
  const std::string version = config_.hub.version.empty() ? std::string(kClientVersionFallback) : config_.hub.version;
  Result<std::optional<ModelCatalog>> found =
      co_await CodexModelCatalogProbe::RunAsync(spawn, version, clock_, logger_, std::move(cancel));
  // A failed probe and one that found no catalog look the same to the caller: both give nullopt.
  // No error leaves this method.
  if (!found) co_return std::nullopt;
  co_return std::move(*found);
}

std::vector<std::string> CodexHostedAgentRuntimeFactory::CatalogFingerprintPaths() const {
  const CodexPaths paths = launcher_->PathsFor(nullptr);
  return {paths.ModelsCache(), paths.AuthJson()};
}

std::vector<std::string> CodexHostedAgentRuntimeFactory::CatalogFingerprintPathsFor(
    const std::string& account_directory) const {
  const CodexPaths paths = CodexPaths::OfAccount(config_.paths.home->path, account_directory);
  return {paths.ModelsCache(), paths.AuthJson()};
}

std::optional<std::string> CodexHostedAgentRuntimeFactory::ProbedCliVersion() const {
  // The shared pointer declared in the condition keeps this advertisement alive while the loop
  // reads it, even if the live configuration moves on to another.
  if (std::shared_ptr<const UnattendedAdvertisement> advertised = config_.live().Advertisement();
      advertised && advertised->capabilities) {
    for (const UnattendedVendorCapability& vendor : *advertised->capabilities) {
      // The first "codex" entry decides. Its version is returned as it stands, and the committed
      // resolution is not consulted after that.
      if (vendor.vendor == "codex") return vendor.cli_version;
    }
  }
  const CodexTransportResolution& committed = config_.vendors.codex_resolution;
  // A resolution that was not probed gives no version, even if its cli_version field is set.
  return committed.Probed() ? committed.cli_version : std::nullopt;
}

bool CodexHostedAgentRuntimeFactory::CatalogWrittenByProbedCli(const std::string& path,
                                                               const std::string& content) const {
  // Only the last path component is compared: "/a/models_cache.json" goes on to the version check,
  // while "/a/auth.json" is accepted without its content being read.
  if (std::filesystem::path(path).filename() != "models_cache.json") return true;
  return CodexModelsCache::WrittenBy(content, ProbedCliVersion());
}

AttachmentPlacement CodexHostedAgentRuntimeFactory::AttachmentPlacementFor(LaunchKind kind) const {
  // Every kind other than kDefault places its attachments in the worktree, including any kind
  // added to LaunchKind later.
  return kind == LaunchKind::kDefault ? AttachmentPlacement::kDaemonStore : AttachmentPlacement::kWorktree;
}

std::optional<std::string> CodexHostedAgentRuntimeFactory::AskedTransport(const RuntimeStartContext& context) {
  // The order of this list is the precedence. An unknown value is skipped and does not end the
  // search: requested "foo" with expected "pty" gives "pty". The pointers avoid copying the
  // optionals.
  for (const std::optional<std::string>* asked : {&context.requested_transport, &context.expected_runtime_transport}) {
    if (*asked && CodexTransportDecision::IsKnownTransport(**asked)) return **asked;
  }
  return std::nullopt;
}

CodexHostedAgentRuntimeFactory::Route CodexHostedAgentRuntimeFactory::RouteOf(
    const RuntimeStartContext& context, const CodexTransportResolution& acknowledged) {
  // Checked before the review rule, so a plain reviewer that asks for "app-server" does get that
  // route. AskedTransport returns known names only, which is why anything but pty can be taken as
  // app-server.
  if (const std::optional<std::string> asked = AskedTransport(context)) {
    return *asked == CodexTransportDecision::kPty ? Route::kPty : Route::kAppServer;
  }
  // Holds even when the acknowledged resolution is active. A review flow passes this line and
  // follows the resolution like an ordinary launch.
  if (context.is_review && !context.is_review_flow) return Route::kPty;
  return acknowledged.active ? Route::kAppServer : Route::kPty;
}

std::string CodexHostedAgentRuntimeFactory::BelowFloorRefusal(const std::optional<std::string>& version) {
  // The last part reads "the installed Codex is 0.100.0." for a version of 0.100.0, and "the
  // installed Codex is of an unreadable version." when there is none.
  return "codex: this launch must run on app-server, which needs Codex " +
         std::string(CodexTransportDecision::kAppServerFloor) + " or later; " + "the installed Codex is " +
         version.value_or("of an unreadable version") + ".";
}

EnvironmentMap CodexHostedAgentRuntimeFactory::LaunchEnvironment(
    const RuntimeStartContext& context, const std::optional<std::string>& approvals_reviewer) {
  EnvironmentMap variables;
  variables["DRAV_RENDERED_AGENT"] = "1";
  // Both of these write into the same map, so a name they share ends with the value of
  // CodexAgentEnvironment. The app-server marker comes after them and cannot be replaced by
  // either.
  HostedLaunchMarkers::ApplyOverlay(variables, context);
  CodexAgentEnvironment(context).ApplyTo(variables);
  variables["DRAV_HOSTED_APPSERVER"] = "1";
  // An absent reviewer compares unequal, so the variable is left out, not set to "0".
  // ApplyChildEnv then has to clear any inherited copy.
  if (approvals_reviewer == CodexPosturePolicy::kAutoReview) variables["DRAV_CODEX_AUTO_REVIEW"] = "1";
  return variables;
}

EnvironmentMap CodexHostedAgentRuntimeFactory::ApplyChildEnv(EnvironmentMap inherited, const EnvironmentMap& variables,
                                                             const std::vector<std::string>& removals) {
  // LaunchEnvironment sets some of these only for certain launches. Were they not erased first, a
  // daemon that itself carries DRAV_CODEX_AUTO_REVIEW=1 would pass it on to a child whose launch
  // has no automatic reviewer.
  for (std::string_view name :
       {"DRAV_HOSTED_APPSERVER", "DRAV_CODEX_AUTO_REVIEW", "DRAV_FLOW_ROLE", "DRAV_DAEMON_AGENT_ID"}) {
    inherited.erase(std::string(name));
  }
  InheritedHarnessSessions::Remove(inherited);
  for (const std::string& name : removals) inherited.erase(name);
  // Written after the removals, so the launch wins: with X in `removals` and X=1 in `variables`,
  // the child sees X=1.
  for (const auto& [name, value] : variables) inherited[name] = value;
  return inherited;
}

// `context` is a reference held across several awaits, so the caller must keep it alive until the
// coroutine completes.
asio::awaitable<Result<HostedRuntimeStart>> CodexHostedAgentRuntimeFactory::StartAsync(const RuntimeStartContext& context,
                                                                                     CancelToken cancel) {
  const std::shared_ptr<const CodexTransportResolution> acknowledged = config_.live().AcknowledgedCodex();
  // With nothing acknowledged yet, a default-constructed resolution takes its place, so RouteOf
  // needs no null case.
  Route route = RouteOf(context, acknowledged ? *acknowledged : CodexTransportResolution{});
  if (route == Route::kAppServer) {
    // The version is asked at every app-server start: a downgrade after the
    // resolution was acknowledged must not start an app-server child.
    const std::shared_ptr<const ICodexVersionSource> source = version_;
    // The lambda holds its own shared pointer, so the version source lives for as long as the pool
    // task uses it.
    const std::optional<std::string> version = co_await RunOnPool([source] { return source->InstalledVersion(); });
    if (!CodexTransportDecision::MeetsFloor(version)) {
      // A refused launch does not fall back to pty. The refresh is requested because the
      // advertised capabilities may still rest on the earlier version.
      refresh_.RequestRefresh(kBelowFloorRefresh, false);
      logger_.Log(kLogAppServerRouteRefused, context.agent_id.value_or(""), version.value_or(""));
      co_return Error::Make(ErrorReason::kInvalidOperation, BelowFloorRefusal(version));
    }
  }
  if (route == Route::kPty) {
    // Checked here and not in RouteOf, because a review flow can reach pty by asking for it or
    // through an inactive resolution. Either way a resume is refused before the terminal factory
    // is called.
    if (context.resume_session_id && context.is_review_flow) {
      co_return Error::Make(ErrorReason::kInvalidOperation, std::string(kReviewerResumeOnPty));
    }
    co_return co_await pty_->StartAsync(context, std::move(cancel));
  }
  co_return co_await StartAppServerAsync(context, std::move(cancel));
}

asio::awaitable<Result<HostedRuntimeStart>> CodexHostedAgentRuntimeFactory::StartAppServerAsync(
    const RuntimeStartContext& context, CancelToken cancel) {
  // Lives in this frame because both pool tasks below capture it by reference; each is awaited
  // before the frame can end.
  const RuntimeStartContext launcher_context = AppServerLauncherRecord(context);
  const std::optional<std::string> worktree_path =
      context.worktree ? std::optional<std::string>(context.worktree->path) : std::nullopt;
  std::optional<std::map<std::string, std::string>> stamp;
  // The stamp is taken before Prepare runs and handed to RecordDaemonBaseline afterwards, so the
  // baseline has the state from before the preparation to go by. Launches outside an owned
  // worktree skip both steps.
  if (context.work == WorkLocation::kOwnedWorktree && worktree_path) {
    stamp = parts_.workspace->StampDaemonPaths(*worktree_path);
  }
  Result<void> prepared = co_await RunOnPool(
      [&launcher = *launcher_, &launcher_context] { return launcher.Prepare(launcher_context); });
  // The baseline is recorded whatever Prepare did.
  if (stamp) parts_.workspace->RecordDaemonBaseline(*worktree_path, *stamp);
  // The error is held back until here so that a failed preparation still leaves a recorded
  // baseline.
  if (!prepared) co_return prepared.error();

  CodexAppServerStart start;
  start.posture = CodexPosturePolicy::Resolve(context.work, context.is_review_flow, context.codex_posture);
  Result<std::vector<std::string>> arguments = co_await RunOnPool(
      [&launcher = *launcher_, &launcher_context] { return launcher.BuildAppServerLaunchArgs(launcher_context); });
  if (!arguments) co_return arguments.error();
  start.arguments = std::move(*arguments);
  // Has to be settled before LaunchEnvironment below, which turns an "auto_review" answer into an
  // environment marker.
  start.approvals_reviewer =
      CodexPosturePolicy::Reviewer(context.work, context.is_review, context.is_review_flow, context.codex_posture);

  EnvironmentMap variables = LaunchEnvironment(context, start.approvals_reviewer);
  std::vector<std::string> removals = CodexAgentEnvironment(context).Unset();
  if (context.account) {
    // Apply writes the account's values into `variables` and may also name one variable to remove.
    // Both must be in place before ApplyChildEnv merges them, or the child would run without the
    // account's settings.
    Result<std::optional<std::string>> removed = parts_.account_homes->Apply(variables, "codex", *context.account);
    if (!removed) co_return removed.error();
    if (*removed) removals.push_back(**removed);
  }
  start.environment = ApplyChildEnv(DaemonProcessEnvironment(), variables, removals);
  start.program = launcher_->Program();
  // The worktree comes first, then the source repository, then the daemon's current directory.
  // With no worktree and a repository at "/r", the child works in "/r".
  start.working_directory = worktree_path.value_or(context.source_repo_path.value_or("."));
  start.client_version = config_.hub.version.empty() ? std::string(kClientVersionFallback) : config_.hub.version;
  // Values below one are raised to one: 0 or -5 gives 1 s, while 45 stays 45 s. The launch
  // deadline follows the same rule.
  start.approval_timeout = std::chrono::seconds(std::max<int32_t>(1, config_.vendors.codex_approval_timeout_seconds));
  start.launch_deadline = std::chrono::seconds(std::max<int32_t>(1, config_.vendors.codex_launch_timeout_seconds));
  // The runtime gets the full context and not the reduced launcher_context, since it needs the
  // resume session that the latter drops.
  start.context = std::move(context);

  // `cancel` is passed without a move because it is read again after the start returns.
  Result<HostedRuntimeStart> started = co_await app_server_->StartAsync(std::move(start), cancel);
  if (!started) co_return started.error();
  // A start that finished after the launch was cancelled leaves no child.
  if (cancel.IsCancelled()) {
    // The disposal is awaited before the cancellation is reported, so the caller hears of it once
    // the runtime is down. Returning at once would drop a started runtime that nobody had been
    // given to stop.
    co_await started->roles.runtime->DisposeAsync();
    co_return Error::Cancelled();
  }
  co_return started;
}

}  // namespace drav
