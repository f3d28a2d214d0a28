/*
 * Brings one agent down so that it can be resumed, in steps that may end early, then hands it to
 * the run end for termination. The inner coroutine does the steps; the outer one contains their
 * failures.
 */
#include "daemon/orchestrator/stop/shutdown_resume.h"

#include "core/async/cancellation.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/orchestrator_collaborators.h"
#include "daemon/orchestrator/orchestrator_log.h"
#include "daemon/orchestrator/stop/agent_run_end.h"

namespace drav {

namespace asio = boost::asio;
namespace olog = orchestrator_log;

namespace {

const Logger& ShutdownLogger() {
  static const Logger logger = LoggerFactory::Instance().CreateLogger("drav.Orchestrator.AgentOrchestrator");
  return logger;
}

asio::awaitable<void> PrepareForResumeAsync(IResumeLedger& ledger, AgentRunEnd& run_end,
                                            std::shared_ptr<AgentInstance> agent) {
  // Comes first, so that an agent without a mark keeps its clients until the termination in the
  // caller.
  if (!co_await ledger.TryMarkResumingAsync(agent)) co_return;
  agent->terminal_clients.CompleteAll();
  // Saved before the exit is awaited: output written during the graceful window is not in the
  // ring.
  std::string ring = agent->output_buffer.Snapshot();
  co_await ledger.TryWriteRingAsync(agent->id, std::move(ring));
  try {
    co_await run_end.AwaitGracefulExitAsync(agent, AgentRunEnd::kShutdownGracefulWindow, CancelToken());
  } catch (...) {
    ShutdownLogger().Log(olog::kLogGracefulExitFailed, agent->id);
  }
  // Reached after a failed wait as well, hence the check on the runtime itself.
  if (!agent->runtime->HasExited()) co_await agent->runtime->TerminateAsync(AgentRunEnd::kShutdownTerminateGrace);
}

}  // namespace

asio::awaitable<void> PrepareForShutdownResumeAsync(IResumeLedger& ledger, AgentRunEnd& run_end,
                                                    std::shared_ptr<AgentInstance> agent) {
  try {
    co_await PrepareForResumeAsync(ledger, run_end, agent);
  } catch (...) {
    ShutdownLogger().Log(olog::kLogCleanupStepFailed, "stopping for resume", agent->id);
  }
  // Outside the try, so a refused mark and a thrown step both end here.
  co_await run_end.TerminateForShutdownAsync(agent);
}

}  // namespace drav
