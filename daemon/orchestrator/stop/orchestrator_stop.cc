// Stopping agents: the server's stops routed through the command lane.

#include <stdexcept>

#include "daemon/orchestrator/agent_activity_clock.h"
#include "daemon/orchestrator/agent_orchestrator.h"
#include "daemon/orchestrator/orchestrator_log.h"

namespace drav {

namespace asio = boost::asio;
namespace olog = orchestrator_log;

// With a lane, this returns once the stop is submitted, not when the agent has stopped; without
// one, the stop runs here and its failure reaches the caller.
asio::awaitable<void> AgentOrchestrator::HandleStopAgentV2(StopAgentV2 command) {
  std::shared_ptr<ICommandLane> lane = processor_;
  if (!lane) {
    co_await run_end_->HandleStopAgent(command.agent_id);
    co_return;
  }
  // The work may run after this coroutine has ended, so it captures its own copy of the id.
  const std::string agent_id = command.agent_id;
  CommandWork work = [this, agent_id]() { return StopExecutedAsync(agent_id); };
  lane->Submit(SequencedItem{.epoch = command.epoch,
                             .command_id = command.command_id,
                             .agent_id = agent_id,
                             .seq = command.seq,
                             .kind = UnsequencedKind::kStop},
               std::move(work));
}

// The outcome is made only after the stop returned; if the stop throws, the exception goes to
// whoever runs the work.
asio::awaitable<Result<CommandOutcome>> AgentOrchestrator::StopExecutedAsync(std::string agent_id) {
  co_await run_end_->HandleStopAgent(agent_id);
  co_return CommandOutcome{.kind = CommandOutcomeKind::kStopExecuted, .agent_id = agent_id};
}

asio::awaitable<void> AgentOrchestrator::RunQueuedStop(std::string agent_id) {
  try {
    co_await run_end_->HandleStopAgent(agent_id);
  } catch (...) {
    logger_.Log(olog::kLogDetachedCommandFault, agent_id);
  }
}

// No lane means that an inline slot was reserved, and this method must give it back.
asio::awaitable<void> AgentOrchestrator::HandleUnsequencedStopAgent(std::string agent_id) {
  std::shared_ptr<ICommandLane> lane = SnapshotProcessorReservingInlineSlot();
  if (!lane) {
    // Held so that the slot is released on failure as well, before the caller sees the exception.
    std::exception_ptr failure;
    try {
      co_await run_end_->HandleStopAgent(agent_id);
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
  // A closed lane drops the stop: it is logged, not run inline and not thrown.
  if (lane->SubmitUnsequenced(std::move(item)) == UnsequencedSubmitResult::kClosed) {
    logger_.Log(olog::kLogUnsequencedStopRefused, agent_id);
  }
}

}  // namespace drav
