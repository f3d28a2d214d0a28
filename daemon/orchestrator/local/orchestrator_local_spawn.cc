// The command-line tool's local spawn: a vendor's own program in a
// pseudo-terminal, published as a hosted agent and attached to the spawning
// terminal at once. Shorter than the server's launch pipeline: no consent,
// no capacity reservation, no reviewer or flow handling.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <filesystem>

#include "core/fs/secure_random.h"
#include "core/process/agent_environment.h"
#include "daemon/control/control_connection.h"
#include "daemon/orchestrator/agent_activity_clock.h"
#include "daemon/orchestrator/agent_table.h"
#include "daemon/orchestrator/launch/launch_preparation.h"
#include "daemon/orchestrator/local/local_agent_control.h"
#include "daemon/orchestrator/orchestrator_collaborators.h"
#include "daemon/orchestrator/orchestrator_log.h"
#include "daemon/orchestrator/orchestrator_ports.h"
#include "daemon/orchestrator/steering/agent_hooks.h"
#include "daemon/orchestrator/stop/agent_run_end.h"
#include "daemon/pty/pty_process.h"
#include "daemon/runtimes/hosted_launch_markers.h"
#include "daemon/runtimes/pty_hosted_agent_runtime.h"
#include "daemon/runtimes/runtime_start_context.h"
#include "daemon/worktrees/worktree_manager.h"

namespace drav {

namespace asio = boost::asio;

namespace {

inline constexpr LogMessage kLogLocalWorktreeKept{
    13112, LogLevel::kWarning, "LogLocalWorktreeKept",
    "The worktree {Path} of a local spawn that failed to start was not removed: {Reason}"};

// One local spawn's start: the steps from a checked request to a published
// agent, and what they made so far, so that a failed start undoes exactly
// that.
class LocalSpawnStart {
 public:
  using AgentPtr = std::shared_ptr<AgentInstance>;

  LocalSpawnStart(const LocalSpawnRequest& request, const LocalSpawnVendor& vendor,
                  std::shared_ptr<const ResolvedAccount> account, std::string agent_id, asio::any_io_executor executor,
                  const LocalControlParts& parts, const OrchestratorLocalParts& orchestrator,
                  WorktreeManager& worktrees, const Logger& logger)
      : request_(request),
        vendor_(vendor),
        account_(std::move(account)),
        agent_id_(std::move(agent_id)),
        executor_(std::move(executor)),
        parts_(parts),
        spawn_(parts.spawn),
        orchestrator_(orchestrator),
        worktrees_(worktrees),
        logger_(logger) {}

  // Starts the vendor's program and publishes its agent.
  asio::awaitable<Result<void>> RunAsync() {
    if (Result<void> work = co_await PrepareWorkAsync(); !work) co_return work.error();
    IHostedAgentLauncher& launcher = *vendor_.launcher;
    const RuntimeStartContext context{.agent_id = agent_id_,
                                      .source_repo_path = request_.cwd,
                                      .work = request_.work,
                                      .policy_snapshot = policy_,
                                      .account = account_};
    if (Result<void> prepared = launcher.Prepare(context); !prepared) co_return prepared.error();
    Result<LauncherArgs> passthrough = launcher.BuildPassthrough(context, request_.args);
    if (!passthrough) co_return passthrough.error();
    LauncherArgs args = std::move(*passthrough);
    Result<ProcessEnvironment> environment = Environment();
    if (!environment) co_return environment.error();

    const auto start = orchestrator_.clock.UtcNow();
    Result<Shared<PtyHostedAgentRuntime>> runtime = co_await SpawnAsync(args, std::move(*environment));
    if (!runtime) co_return runtime.error();
    co_return Publish(*runtime, args, start);
  }

  // Undoes a failed start: no process runs on, and the agent or the
  // worktree it made goes.
  asio::awaitable<void> UndoAsync() {
    if (process_ && !agent_) {
      co_await process_->TerminateAsync(std::chrono::milliseconds(0));
      co_await process_->DisposeAsync();
    }
    if (agent_) {
      co_await orchestrator_.run_end.CleanupAgentAsync(agent_->id);
    } else if (worktree_) {
      // Nothing ran in it; it goes unless git says it holds work.
      Result<WorktreeRemoval> removed = co_await worktrees_.RemoveAsync(*worktree_, true, true);
      if (!removed || removed->Kept()) {
        logger_.Log(kLogLocalWorktreeKept, worktree_->path,
                    removed ? "it holds " + *removed->kept_because : removed.error().message);
      }
    }
  }

  // The published agent, once the start got that far.
  const AgentPtr& Agent() const { return agent_; }

