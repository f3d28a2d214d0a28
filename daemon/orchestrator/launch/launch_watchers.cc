/*
 * Waits beside a launched agent and passes on what it learns: a pulse on a change signal, a
 * command report, or the cancelling of the agent's output read. The three coroutines share no
 * state, and each can end early without effect, for example when there is no prompt delivery, no
 * command or a transcript already linked. Cancelling the read lets the output pump leave a read
 * that would never end and go on to close the run.
 */
#include "daemon/orchestrator/launch/launch_watchers.h"

#include "core/async/spawn.h"
#include "core/harness/claude/claude_command_probe.h"
#include "daemon/orchestrator/reports/model_reports.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/runtimes/hosted_agent_runtime.h"

namespace drav {

namespace asio = boost::asio;

asio::awaitable<void> LaunchWatchers::WatchLaunchPromptAsync(Shared<IAgentInput> runtime,
                                                             ChangeSignal& changed) {
  std::optional<Completion<LaunchPromptOutcome>> delivery = runtime->LaunchPromptDelivery();
  if (!delivery) co_return;
  if (std::optional<Completion<Done>> overdue = runtime->LaunchPromptOverdue()) {
    // Whichever ends first: the delivery settling ends the overdue wait.
    CancelSource delivered;
    CancelRegistration on_delivered;
    Spawn(co_await asio::this_coro::executor, "launch prompt settled",
          [](Completion<LaunchPromptOutcome> delivery, CancelSource delivered) -> asio::awaitable<void> {
            (void)co_await delivery.Wait();
            delivered.Cancel();
          }(*delivery, delivered));
    Result<Done> came = co_await overdue->Wait(delivered.Token());
    // The delivery may settle just as the overdue wait ends, so it is checked again: a prompt
    // settled by then causes no overdue pulse.
    if (came && !delivery->IsDone()) changed.Pulse();
  }
  Result<LaunchPromptOutcome> outcome = co_await delivery->Wait();
  if (outcome && *outcome == LaunchPromptOutcome::kNotConfirmed) changed.Pulse();
}

asio::awaitable<void> LaunchWatchers::ProbeClaudeCommandsAsync(std::string agent_id, std::string worktree_path,
                                                               Shared<IClaudeCommandProbe> probe,
                                                               Shared<IAgentCommandReports> reports,
                                                               CancelToken stopping, Logger logger) {
  // A failure is logged at debug level and goes no further, so the agent runs on without its
  // command list.
  try {
    // The probe logs its own failures and answers them with no command.
    std::vector<HostedAgentCommand> commands =
        co_await probe->ProbeAsync(std::move(worktree_path), kCommandProbeLimit, std::move(stopping));
    if (commands.empty()) co_return;
    reports->ReportCommands(agent_id, std::move(commands));
  } catch (const std::exception& failure) {
    logger.Log(kLogReportCommandsFailed, agent_id, std::string(failure.what()));
  }
}

asio::awaitable<void> LaunchWatchers::WarnIfStillUnlinkedAsync(std::shared_ptr<AgentInstance> agent, const Clock& clock,
                                                               CancelToken cancel, Logger logger) {
  if (!co_await clock.Wait(kUnlinkedWarningDelay, cancel)) co_return;
  if (agent->transcript_path) co_return;
  logger.Log(kLogSessionIdSlow, agent->id, static_cast<int64_t>(kUnlinkedWarningDelay.count()));
  co_await agent->runtime->WaitForExitAsync(std::chrono::nanoseconds::zero());
  // An agent that is still running has had its one warning, and the watch ends here.
  if (!agent->runtime->HasExited()) co_return;
  // Output left over from the exited child gets 2 seconds to reach the pump, so the read is
  // cancelled 62 seconds after the watch began at the earliest. If `cancel` fires meanwhile, the
  // read is left alone.
  if (!co_await clock.Wait(kExitedGrace, cancel)) co_return;
  const std::optional<int> code = agent->runtime->ExitCode();
  logger.Log(kLogExitFoundByLivenessCheck, agent->id, code ? std::to_string(*code) : std::string("unknown"));
  agent->read_cts.Cancel();
}

}  // namespace drav
