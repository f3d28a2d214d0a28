#include "daemon/orchestrator/launch_repo_checks.h"

#include "daemon/orchestrator/orchestrator_ports.h"

namespace drav {

namespace asio = boost::asio;

bool LaunchRepoChecks::RepoAllowed(std::string_view path, bool in_place) const {
  if (!in_place) return is_repo_allowed && is_repo_allowed(path);
  if (!borrow) return false;
  BorrowAuthResult borrowed = borrow->AuthorizeBorrow(path);
  return borrowed.allowed && borrowed.canonical_cwd && *borrowed.canonical_cwd == path;
}

asio::awaitable<std::optional<CommandOutcome>> LaunchRepoChecks::RefuseOutOfCaptureScopeAsync(std::string agent_id,
                                                                                              std::string path,
                                                                                              IOrchestratorHub* hub,
                                                                                              Logger logger) const {
  if (!read_capture_profile) co_return std::nullopt;
  const CaptureProfile current = read_capture_profile();
  std::optional<std::string> refusal;
  if (!current.readable) {
    logger.Log(kLogCaptureScopeUnreadable, agent_id);
    refusal = std::string(kUnreadableScopeRefusal);
  } else if (current.profile && AgentCaptureScope::Configured(&*current.profile) && is_out_of_scope &&
             is_out_of_scope(path, *current.profile)) {
    logger.Log(kLogOutOfCaptureScope, agent_id, path);
    refusal = std::string(kOutOfScopeRefusal);
  }
  if (!refusal) co_return std::nullopt;
  if (hub) {
    LaunchFailed report{.agent_id = agent_id, .reason = *refusal};
    (void)co_await hub->LaunchFailedAsync(std::move(report));
  }
  co_return CommandOutcome{.kind = CommandOutcomeKind::kLaunchRejected,
                           .agent_id = agent_id,
                           .reject_reason = CommandRejectedReason::kSemantic};
}

}  // namespace drav
