// Stopping agents: the server's stops routed through the command lane, the
// ids that are not live hosted agents, and the stop sequence of one agent.

#include <stdexcept>

#include "daemon/orchestrator/agent_activity_clock.h"
#include "daemon/orchestrator/agent_orchestrator.h"
#include "daemon/orchestrator/orchestrator_log.h"

namespace drav {

namespace asio = boost::asio;
namespace olog = orchestrator_log;

asio::awaitable<void> AgentOrchestrator::HandleStopAgentV2(StopAgentV2 command) {
  std::shared_ptr<ICommandLane> lane = processor_;
  if (!lane) {
    co_await HandleStopAgent(command.agent_id);
    co_return;
  }
  const std::string agent_id = command.agent_id;
  CommandWork work = [this, agent_id]() { return StopExecutedAsync(agent_id); };
  lane->Submit(SequencedItem{.epoch = command.epoch,
                             .command_id = command.command_id,
                             .agent_id = agent_id,
                             .seq = command.seq,
                             .kind = UnsequencedKind::kStop},
               std::move(work));
}

asio::awaitable<Result<CommandOutcome>> AgentOrchestrator::StopExecutedAsync(std::string agent_id) {
  co_await HandleStopAgent(agent_id);
  co_return CommandOutcome{.kind = CommandOutcomeKind::kStopExecuted, .agent_id = agent_id};
}

asio::awaitable<void> AgentOrchestrator::RunQueuedStop(std::string agent_id) {
  try {
    co_await HandleStopAgent(agent_id);
  } catch (...) {
    logger_.Log(olog::kLogDetachedCommandFault, agent_id);
  }
}

asio::awaitable<void> AgentOrchestrator::HandleUnsequencedStopAgent(std::string agent_id) {
  std::shared_ptr<ICommandLane> lane = SnapshotProcessorReservingInlineSlot();
  if (!lane) {
    std::exception_ptr failure;
    try {
      co_await HandleStopAgent(agent_id);
    } catch (...) {
      failure = std::current_exception();
    }
    ReleaseInlineSlot();
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  UnsequencedItem item{.agent_id = agent_id,
                       .payload_key = "stop",
                       .execute = [this, agent_id]() { return RunQueuedStop(agent_id); },
                       .kind = UnsequencedKind::kStop};
  if (lane->SubmitUnsequenced(std::move(item)) == UnsequencedSubmitResult::kClosed) {
    logger_.Log(olog::kLogUnsequencedStopRefused, agent_id);
  }
}

asio::awaitable<void> AgentOrchestrator::HandleStopAgent(std::string agent_id) {
  // The id reaches pid-record and ledger file names and worktree paths.
  if (!IsValidAgentId(agent_id)) {
    logger_.Log(olog::kLogInvalidStopTarget);
    co_return;
  }
  if (parts_.attached_sessions->Stop(agent_id).has_value()) co_return;
  AgentPtr agent = Find(agent_id);
  if (!agent) {
    // Resume-ledger entries are discarded by their own owner; what is left
    // here is a process of an earlier incarnation.
    if (options_.recovery) co_await options_.recovery->TryStopByPidRecordAsync(agent_id, shutdown_.Token());
    co_return;
  }
  if (agent->is_private) co_return;
  co_await StopAgentCoreAsync(agent);
}

asio::awaitable<void> AgentOrchestrator::RequestGracefulStopWithinAsync(AgentPtr agent,
                                                                        std::chrono::nanoseconds window,
                                                                        CancelToken cancel) {
  // The request may hang (a wedged terminal): it gets the window and is left
  // running, observed, when that passes.
  auto request = SharedResult<bool>::Start(
      executor_, [](std::shared_ptr<IHostedAgentRuntime> runtime) -> asio::awaitable<bool> {
        co_await runtime->RequestGracefulStopAsync();
        co_return true;
      }(agent->runtime));
  bool requested = false;
  {
    TimeLimit limit = co_await TimeLimit::Start(clock_, window, cancel);
    requested = (co_await request->Await(limit.Token())).has_value();
  }
  if (!requested) {
    if (!request->Done()) {
      Watch("abandoned graceful stop " + agent->id,
            [](std::shared_ptr<SharedResult<bool>> request, Logger logger, std::string id) -> asio::awaitable<void> {
              try {
                co_await request->Await();
              } catch (...) {
                logger.Log(olog::kLogGracefulExitFailed, id);
              }
            }(request, logger_, agent->id));
    }
    throw std::runtime_error("the graceful stop request did not complete within its window");
  }
}

asio::awaitable<void> AgentOrchestrator::AwaitGracefulExitAsync(AgentPtr agent, std::chrono::nanoseconds window,
                                                                CancelToken cancel) {
  const Clock::SteadyTime started = clock_.SteadyNow();
  co_await RequestGracefulStopWithinAsync(agent, window, cancel);
  const std::chrono::nanoseconds left = window - (clock_.SteadyNow() - started);
  if (left > std::chrono::nanoseconds::zero()) co_await agent->runtime->WaitForExitAsync(left);
}

asio::awaitable<bool> AgentOrchestrator::StopAgentCoreAsync(AgentPtr agent) {
  const bool shutting_down = shutdown_.IsCancelled();
  agent->stop_requested = true;
  // A stop outside shutdown is final; at shutdown the agent may be resumed
  // by the next daemon.
  if (!shutting_down) agent->resume_pending = false;
  agent->stops_in_flight.fetch_add(1);
  logger_.Log(olog::kLogStopping, agent->id);
  if (!agent->IsServerSilent()) {
    int32_t expected = run_report::kNone;
    agent->run_report.compare_exchange_strong(expected, run_report::kStopPending);
  }
  if (!VerdictForbidsNonFailureStatus(*agent)) SetAgentStatus(*agent, agent_status::kCompleted);
  if (agent->pending_end_reason == "agent_exited") {
    agent->pending_end_reason = "agent_stopped";
    if (!agent->stop_detail || agent->stop_detail->empty()) agent->stop_detail = "agent_stopped";
  }

  IHostedAgentRuntime& runtime = *agent->runtime;
  bool exited = false;
  try {
    // A failing graceful phase still ends in the termination below.
    try {
      if (shutting_down) {
        co_await AwaitGracefulExitAsync(agent, kShutdownGracefulWindow, {});
      } else {
        // The exit gets its own window once the request was taken.
        co_await RequestGracefulStopWithinAsync(agent, kGracefulWindow, {});
        co_await runtime.WaitForExitAsync(kGracefulWindow);
      }
    } catch (...) {
      logger_.Log(olog::kLogGracefulExitFailed, agent->id);
    }
    exited = runtime.HasExited();
    if (!exited) {
      const int64_t seconds = shutting_down ? kShutdownGracefulWindow.count() : kGracefulWindow.count();
      logger_.Log(olog::kLogGracefulExitTimedOut, seconds, agent->id, agent->vendor);
    }
    agent->read_cts.Cancel();
    co_await runtime.TerminateAsync(shutting_down ? kShutdownTerminateGrace : kTerminateGrace);
    if (!runtime.HasExited()) co_await runtime.WaitForExitAsync(kLastExitWait);
    exited = runtime.HasExited();
  } catch (...) {
    logger_.Log(olog::kLogStopError, agent->id);
  }

  const bool last = agent->stops_in_flight.fetch_sub(1) == 1;
  bool report = false;
  if (last) {
    int32_t expected = run_report::kStopPending;
    report = agent->run_report.compare_exchange_strong(expected, run_report::kClaimed);
  }
  if (report) co_await SendStopReport(agent);
  if (last) agent->stop_settled.TrySet(Done{});
  co_return exited;
}

asio::awaitable<void> AgentOrchestrator::TerminateForShutdownAsync(AgentPtr agent) {
  try {
    agent->read_cts.Cancel();
    if (!agent->runtime->HasExited()) co_await agent->runtime->TerminateAsync(kShutdownTerminateGraceForEnded);
  } catch (...) {
    // Shutdown goes on whatever one agent does.
  }
}

asio::awaitable<void> AgentOrchestrator::ParkForShutdownAsync(AgentPtr agent, CancelToken cancel) {
  const int64_t generation = agent->activity_clock ? agent->activity_clock->ActivitySeq() : 0;
  // Logs its own failures; the agent is terminated whatever the answer.
  co_await ParkReviewerAsync(ReapCandidate{.agent = agent,
                                           .reason = std::string(reap_reason::kParkedResumable),
                                           .activity_generation = generation,
                                           .fenced_on_activity = true,
                                           .park = true},
                             std::move(cancel));
  co_await TerminateForShutdownAsync(agent);
}

}  // namespace drav
