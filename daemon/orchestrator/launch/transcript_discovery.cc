/*
 * Polls a locator until it yields a transcript, then links the agent to the session and tells the
 * followers, the ledger and the server. RunDiscoveryAsync joins three cancellations into one token
 * and runs the unlinked warning beside the loop, ending it before it returns. OnTranscriptFound
 * changes the agent first and notifies afterwards, since the followers and the ledger are given
 * only the agent. Failures end in a log line.
 */
#include "daemon/orchestrator/launch/transcript_discovery.h"

#include <exception>
#include <utility>
#include <vector>

#include "core/async/async_gate.h"
#include "core/async/shared_ticks.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/orchestrator_ports.h"
#include "daemon/orchestrator/stop/agent_run_end.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr LogMessage kDiscoveryLogFailed{
    12320, LogLevel::kWarning, "LogSessionIdDetectFailed",
    "Transcript-based session-id detection failed for agent {AgentId}; nothing else assigns one, so this agent stays "
    "unlinked"};
constexpr LogMessage kDiscoveryLogDetected{12321, LogLevel::kInformation, "LogSessionIdDetected",
                                           "Agent {AgentId} linked to session {SessionId} by matching its transcript "
                                           "file"};

bool HasEnded(const AgentInstance& agent) {
  return agent.status == agent_status::kCompleted || agent.status == agent_status::kFailed;
}

}  // namespace

TranscriptDiscovery::TranscriptDiscovery(asio::any_io_executor executor, const Clock& clock,
                                         DaemonStatusNotifier& notifier, IOrchestratorHub& hub, AgentRunEnd& run_end,
                                         TranscriptDiscoveryParts parts, CancelToken shutdown, Logger logger)
    : executor_(std::move(executor)),
      clock_(clock),
      notifier_(notifier),
      hub_(hub),
      run_end_(run_end),
      parts_(std::move(parts)),
      shutdown_(std::move(shutdown)),
      logger_(std::move(logger)) {}

asio::awaitable<void> TranscriptDiscovery::RunDiscoveryAsync(std::shared_ptr<AgentInstance> agent,
                                                             TranscriptLocator locator) {
  try {
    // Ends with the agent's output, its exit or the daemon.
    CancelSource discovery;
    // Keeps the registrations for the whole search, so that a cancel of any of the three parents
    // reaches the loop.
    std::vector<CancelRegistration> links;
    for (const CancelToken& parent : {agent->read_cts.Token(), agent->exited_cts.Token(), shutdown_}) {
      links.push_back(parent.OnCancel([discovery] { discovery.Cancel(); }));
    }
    const CancelToken token = discovery.Token();

    // A source of its own, so that a found transcript can end the warning without cancelling the
    // discovery token; a cancelled discovery ends it as well.
    CancelSource warning = CancelSource::LinkedTo(token);
    std::shared_ptr<SharedResult<bool>> warned = SharedResult<bool>::Start(
        executor_, [](std::shared_ptr<IUnlinkedWarning> warn, std::shared_ptr<AgentInstance> agent,
                      CancelToken cancel) -> asio::awaitable<bool> {
          co_await warn->WarnWhileUnlinkedAsync(std::move(agent), std::move(cancel));
          co_return true;
        }(parts_.unlinked_warning, agent, warning.Token()));

    // Held until the warning has been cancelled and awaited, because a coroutine cannot await
    // inside a catch handler.
    std::exception_ptr failure;
    try {
      while (!token.IsCancelled()) {
        // Looks before it waits, so a transcript that is already there is linked without a 2 s
        // delay. A null locator counts as a miss at each poll.
        if (std::optional<FoundTranscript> found = locator ? locator->Locate() : std::nullopt) {
          co_await OnTranscriptFound(agent, std::move(*found), token);
          break;
        }
        // Every unlinked agent polls at the same shared ticks, so together
        // they wake the daemon once per interval.
        if (!co_await WaitForSharedTick(clock_, kDiscoveryPollInterval, token)) break;
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // The warning lives exactly as long as the discovery.
    warning.Cancel();
    // Waits for the warning task to finish, so it does not outlast this call.
    if (warned) co_await warned->Await();
    if (failure) std::rethrow_exception(failure);
  } catch (...) {
    logger_.Log(kDiscoveryLogFailed, agent->id);
  }
}

asio::awaitable<void> TranscriptDiscovery::OnTranscriptFound(std::shared_ptr<AgentInstance> agent,
                                                             FoundTranscript found, CancelToken cancel) {
  // An agent that ended in the meantime is left untouched: no ids, no followers, no ledger entry.
  if (cancel.IsCancelled() || HasEnded(*agent)) co_return;
  // Ids that are already set win. An agent launched with session id S1 and no vendor session keeps
  // S1 and takes the found id only as its vendor session.
  if (!agent->session_id) agent->session_id = found.session_id;
  if (!agent->vendor_session) agent->vendor_session = found.session_id;
  agent->transcript_path = found.path;
  // Needs the ids and the path set above, as it is passed nothing but the agent.
  parts_.session_followers->FollowTranscript(*agent);
  if (agent->bridged_since_start) agent->runtime->NoteSessionStarted();
  parts_.resume_ledger->UpdateSession(*agent);
  parts_.session_followers->StartContinuationTakeover(*agent);
  parts_.session_followers->StartHandoffTakeover(*agent);
  notifier_.Pulse();
  logger_.Log(kDiscoveryLogDetected, agent->id, found.session_id);

  // Asked again because the calls above may have changed the agent's state. A server-silent agent
  // is fully linked locally, but neither heartbeat nor status is sent for it.
  if (agent->IsServerSilent() || cancel.IsCancelled() || HasEnded(*agent)) co_return;
  // The found session's heartbeat goes out at once.
  hub_.EnqueueRunHeartbeat(agent->id, AgentRunHeartbeat{.session_id = found.session_id});
  // Sends the current status unchanged, so that the server gets the session id; without a
  // completion there is nothing to wait for.
  if (std::optional<Completion<Done>> sent = run_end_.TrySendAgentStatus(*agent, agent->status)) co_await sent->Wait();
}

}  // namespace drav
