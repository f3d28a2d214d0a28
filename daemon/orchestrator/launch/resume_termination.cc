/*
 * Ends a runtime in two bounded steps and judges the result by the runtime's own exit flag; a
 * process that is left is named by its pid and start token.
 */
#include "daemon/orchestrator/launch/resume_termination.h"

#include <exception>
#include <utility>

#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/orchestrator_log.h"

namespace drav {

ResumeTermination::ResumeTermination(const IProcessOwnership& ownership, Logger logger)
    : ownership_(ownership), logger_(std::move(logger)) {}

boost::asio::awaitable<bool> ResumeTermination::TerminateConfirmedAsync(
    const std::shared_ptr<AgentInstance>& agent) const {
  IHostedAgentRuntime& runtime = *agent->runtime;
  try {
    if (!runtime.HasExited()) co_await runtime.TerminateAsync(std::chrono::nanoseconds(kTerminateGrace));
    // A throw from the terminate skips this wait. Otherwise the steps ask for 10 s of grace, then
    // 2 s more.
    if (!runtime.HasExited()) co_await runtime.WaitForExitAsync(std::chrono::nanoseconds(kExitWait));
  } catch (const std::exception&) {
    logger_.Log(orchestrator_log::kLogCleanupStepFailed, "terminating a resume", agent->id);
  }
  // Read after the catch too, so a runtime that exited despite a failed step still counts as
  // ended.
  co_return runtime.HasExited();
}

std::optional<ProcessEvidence> ResumeTermination::SurvivorOf(const AgentInstance& agent) const {
  // A pid alone may be reused by a later process, so without a start token no survivor is named.
  if (agent.runtime->HasExited() || agent.runtime->Pid() <= 0 || !agent.start_identity) {
    return std::nullopt;
  }
  ProcessEvidence process{.pid = agent.runtime->Pid(), .start_token = *agent.start_identity};
  if (!StillOurs(process)) return std::nullopt;
  return process;
}

bool ResumeTermination::StillOurs(const ProcessEvidence& process) const {
  return ownership_.StillOurs(process.pid, process.start_token);
}

}  // namespace drav
