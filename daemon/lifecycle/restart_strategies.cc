/*
 * Carries out a restart in one of three ways: exit for a supervisor, start a successor and stop,
 * or only log. MakeRestartStrategy picks the way once, and the outcome tells RestartCoordinator
 * whether the restart is under way, should be retried or cannot be done. The two that stop the
 * daemon go through StopHost, and each first prepares what follows: the supervised one sets
 * RestartState, the detached one has its child started. SuccessorLaunch is computed when the
 * strategy is made, not when it restarts.
 */
#include "daemon/lifecycle/restart_strategies.h"

#include <algorithm>

#include "core/config/install_layouts.h"
#include "core/process/unwaited_child.h"

namespace drav {
namespace {

constexpr LogMessage kLogSupervisedExit{1111101, LogLevel::kInformation, "LogSupervisedExit",
                                        "Restart-after-update: exiting non-zero for supervisor relaunch"};
constexpr LogMessage kLogPathUnknown{
    1111102, LogLevel::kWarning, "LogPathUnknown",
    "Restart-after-update: the path the daemon started from is unknown; cannot self-respawn"};
constexpr LogMessage kLogRespawned{1111103, LogLevel::kInformation, "LogRespawned",
                                   "Restart-after-update: respawned detached successor (PID {Pid}); shutting down"};
constexpr LogMessage kLogRespawnFailed{1111104, LogLevel::kError, "LogRespawnFailed",
                                       "Restart-after-update: self-respawn failed; staying up ({Error})"};
constexpr LogMessage kLogForeground{
    1111105, LogLevel::kInformation, "LogForeground",
    "Restart-after-update pending: foreground daemon \u2014 exit and restart to apply the update"};

constexpr std::string_view kSuccessorStopReason = "restarting after an update; a successor daemon takes over";

void StopHost(const RestartHost& host, std::string_view reason) {
  // Recorded before the stop, so the teardown it sets off can find the reason; an empty reason
  // records nothing.
  if (!reason.empty()) host.stop_cause.TryRecord(std::string(reason));
  host.application.StopApplication();
}

void SetWhenPresent(std::map<std::string, std::string>& environment, std::string_view name,
                    const std::optional<std::string>& value) {
  // An absent or empty value adds no entry, so nothing is overridden in the environment the
  // successor gets from us.
  if (value && !value->empty()) environment[std::string(name)] = *value;
}

}  // namespace

SupervisedExitStrategy::SupervisedExitStrategy(RestartState& state, RestartHost host, Logger logger)
    : state_(state), host_(std::move(host)), logger_(std::move(logger)) {}

RestartOutcome SupervisedExitStrategy::Restart() {
  logger_.Log(kLogSupervisedExit);
  // Must come before the stop: the teardown relies on this flag to end with exit code 10 instead
  // of 0.
  state_.SetSupervisedRestart();
  StopHost(host_, {});
  return RestartOutcome::kRestarting;
}

std::optional<SuccessorLaunch> SuccessorLaunch::For(const DaemonConfig& config,
                                                     const std::optional<std::string>& client_secret) {
  if (!config.paths.process_path || config.paths.process_path->empty()) return std::nullopt;
  SuccessorLaunch launch;
  launch.program = InstallPaths::Stabilize(*config.paths.process_path);
  launch.args = config.start.args;
  // Added only when absent, so a successor that later starts its own does not pile up copies. The
  // flag is needed because this daemon still holds the lock when the successor starts.
  if (std::find(launch.args.begin(), launch.args.end(), "--await-lock") == launch.args.end()) {
    launch.args.emplace_back("--await-lock");
  }
  SetWhenPresent(launch.environment, "DRAV_CONSENT_SEED_DEFAULT", config.start.consent_seed_default);
  SetWhenPresent(launch.environment, "DRAV_EXPECT_SERVER_URL", config.start.expect_server_url);
  // Unlike the values above, an empty one is passed on here.
  if (config.programs.antigravity_adc_auth) launch.environment["AGY_ADC_AUTH"] = *config.programs.antigravity_adc_auth;
  // Start-up took the machine secret out of our environment so that no
  // agent inherits it; our own successor needs it to authenticate.
  SetWhenPresent(launch.environment, "DRAV_CLIENT_SECRET", client_secret);
  launch.environment["DRAV_CONFIG_DIR"] = config.paths.config_root->Directory();
  return launch;
}

DetachedRespawnStrategy::DetachedRespawnStrategy(std::optional<SuccessorLaunch> launch, RestartHost host,
                                                 Logger logger)
    : launch_(std::move(launch)), host_(std::move(host)), logger_(std::move(logger)) {}

RestartOutcome DetachedRespawnStrategy::Restart() {
  // kFailed leaves the restart pending, so this warning recurs each time the coordinator fires it
  // again.
  if (!launch_) {
    logger_.Log(kLogPathUnknown);
    return RestartOutcome::kFailed;
  }
  // No pipes: a successor writing to a pipe nobody reads would die of
  // SIGPIPE at its first line.
  SpawnRequest request{.file_name = launch_->program,
                       .args = launch_->args,
                       .environment = ChildEnvironment(launch_->environment),
                       .detached = true};
  // Start first, stop second: if no child starts, this daemon keeps running and the coordinator
  // tries again. On success both processes exist for a while, with the successor waiting for the
  // lock.
  Result<pid_t> child = StartUnwaitedChild(request);
  if (!child) {
    logger_.Log(kLogRespawnFailed, child.error().system.message());
    return RestartOutcome::kFailed;
  }
  logger_.Log(kLogRespawned, *child);
  StopHost(host_, kSuccessorStopReason);
  return RestartOutcome::kRestarting;
}

RestartOutcome ForegroundNoopStrategy::Restart() {
  logger_.Log(kLogForeground);
  // Keeps the coordinator from retrying this restart at each tick, as kFailed would.
  return RestartOutcome::kNothingDone;
}

Shared<IRestartStrategy> MakeRestartStrategy(SupervisionKind kind, RestartState& state, const DaemonConfig& config,
                                             const std::optional<std::string>& client_secret, RestartHost host,
                                             Logger logger) {
  switch (kind) {
    case SupervisionKind::kSupervised:
      return MakeShared<SupervisedExitStrategy>(state, std::move(host), std::move(logger));
    case SupervisionKind::kDetached:
      // The secret is copied into the launch now, so the caller need not keep it until a restart.
      return MakeShared<DetachedRespawnStrategy>(SuccessorLaunch::For(config, client_secret), std::move(host),
                                                 std::move(logger));
    case SupervisionKind::kForeground: break;
  }
  return MakeShared<ForegroundNoopStrategy>(std::move(logger));
}

}  // namespace drav