 private:
  struct ProcessEnvironment {
    EnvironmentMap overrides;
    std::vector<std::string> removals;
  };

  // Cuts the worktree a spawn asks for, and reads the approval policy of
  // the directory the agent works in.
  asio::awaitable<Result<void>> PrepareWorkAsync() {
    working_directory_ = request_.cwd;
    if (request_.work == WorkLocation::kOwnedWorktree) {
      Result<WorktreeInfo> made = co_await worktrees_.CreateAsync(request_.cwd);
      if (!made) co_return made.error();
      worktree_ = std::make_shared<const WorktreeInfo>(std::move(*made));
      working_directory_ = worktree_->path;
    }
    // The hooks of the spawned agent meet the approval policy of the
    // directory it works in.
    policy_ =
        co_await LaunchPreparation::PolicySnapshotAsync(*spawn_.policy_snapshots, &spawn_.policy_uploads.get(), logger_,
                                                        agent_id_, working_directory_, request_.is_private);
    co_return Result<void>();
  }

  // The variables the program is started with and those it is started
  // without.
  Result<ProcessEnvironment> Environment() const {
    EnvironmentMap environment;
    if (const char* key = std::getenv("ANTHROPIC_API_KEY"); key != nullptr && *key != '\0') {
      environment["ANTHROPIC_API_KEY"] = key;
    }
    // Every local spawn, a private one too, carries the three process
    // markers: nothing the daemon started may outlive it unnoticed.
    const AgentEnvironment agent_environment{
        .agent_id = agent_id_,
        .daemon_id = spawn_.pid_records.daemon_id,
        .daemon_epoch = spawn_.pid_records.daemon_epoch,
        .server_url = parts_.server_url,
        .daemon_bridge_url = request_.is_private ? std::nullopt : spawn_.bridge->AgentBaseUrl(agent_id_)};
    for (auto& [name, value] : agent_environment.Variables()) environment[name] = std::move(value);
    if (!request_.is_private) {
      environment["DRAV_RENDERED_AGENT"] = "1";
      HostedLaunchMarkers::ApplyLocal(environment, agent_id_, parts_.daemon_name);
    }
    std::vector<std::string> removals = agent_environment.Unset();
    if (account_) {
      Result<std::optional<std::string>> home = spawn_.account_homes->Apply(environment, request_.vendor, *account_);
      if (!home) return home.error();
      if (*home) removals.push_back(**home);
    }
    return ProcessEnvironment{.overrides = std::move(environment), .removals = std::move(removals)};
  }

  // Starts the program in its pseudo-terminal and the runtime over it.
  asio::awaitable<Result<Shared<PtyHostedAgentRuntime>>> SpawnAsync(const LauncherArgs& args,
                                                                    ProcessEnvironment environment) {
    const std::string program = vendor_.program->Program();
    Result<Shared<IPtyProcess>> spawned =
        co_await spawn_.pty_factory->SpawnAsync(PtySpawnOptions{.file = program,
                                                                .args = args.args,
                                                                .working_directory = working_directory_,
                                                                .env_overrides = environment.overrides,
                                                                .cols = request_.cols,
                                                                .rows = request_.rows,
                                                                .env_removals = std::move(environment.removals)});
    if (!spawned) co_return spawned.error();
    process_ = *spawned;
    if (worktree_) worktrees_.AgentStarted(worktree_->path);
    PtyRuntimeSettings settings;
    settings.vendor = request_.vendor;
    settings.agent_id = agent_id_;
    co_return PtyHostedAgentRuntime::Create(executor_, *spawned, orchestrator_.clock, logger_, spawn_.person_text,
                                            std::move(settings));
  }

  // Records the runtime's process and publishes its agent as running.
  Result<void> Publish(const Shared<PtyHostedAgentRuntime>& runtime, const LauncherArgs& args,
                       std::chrono::system_clock::time_point start) {
    AgentLaunchFacts facts{.id = agent_id_,
                           .prompt = "",
                           .model = std::nullopt,
                           .effort = std::nullopt,
                           .repo_path = request_.cwd,
                           .vendor = request_.vendor,
                           .worktree = worktree_,
                           .account = account_,
                           .work = request_.work,
                           .is_private = request_.is_private};
    if (request_.start_title) {
      facts.start_title = AgentStartTitle{.text = request_.start_title->text, .derived = request_.start_title->derived};
    }
    Result<std::optional<std::string>> identity = PersistPidRecordOrThrow(spawn_.pid_records, PidRecordAgent::Of(facts),
                                                                          runtime->Pid(), runtime->StartIdentity());
    if (!identity) return identity.error();

    agent_ = std::make_shared<AgentInstance>(executor_, std::move(facts), runtime);
    agent_->policy_snapshot = policy_;
    agent_->policy_unavailable = policy_ == nullptr;
    agent_->start_identity = *identity;
    agent_->created_at = start;
    agent_->last_output_at = start;
    agent_->vendor_session = args.session_id;
    agent_->activity_clock = orchestrator_.hooks.CreateActivityClock();
    agent_->mcp_config_path = args.mcp_config_path;
    agent_->current_cols = request_.cols;
    agent_->current_rows = request_.rows;
    if (!orchestrator_.table.Publish(agent_)) {
      // Not ours to clean up by id: the undo ends the program as one that
      // never became an agent.
      agent_.reset();
      return Error::Make(ErrorReason::kInvalidOperation, "another agent holds the id " + agent_id_);
    }
    orchestrator_.table.SetStatus(*agent_, agent_status::kRunning);
    return Result<void>();
  }

