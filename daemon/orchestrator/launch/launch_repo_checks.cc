/*
 * Decides whether a launch may use a directory. RepoAllowed asks the allow-list or a borrow,
 * LocationRefusal weighs the directory against the daemon's home, and the capture-scope check also
 * logs a refusal and reports it to the hub. That check reads the profile once and tests that same
 * copy, so a configuration change in between cannot mix old and new settings.
 */
#include "daemon/orchestrator/launch/launch_repo_checks.h"

#include "core/http/server_version_store.h"
#include "daemon/config/daemon_config.h"
#include "daemon/orchestrator/orchestrator_ports.h"

namespace drav {

namespace asio = boost::asio;

CaptureProfile ProfileCaptureScope::Read() const { return CurrentCaptureProfile(config_root_, profile_); }

bool ProfileCaptureScope::IsOutOfScope(std::string_view directory, const Profile& profile) const {
  const std::optional<std::string> version = ServerVersionStore::Get(server_url_, config_root_.Directory());
  std::optional<std::string_view> recorded;
  // The view points into `version`, which must stay alive until the call below returns. A server
  // with no recorded version passes none.
  if (version) recorded = *version;
  return AgentCaptureScope::IsOutOfScope(directory, &profile, home_, config_root_, recorded);
}

bool LaunchRepoChecks::RepoAllowed(std::string_view path, bool in_place) const {
  if (!in_place) return allow_list.IsRepoAllowed(path);
  BorrowAuthResult borrowed = borrow.AuthorizeBorrow(path);
  // For example, a borrow of /a/link whose canonical directory is /b is refused, since /b is not
  // the path that was asked for.
  return borrowed.allowed && borrowed.canonical_cwd && *borrowed.canonical_cwd == path;
}

std::optional<LaunchLocationRefusal> LaunchRepoChecks::LocationRefusal(std::string_view canonical,
                                                                      bool own_worktree) const {
  const std::string home = allow_list.paths.home.has_value() ? allow_list.paths.home->path : std::string();
  return LaunchLocation::Refusal(canonical, home, own_worktree);
}

asio::awaitable<std::optional<CommandOutcome>> LaunchRepoChecks::RefuseOutOfCaptureScopeAsync(std::string agent_id,
                                                                                              std::string path,
                                                                                              IOrchestratorHub* hub,
                                                                                              Logger logger) const {
  const CaptureProfile current = capture_scope.Read();
  std::optional<std::string> refusal;
  // An unreadable configuration refuses the launch, while a readable one with no profile or no
  // configured scope lets it through.
  if (!current.readable) {
    logger.Log(kLogCaptureScopeUnreadable, agent_id);
    refusal = std::string(kUnreadableScopeRefusal);
  } else if (current.profile && AgentCaptureScope::Configured(&*current.profile) &&
             capture_scope.IsOutOfScope(path, *current.profile)) {
    logger.Log(kLogOutOfCaptureScope, agent_id, path);
    refusal = std::string(kOutOfScopeRefusal);
  }
  if (!refusal) co_return std::nullopt;
  // Without a hub the report is skipped, but the launch is still rejected, as it is whatever the
  // send returns.
  if (hub) {
    LaunchFailed report{.agent_id = agent_id, .reason = *refusal};
    (void)co_await hub->LaunchFailedAsync(std::move(report));
  }
  co_return CommandOutcome{.kind = CommandOutcomeKind::kLaunchRejected,
                           .agent_id = agent_id,
                           .reject_reason = CommandRejectedReason::kSemantic};
}

}  // namespace drav
