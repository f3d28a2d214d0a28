/*
 * Drives one agent's terminal output from the first read to the end of its run.
 * ReadAgentOutputAsync starts the mirror, then loops: read a chunk, update the activity, look for
 * a consent dialog, and hand the chunk to OnChunk, which stores it and fans it out. The end of
 * output, a detected wedge and a caught exception all lead to the same closing steps, in a fixed
 * order: stop the mirror, finalise the run, then drop the fan-out.
 */
#include "daemon/orchestrator/launch/output_pump.h"

#include <algorithm>

#include "core/async/completion.h"
#include "core/contracts/vendor_facts.h"
#include "daemon/orchestrator/agent_activity_clock.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/agent_table.h"
#include "daemon/orchestrator/cloud_terminal_mirrors.h"
#include "daemon/orchestrator/steering/agent_hooks.h"
#include "daemon/orchestrator/stop/agent_run_end.h"
#include "daemon/runtimes/cloud_terminal_sink.h"

namespace drav {

namespace asio = boost::asio;

void AgentTerminalFanout::OfferLocked(const TerminalChunk& chunk) {
  if (live_mirror_) live_mirror_->OfferLocked(chunk);
}

std::shared_ptr<AgentTerminalFanout> AgentTerminalFanouts::FanoutFor(const std::string& agent_id) {
  // A new id gets a null entry here, which the reference lets the next line fill in place.
  std::shared_ptr<AgentTerminalFanout>& fanout = fanouts_[agent_id];
  if (!fanout) fanout = std::make_shared<AgentTerminalFanout>();
  return fanout;
}

std::shared_ptr<AgentTerminalFanout> AgentTerminalFanouts::Find(const std::string& agent_id) const {
  auto found = fanouts_.find(agent_id);
  return found == fanouts_.end() ? nullptr : found->second;
}

AgentOutputPump::AgentOutputPump(OrchestratorPumpParts orchestrator, Shared<AgentTerminalFanouts> fanouts,
                                 OutputPumpParts parts, Logger logger)
    : orchestrator_(std::move(orchestrator)),
      fanouts_(std::move(fanouts)),
      parts_(std::move(parts)),
      logger_(std::move(logger)) {}

std::shared_ptr<AgentTerminalFanout> AgentOutputPump::FanoutFor(const std::string& agent_id) {
  return fanouts_->FanoutFor(agent_id);
}

std::shared_ptr<AgentTerminalFanout> AgentOutputPump::FindFanout(const std::string& agent_id) const {
  return fanouts_->Find(agent_id);
}

void AgentOutputPump::OnChunk(AgentInstance& agent, AgentTerminalFanout& fanout, const TerminalChunk& chunk) {
  // Only the first chunk finds the agent Starting, so the move to Running happens once. The server
  // is not told of it for a server-silent agent.
  if (agent.status == agent_status::kStarting) {
    orchestrator_.table.SetStatus(agent, agent_status::kRunning);
    if (!agent.IsServerSilent()) orchestrator_.run_end.TrySendAgentStatus(agent, std::string(agent_status::kRunning));
    // A Running agent may now turn quiet.
    orchestrator_.hooks.RescheduleQuietTurn(true);
  }
  if (HostedVendorTraits::Of(agent.vendor).reads_start_dialogs && agent.HasTerminal()) {
    parts_.screen_notes->Note(agent, chunk);
  }
  std::lock_guard lock(fanout.OutputLock());
  agent.output_buffer.Append(chunk);
  // The terminals attached through the control socket, then the mirrors.
  agent.terminal_clients.Offer(chunk);
  fanout.OfferLocked(chunk);
}

asio::awaitable<void> AgentOutputPump::ReadAgentOutputAsync(std::shared_ptr<AgentInstance> agent) {
  std::shared_ptr<AgentTerminalFanout> fanout = FanoutFor(agent->id);
  fanout->SetLiveMirror(orchestrator_.mirrors.TryStart(*agent));
  // Only an unattended reviewer (a pull-request review or a review-flow
  // participant) can be wedged on a start-up dialog: at an interactive
  // agent's terminal a person answers it.
  const bool watch_wedge = HostedVendorTraits::Of(agent->vendor).reads_start_dialogs &&
                           agent->kind != LaunchKind::kDefault && agent->HasTerminal();
  // Starting as true when there is nothing to watch skips both the detection and the Forget calls
  // below.
  bool wedge_dropped = !watch_wedge;
  const Clock& clock = orchestrator_.clock;
  try {
    IAgentTerminal* terminal = agent->terminal.get();
    // An agent without a terminal has no output: its run ends with its
    // session.
    if (!terminal) co_await agent->runtime->WaitForEndAsync(agent->read_cts.Token());
    while (terminal) {
      std::optional<TerminalChunk> chunk = co_await terminal->ReadOutputAsync(agent->read_cts.Token());
      if (!chunk || !*chunk) break;
      // The activity is stamped before the wedge check, so even a chunk that is then dropped
      // counts as output received.
      agent->last_output_at = clock.UtcNow();
      agent->has_received_output = true;
      const bool visible = terminal->LastOutputVisible();
      if (agent->activity_clock) agent->activity_clock->AdvanceTerminalOutput(visible);
      if (!wedge_dropped) {
        // Once the session is known, no start-up dialog can be holding the launch, so watching
        // stops for good. Until then each chunk is tested before OnChunk sees it.
        if (agent->session_id) {
          wedge_dropped = true;
          parts_.consent_wedges->Forget(agent->id);
        } else if (std::optional<std::string> wedge = parts_.consent_wedges->Detect(*agent, *chunk)) {
          // The chunk that showed the dialog is neither stored nor forwarded.
          co_await parts_.consent_wedges->FailWedgedLaunchAsync(agent, *chunk, *wedge);
          break;
        }
      }
      OnChunk(*agent, *fanout, *chunk);
    }
  } catch (const std::exception& failure) {
    logger_.Log(kLogOutputReadError, agent->id, std::string(failure.what()));
  }
  // The flag is still false when the output ended before a session was known, and also after a
  // wedge was failed, so both cases are forgotten here.
  if (!wedge_dropped) parts_.consent_wedges->Forget(agent->id);

  const bool shutting_down = orchestrator_.shutdown.IsCancelled();
  if (std::shared_ptr<CloudTerminalSink> mirror = fanout->LiveMirror()) {
    // A failed stop is only logged, so the mirror is still removed and the run still finalised.
    try {
      // During shutdown the mirror gets no time to drain; otherwise it gets its own configured
      // bound.
      Completion<Done> stopped =
          mirror->StopAsync(shutting_down ? std::chrono::nanoseconds::zero() : mirror->Options().drain_bound);
      Result<Done> done = co_await stopped.Wait();
      if (!done) logger_.Log(kLogCloudSinkStopFailed, agent->id);
    } catch (const std::exception&) {
      logger_.Log(kLogCloudSinkStopFailed, agent->id);
    }
    orchestrator_.mirrors.Remove(mirror);
    fanout->SetLiveMirror(nullptr);
  }
  // The token is asked again instead of reusing `shutting_down`, because shutdown may have begun
  // while the mirror was stopping.
  if (!orchestrator_.shutdown.IsCancelled()) co_await orchestrator_.run_end.FinalizeAgentRunAsync(agent);
  // The waits above give other code time to run, so the entry is erased only if it is still this
  // fan-out and the agent has left the table. A newer fan-out under the same id stays.
  if (FindFanout(agent->id) == fanout && !orchestrator_.table.Find(agent->id)) fanouts_->Erase(agent->id);
}

}  // namespace drav
