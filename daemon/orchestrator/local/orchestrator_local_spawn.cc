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
#include "daemon/orchestrator/agent_orchestrator.h"
#include "daemon/orchestrator/launch/launch_preparation.h"
#include "daemon/orchestrator/local/local_agent_control.h"
#include "daemon/pty/pty_process.h"
#include "daemon/runtimes/hosted_launch_markers.h"
#include "daemon/runtimes/pty_hosted_agent_runtime.h"
#include "daemon/runtimes/runtime_start_context.h"
#include "daemon/worktrees/worktree_manager.h"

namespace drav {

namespace asio = boost::asio;

namespace {

inline constexpr LogMessage kLogLocalRegisterFailed{
    13111, LogLevel::kWarning, "LogLocalRegisterFailed",
    "Failed to register local agent {AgentId} with the server (continuing; terminal stays usable)"};

inline constexpr LogMessage kLogLocalWorktreeKept{
    13112, LogLevel::kWarning, "LogLocalWorktreeKept",
    "The worktree {Path} of a local spawn that failed to start was not removed: {Reason}"};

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
  const std::shared_ptr<const ResolvedAccount> account = *resolved;
  IHostedAgentLauncher& launcher = *vendor->second.launcher;
  const std::string agent_id = RandomHex(32);

  auto executor = co_await asio::this_coro::executor;
  AgentPtr agent;
  std::shared_ptr<IPtyProcess> process;
  std::shared_ptr<const WorktreeInfo> worktree;
  Result<void> started = Result<void>();
  try {
    started = co_await [&]() -> asio::awaitable<Result<void>> {
      std::string working_directory = request.cwd;
      if (request.work == WorkLocation::kOwnedWorktree) {
        Result<WorktreeInfo> made = co_await worktrees_.CreateAsync(request.cwd);
        if (!made) co_return made.error();
        worktree = std::make_shared<const WorktreeInfo>(std::move(*made));
        working_directory = worktree->path;
      }
      // The hooks of the spawned agent meet the approval policy of the
      // directory it works in.
      std::shared_ptr<const PolicySnapshot> policy =
          co_await LaunchPreparation::PolicySnapshotAsync(*spawn.policy_snapshots, &spawn.policy_uploads.get(), logger_,
                                                          agent_id, working_directory, request.is_private);
      const RuntimeStartContext context{.agent_id = agent_id,
                                        .source_repo_path = request.cwd,
                                        .work = request.work,
                                        .policy_snapshot = policy,
                                        .account = account};
      if (Result<void> prepared = launcher.Prepare(context); !prepared) co_return prepared.error();
      Result<LauncherArgs> passthrough = launcher.BuildPassthrough(context, request.args);
      if (!passthrough) co_return passthrough.error();
      LauncherArgs args = std::move(*passthrough);

      EnvironmentMap environment;
      if (const char* key = std::getenv("ANTHROPIC_API_KEY"); key != nullptr && *key != '\0') {
        environment["ANTHROPIC_API_KEY"] = key;
      }
      // Every local spawn, a private one too, carries the three process
      // markers: nothing the daemon started may outlive it unnoticed.
      const AgentEnvironment agent_environment{
          .agent_id = agent_id,
          .daemon_id = spawn.pid_records.daemon_id,
          .daemon_epoch = spawn.pid_records.daemon_epoch,
          .server_url = parts_.server_url,
          .daemon_bridge_url = request.is_private ? std::nullopt : spawn.bridge->AgentBaseUrl(agent_id)};
      for (auto& [name, value] : agent_environment.Variables()) environment[name] = std::move(value);
      if (!request.is_private) {
        environment["DRAV_RENDERED_AGENT"] = "1";
        HostedLaunchMarkers::ApplyLocal(environment, agent_id, parts_.daemon_name);
      }
      std::vector<std::string> removals = agent_environment.Unset();
      if (account) {
        Result<std::optional<std::string>> home = spawn.account_homes->Apply(environment, request.vendor, *account);
        if (!home) co_return home.error();
        if (*home) removals.push_back(**home);
      }

      const auto start = orchestrator_.clock().UtcNow();
      const std::string program = vendor->second.program->Program();
      Result<Shared<IPtyProcess>> spawned =
          co_await spawn.pty_factory->SpawnAsync(PtySpawnOptions{.file = program,
                                                                 .args = args.args,
                                                                 .working_directory = working_directory,
                                                                 .env_overrides = environment,
                                                                 .cols = request.cols,
                                                                 .rows = request.rows,
                                                                 .env_removals = std::move(removals)});
      if (!spawned) co_return spawned.error();
      process = *spawned;
      if (worktree) worktrees_.AgentStarted(worktree->path);
      PtyRuntimeSettings settings;
      settings.vendor = request.vendor;
      settings.agent_id = agent_id;
      Result<std::shared_ptr<PtyHostedAgentRuntime>> runtime = PtyHostedAgentRuntime::Create(
          executor, *spawned, orchestrator_.clock(), logger_, spawn.person_text, std::move(settings));
      if (!runtime) co_return runtime.error();
      AgentLaunchFacts facts{.id = agent_id,
                             .prompt = "",
                             .model = std::nullopt,
                             .effort = std::nullopt,
                             .repo_path = request.cwd,
                             .vendor = request.vendor,
                             .runtime = *runtime,
                             .worktree = worktree,
                             .account = account,
                             .work = request.work,
                             .is_private = request.is_private};
      if (request.start_title) {
        facts.start_title = AgentStartTitle{.text = request.start_title->text, .derived = request.start_title->derived};
      }
      Result<std::optional<std::string>> identity = PersistPidRecordOrThrow(
          spawn.pid_records, PidRecordAgent::Of(facts), (*runtime)->Pid(), (*runtime)->StartIdentity());
      if (!identity) co_return identity.error();

      agent = std::make_shared<AgentInstance>(executor, std::move(facts));
      agent->policy_snapshot = policy;
      agent->policy_unavailable = policy == nullptr;
      agent->start_identity = *identity;
      agent->created_at = start;
      agent->last_output_at = start;
      agent->vendor_session = args.session_id;
      agent->activity_clock = orchestrator_.Hooks().CreateActivityClock();
      agent->mcp_config_path = args.mcp_config_path;
      agent->current_cols = request.cols;
      agent->current_rows = request.rows;
      orchestrator_.Table().Publish(agent);
      orchestrator_.Table().SetStatus(*agent, agent_status::kRunning);
      co_return Result<void>();
    }();
  } catch (const std::exception& failure) {
    started = Error::Make(ErrorReason::kIo, failure.what());
  }
  if (!started) {
    // No process runs on after a failed start.
    if (process && !agent) {
      co_await process->TerminateAsync(std::chrono::milliseconds(0));
      co_await process->DisposeAsync();
    }
    if (agent) {
      co_await orchestrator_.RunEnd().CleanupAgentAsync(agent->id);
    } else if (worktree) {
      // Nothing ran in it; it goes unless git says it holds work.
      Result<WorktreeRemoval> removed = co_await worktrees_.RemoveAsync(*worktree, true, true);
      if (!removed || removed->Kept()) {
        logger_.Log(kLogLocalWorktreeKept, worktree->path,
                    removed ? "it holds " + *removed->kept_because : removed.error().message);
      }
    }
    co_await connection->Write(LocalFrame::Error("Launch failed: " + started.error().message));
    co_return;
  }

  co_await orchestrator_.Parts().resume_ledger->WriteLedgerAsync(agent, "local");
  if (!agent->is_private) {
    Result<void> registered = co_await spawn.run->RegisterAsync(agent);
    if (!registered) logger_.Log(kLogLocalRegisterFailed, agent->id);
  }
  spawn.run->Start(agent, agent->created_at);
  co_await attach_.AttachClientLoopAsync(agent, std::move(connection), std::move(token), false, false);
}

}  // namespace drav
