// Stopping agents: the server's stops routed through the command lane.

#include "daemon/orchestrator/launch/server_stops.h"

#include <exception>
#include <utility>

#include "daemon/orchestrator/launch/launch_admission.h"
#include "daemon/orchestrator/orchestrator_log.h"
#include "daemon/orchestrator/stop/agent_run_end.h"

namespace drav {

namespace asio = boost::asio;
namespace olog = orchestrator_log;

ServerStops::ServerStops(ILaunchLane& lane, LaunchAdmission& admission, AgentRunEnd& run_end, Logger logger)
    : lane_(lane), admission_(admission), run_end_(run_end), logger_(std::move(logger)) {}

asio::awaitable<void> ServerStops::StopAsync(std::string agent_id) {
  // Only launches that started: one queued behind this stop runs after it.
  std::vector<std::shared_ptr<CancellableLaunch>> starting;
  for (const auto& launch : admission_.CancellableLaunchesFor(agent_id)) {
    if (launch->Started()) starting.push_back(launch);
  }
  // Settling comes before the run's end, so that no launch found above is still starting its
  // program when the end is handled.
  if (!starting.empty()) (void)co_await admission_.SettleCancelledLaunchesAsync(std::move(starting));
  co_await run_end_.HandleStopAgent(std::move(agent_id));
}

asio::awaitable<void> ServerStops::HandleStopAgentV2(StopAgentV2 command) {
  std::shared_ptr<ICommandLane> lane = lane_.Processor();
  if (!lane) {
    co_await run_end_.HandleStopAgent(command.agent_id);
    co_return;
  }
  const std::string agent_id = command.agent_id;
  // The work holds its own copy of the id, because the command is gone once this coroutine
  // returns, which may be before the lane runs the work.
  CommandWork work = [this, agent_id]() { return StopExecutedAsync(agent_id); };
  lane->Submit(SequencedItem{.epoch = command.epoch,
                             .command_id = command.command_id,
                             .agent_id = agent_id,
                             .seq = command.seq,
                             .kind = UnsequencedKind::kStop},
               std::move(work));
}

// The outcome is made only after the whole stop has finished; a throw from the stop passes through
// to whoever runs the work, unlike in RunQueuedStop.
asio::awaitable<Result<CommandOutcome>> ServerStops::StopExecutedAsync(std::string agent_id) {
  co_await StopAsync(agent_id);
  co_return CommandOutcome{.kind = CommandOutcomeKind::kStopExecuted, .agent_id = agent_id};
}

// Logs whatever the stop throws, so a failed unsequenced stop ends here and does not reach the
// lane that executes it.
asio::awaitable<void> ServerStops::RunQueuedStop(std::string agent_id) {
  try {
    co_await StopAsync(agent_id);
  } catch (...) {
    logger_.Log(olog::kLogDetachedCommandFault, agent_id);
  }
}

asio::awaitable<void> ServerStops::HandleUnsequencedStopAgent(std::string agent_id) {
  // One call both reads the lane and reserves the slot, so no suspension of this coroutine lies
  // between the two. The slot is given back only on the branch without a lane.
  std::shared_ptr<ICommandLane> lane = lane_.SnapshotProcessorReservingInlineSlot();
  if (!lane) {
    // The failure is carried out of the handler so that the slot is released on both paths before
    // the caller sees the exception.
    std::exception_ptr failure;
    try {
      co_await run_end_.HandleStopAgent(agent_id);
    } catch (...) {
      failure = std::current_exception();
    }
    lane_.ReleaseInlineSlot();
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  UnsequencedItem item{.agent_id = agent_id,
                       .payload_key = "stop",
                       .execute = [this, agent_id]() { return RunQueuedStop(agent_id); },
                       .kind = UnsequencedKind::kStop};
  // A closed lane takes no work: the stop is logged as refused and is not run inline instead.
  if (lane->SubmitUnsequenced(std::move(item)) == UnsequencedSubmitResult::kClosed) {
    logger_.Log(olog::kLogUnsequencedStopRefused, agent_id);
  }
}

}  // namespace drav