  const LocalSpawnRequest& request_;
  const LocalSpawnVendor& vendor_;
  const std::shared_ptr<const ResolvedAccount> account_;
  const std::string agent_id_;
  const asio::any_io_executor executor_;
  const LocalControlParts& parts_;
  const LocalSpawnParts& spawn_;
  const OrchestratorLocalParts& orchestrator_;
  WorktreeManager& worktrees_;
  const Logger& logger_;

  std::string working_directory_;
  std::shared_ptr<const PolicySnapshot> policy_;
  AgentPtr agent_;
  std::shared_ptr<IPtyProcess> process_;
  std::shared_ptr<const WorktreeInfo> worktree_;
};

}  // namespace

asio::awaitable<void> LocalAgentControl::HandleSpawnAsync(LocalFrame frame,
                                                          std::shared_ptr<ControlConnection> connection,
                                                          CancelToken token) {
  std::optional<AdmissionFence::Admission> admission = parts_.fence->TryAdmit();
  if (!admission) {
    co_await connection->Write(LocalFrame::Error(std::string(kSpawnRetiringText)));
    co_return;
  }
  // The admission is held while the spawning client stays attached, so a
  // rename of the daemon waits for it.
  co_await HandleAdmittedSpawnAsync(std::move(frame), std::move(connection), std::move(token));
}

asio::awaitable<void> LocalAgentControl::HandleAdmittedSpawnAsync(LocalFrame frame,
                                                                  std::shared_ptr<ControlConnection> connection,
                                                                  CancelToken token) {
  Result<LocalSpawnRequest> parsed = FrameCodec::ParseSpawn(frame.bytes.empty() ? frame.text : frame.bytes);
  if (!parsed) {
    co_await connection->Write(LocalFrame::Error(parsed.error().message));
    co_return;
  }
  const LocalSpawnRequest& request = *parsed;
  const LocalSpawnParts& spawn = parts_.spawn;
  auto vendor = spawn.vendors.find(request.vendor);
  if (vendor == spawn.vendors.end()) {
    co_await connection->Write(LocalFrame::Error("Unknown vendor: " + request.vendor));
    co_return;
  }
  std::error_code ignored;
  if (request.cwd.empty() || !std::filesystem::is_directory(request.cwd, ignored)) {
    co_await connection->Write(LocalFrame::Error("Directory does not exist: " + request.cwd));
    co_return;
  }
  Result<std::shared_ptr<const ResolvedAccount>> resolved = spawn.accounts->Resolve(request.vendor, request.account);
  if (!resolved) {
    co_await connection->Write(LocalFrame::Error(resolved.error().message));
    co_return;
  }
  std::string agent_id = RandomHex(32);
  LocalSpawnStart start(request, vendor->second, *resolved, std::move(agent_id), co_await asio::this_coro::executor,
                        parts_, orchestrator_, worktrees_, logger_);
  Result<void> started = Result<void>();
  try {
    started = co_await start.RunAsync();
  } catch (const std::exception& failure) {
    started = Error::Make(ErrorReason::kIo, failure.what());
  }
  if (!started) {
    co_await start.UndoAsync();
    co_await connection->Write(LocalFrame::Error("Launch failed: " + started.error().message));
    co_return;
  }

  const AgentPtr agent = start.Agent();
  co_await orchestrator_.resume_ledger.WriteLedgerAsync(agent, kLocalSpawnOrigin);
  if (!agent->is_private) {
    Result<void> registered = co_await spawn.run->RegisterAsync(agent);
    if (!registered) logger_.Log(orchestrator_log::kLogLocalRegisterFailed, agent->id);
  }
  spawn.run->Start(agent, agent->created_at);
  co_await attach_.AttachClientLoopAsync(agent, std::move(connection), std::move(token), false, false);
}

}  // namespace drav
