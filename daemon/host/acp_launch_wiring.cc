/*
 * Connects ACP runtimes and their transcripts to the daemon's server connection and orchestrator.
 * AcpSharedServices gathers the parts that runtimes are built from, while
 * AcpTranscriptBinder::Bind starts one agent's transcript work as a spawned coroutine. The
 * connection and the orchestrator are held weakly and locked at each use, so a call that finds its
 * owner gone returns a cancelled error, falls back or does nothing. While a binding runs, its
 * coroutine holds the agent and the transcript state.
 */
#include "daemon/host/acp_launch_wiring.h"

#include <mutex>
#include <utility>

#include "core/async/spawn.h"
#include "core/store/agent_process_stores.h"
#include "daemon/acp/hosted_session_repository.h"
#include "daemon/acp/runtime/acp_hosted_runtime.h"
#include "daemon/host/null_parts.h"
#include "daemon/hub/server_connection.h"
#include "daemon/orchestrator/agent_activity_clock.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/launch/launch_pipeline.h"
#include "daemon/orchestrator/orchestrator_ports.h"
#include "daemon/orchestrator/owner/agent_orchestrator.h"
#include "daemon/orchestrator/recording_claim.h"
#include "daemon/runtimes/hosted_agent_runtime.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// The methods below that return a Result all give this one error when their connection no longer
// locks, so a lost owner reads as a cancellation and not as a refusal by the server.
Error ConnectionGone() { return Error::Cancelled(); }

// The message of the reconnect's pid recorder while nothing is known of
// the agent yet.
constexpr std::string_view kPidRecorderNotWired = UnwiredAcpPidRecord::kMessage;

// The opening envelope names the repository of the session's directory
// (its origin remote and branch); no local mapping stands in for a
// checkout without one.
class JournalRecorder final : public IAcpJournalRecorder {
 public:
  // The journal must not be null, since Record calls through it unchecked. OpenAsync below builds
  // a recorder only around a journal that is open.
  explicit JournalRecorder(std::shared_ptr<TranscriptJournal> journal) : journal_(std::move(journal)) {}
  void Record(const AcpEventEnvelope& envelope) override { journal_->Record(envelope); }

 private:
  std::shared_ptr<TranscriptJournal> journal_;
};

class HostedSessionRepositoryFacts final : public IAcpRepositoryFacts {
 public:
  std::optional<AcpEventTranslator::RepositoryFacts> FactsOf(const std::optional<std::string>& cwd) override {
    // A session without a directory has no facts, and the reader is not called.
    return cwd ? HostedSessionRepository::Read(*cwd, nullptr) : std::nullopt;
  }
};

// Takes the wording from the launch pipeline, so a launch that fails during binding reads like one
// that failed inside the pipeline.
class PipelineFailureText final : public ILaunchFailureText {
 public:
  std::string Describe(const Error& error) const override { return LaunchPipeline::DescribeLaunchFailure(error); }
};

// One agent as the orchestrator's table holds it: present while the table
// still maps its id to this very agent. An envelope-sourced launch that
// fails is marked Failed, cleaned up and reported as a failed launch.
class OrchestratorAgentSteps final : public IEnvelopeLaunchFailure {
 public:
  // The id is copied out of the agent, which must not be null here, so cleanup and the failure
  // report can still name the agent after it is gone.
  OrchestratorAgentSteps(std::weak_ptr<AgentOrchestrator> orchestrator, const std::shared_ptr<AgentInstance>& agent,
                         IOrchestratorHub* reports)
      : orchestrator_(std::move(orchestrator)), agent_(agent), id_(agent->id), reports_(reports) {}

  bool InTable() const override {
    std::shared_ptr<AgentOrchestrator> owner = orchestrator_.lock();
    std::shared_ptr<AgentInstance> live = agent_.lock();
    // Compares the instance and not just the id: if the id now maps to a newer agent, the old one
    // counts as absent. Testing live first also keeps two null pointers from passing as a match.
    return owner && live && owner->Table().Find(id_) == live;
  }
  void SetFailed() override {
    std::shared_ptr<AgentOrchestrator> owner = orchestrator_.lock();
    std::shared_ptr<AgentInstance> live = agent_.lock();
    if (owner && live) owner->Table().SetStatus(*live, agent_status::kFailed);
  }
  asio::awaitable<void> CleanupAsync() override {
    // The locked pointer lives until the if statement ends, so the orchestrator stays alive while
    // the cleanup is suspended. Cleanup goes by id and does not need the agent to lock.
    if (std::shared_ptr<AgentOrchestrator> owner = orchestrator_.lock())
      co_await owner->RunEnd().CleanupAgentAsync(id_);
  }
  asio::awaitable<void> ReportLaunchFailedAsync(std::string reason) override {
    // The result is dropped on purpose of the void signature: a report that cannot be delivered
    // changes nothing for the caller.
    if (reports_ != nullptr)
      (void)co_await reports_->LaunchFailedAsync(LaunchFailed{.agent_id = id_, .reason = reason});
  }

 private:
  std::weak_ptr<AgentOrchestrator> orchestrator_;
  std::weak_ptr<AgentInstance> agent_;
  std::string id_;
  IOrchestratorHub* reports_;
};

}  // namespace

asio::awaitable<Result<void>> AcpServerHub::AcpSessionStartedAsync(std::string agent_id, std::string vendor,
                                                                   std::string acp_session_id, std::string cwd,
                                                                   std::string model, CancelToken cancel) {
  // The strong pointer sits in the coroutine frame and keeps the client alive until the awaited
  // call has finished. The other calls of this class lock it the same way.
  std::shared_ptr<RelayClient> connection = connection_.lock();
  if (!connection) co_return ConnectionGone();
  co_return co_await connection->AcpSessionStartedAsync(std::move(agent_id), std::move(vendor),
                                                        std::move(acp_session_id), std::move(cwd), std::move(model),
                                                        std::nullopt, std::move(cancel));
}

asio::awaitable<Result<AcpBatchAck>> AcpServerHub::SendAcpEventsAsync(std::string agent_id, std::string acp_session_id,
                                                                      std::vector<AcpEventEnvelope> envelopes,
                                                                      CancelToken cancel) {
  std::shared_ptr<RelayClient> connection = connection_.lock();
  if (!connection) co_return ConnectionGone();
  co_return co_await connection->SendAcpEventsAsync(std::move(agent_id), std::move(acp_session_id),
                                                    std::move(envelopes), std::move(cancel));
}

asio::awaitable<Result<AcpSourceClaimOutcome>> AcpServerHub::AcpSessionSourceClaimAsync(std::string agent_id,
                                                                                        std::string acp_session_id,
                                                                                        CancelToken cancel) {
  std::shared_ptr<RelayClient> connection = connection_.lock();
  if (!connection) co_return ConnectionGone();
  co_return co_await connection->AcpSessionSourceClaimAsync(std::move(agent_id), std::move(acp_session_id),
                                                            std::move(cancel));
}

void AcpServerHub::RegisterBinding(const std::string& agent_id, AcpBindInfo info) {
  // Without a connection there is no client to hold the binding, so it is dropped without an
  // error. RemoveBinding behaves alike.
  if (std::shared_ptr<RelayClient> connection = connection_.lock()) {
    connection->RecordAcpBinding(agent_id, std::move(info));
  }
}

void AcpServerHub::RemoveBinding(const std::string& agent_id) {
  if (std::shared_ptr<RelayClient> connection = connection_.lock()) connection->RemoveAcpBinding(agent_id);
}

asio::awaitable<Result<AcpLaunchConfirmOutcome>> AcpServerHub::ConfirmSessionLaunchAsync(std::string agent_id,
                                                                                         std::string session_id,
                                                                                         int64_t ownership_token,
                                                                                         CancelToken cancel) {
  (void)agent_id;  // the hub method names the session alone
  std::shared_ptr<RelayClient> connection = connection_.lock();
  if (!connection) co_return ConnectionGone();
  co_return co_await connection->ConfirmSessionLaunchAsync(std::move(session_id), ownership_token, std::move(cancel));
}

AcpReconnectPidRecord::AcpReconnectPidRecord(const AgentPidRecordStore& store, std::string agent_id,
                                             std::string daemon_id, std::string daemon_epoch, const Clock& clock)
    : store_(store),
      agent_id_(std::move(agent_id)),
      daemon_id_(std::move(daemon_id)),
      daemon_epoch_(std::move(daemon_epoch)),
      clock_(clock) {}

// Writes the pid of a new child under facts taken from the agent's stored record. The first record
// found is remembered in known_, so later calls need no read: after pid 4100, a Clear and then pid
// 4200, the second write still has the kind, vendor and flow although the stored record was
// deleted in between.
Result<void> AcpReconnectPidRecord::Record(pid_t pid) {
  std::optional<PidRecordAgent> agent;
  {
    // Guards known_ while it is looked up, filled and copied out. The write further down works on
    // the copy, so it does not hold up another caller's lookup.
    std::lock_guard lock(mutex_);
    if (!known_) {
      // A read that finds nothing leaves known_ empty, so the next call tries the store again.
      if (std::optional<AgentPidRecord> record = store_.TryRead(agent_id_).record) {
        known_ = PidRecordAgent{.id = record->agent_id,
                                .kind = record->kind,
                                .vendor = record->vendor,
                                .flow_run_id = record->flow_run_id,
                                .flow_role = record->flow_role};
      }
    }
    agent = known_;
  }
  // An agent whose record was never found is refused before anything is written. This class renews
  // records and does not create an agent's first one.
  if (!agent) return Error::Make(ErrorReason::kInvalidOperation, std::string(kPidRecorderNotWired));
  const PidRecordDaemon daemon{
      .store = store_, .daemon_id = daemon_id_, .daemon_epoch = daemon_epoch_, .clock = clock_};
  Result<std::optional<std::string>> written = PersistPidRecordOrThrow(daemon, *agent, pid, std::nullopt);
  // Only success or the error is passed on; the optional text that a successful write returns is
  // left out.
  if (!written) return written.error();
  return Result<void>();
}

// Removes the stored record but keeps known_, which is what lets a later Record write a new one.
void AcpReconnectPidRecord::Clear() { store_.Delete(agent_id_); }

Shared<IAcpPidRecord> AcpReconnectPidRecordSource::PidRecordFor(const RuntimeStartContext& context) const {
  if (!store_) return MakeShared<UnwiredAcpPidRecord>();
  // Each call makes a new recorder that remembers its own agent; the store is what the recorders
  // share.
  return MakeShared<AcpReconnectPidRecord>(store_->get(), context.agent_id.value_or(""), daemon_id_, daemon_epoch_,
                                           clock_);
}

namespace {

// Passes a runtime's signs of activity to the agent's clock. The clock is called unchecked, so
// ActivityFor builds this only when the context has one.
class AgentClockActivity final : public IAcpActivity {
 public:
  explicit AgentClockActivity(std::shared_ptr<AgentActivityClock> clock) : clock_(std::move(clock)) {}
  void Advance() override { clock_->Advance(); }
  void SetLaunchStage(std::string stage) override { clock_->SetLaunchStage(std::move(stage)); }
  void ClearLaunchStage() override { clock_->ClearLaunchStage(); }
  void SetTurnInFlight(bool in_flight) override { clock_->SetTurnInFlight(in_flight); }

 private:
  std::shared_ptr<AgentActivityClock> clock_;
};

}  // namespace

// The three request methods end in the same relay call. This one adds nothing to it, RequestAsync
// adds a callback that receives the request id, and RequestAcpInteractionAsync adds a timeout.
asio::awaitable<Result<AcpInteractionDecision>> ServerInteractionRoute::RequestInteractionAsync(
    AcpInteractionRequest request, CancelToken cancel) {
  std::shared_ptr<ServerConnection> live = connection_.lock();
  if (!live) co_return ConnectionGone();
  co_return co_await live->relays().RequestAcpInteractionAsync(std::move(request), std::move(cancel));
}

asio::awaitable<Result<AcpInteractionDecision>> ServerInteractionRoute::RequestAsync(
    AcpInteractionRequest request, std::function<void(const std::string&)> on_request_id, CancelToken cancel) {
  std::shared_ptr<ServerConnection> live = connection_.lock();
  if (!live) co_return ConnectionGone();
  co_return co_await live->relays().RequestAcpInteractionAsync(std::move(request), std::move(cancel),
                                                               std::move(on_request_id));
}

asio::awaitable<Result<AcpInteractionDecision>> ServerInteractionRoute::RequestAcpInteractionAsync(
    AcpInteractionRequest request, CancelToken cancel, CancelToken timeout) {
  std::shared_ptr<ServerConnection> live = connection_.lock();
  if (!live) co_return ConnectionGone();
  // The empty braces fill the callback's place, so that the timeout lands in the parameter behind
  // it.
  co_return co_await live->relays().RequestAcpInteractionAsync(std::move(request), std::move(cancel), {},
                                                               std::move(timeout));
}

asio::awaitable<Result<void>> ServerInteractionRoute::ResolveAsync(std::string acp_session_id, std::string request_id,
                                                                   AcpInteractionDecision decision) {
  std::shared_ptr<ServerConnection> live = connection_.lock();
  if (!live) co_return ConnectionGone();
  const RespondOutcome outcome = co_await live->relays().ResolveAcpInteractionAsync(
      std::move(acp_session_id), std::move(request_id), std::move(decision));
  // Only kFailed becomes an error. Any other outcome counts as success, so the caller cannot tell
  // those apart. A failure without a text gives an error with an empty message.
  if (outcome.kind == RespondOutcomeKind::kFailed) co_return Error::Make(ErrorReason::kIo, outcome.error.value_or(""));
  co_return Result<void>();
}

void ServerInteractionRoute::NotifyAutoApproval(const AcpAutoApprovalNotice& notice) {
  if (std::shared_ptr<ServerConnection> live = connection_.lock()) {
    // This method cannot await, so the notice goes out as a task of its own and its outcome does
    // not come back to the caller.
    Spawn(executor_, "ACP auto-approval notice", live->reports().NotifyAcpAutoApprovalAsync(notice));
  }
}

Shared<IAcpActivity> AgentClockActivitySource::ActivityFor(const RuntimeStartContext& context) const {
  // A context without a clock still gets an activity object, so the runtime has something to
  // report to.
  if (!context.activity_clock) return MakeShared<NoAcpActivity>();
  return MakeShared<AgentClockActivity>(context.activity_clock);
}

asio::awaitable<Result<IAcpTranscriptJournals::Recorder>> AgentTranscriptJournals::OpenAsync(
    const RuntimeStartContext& context, std::string cwd, std::optional<std::string> model) {
  // The orchestrator owns the journal's life: it completes it at the
  // agent's clean-up and discards it after a failed launch.
  std::shared_ptr<TranscriptJournal> journal = context.journal;
  // An empty recorder inside a successful result means that the session goes without a journal. It
  // is not an error.
  if (!journal) co_return Recorder();
  // A journal that is already open is used as it stands, and cwd and model are then ignored. One
  // that fails to open ends like a missing one, with an empty recorder.
  if (!journal->IsOpen() && !co_await journal->OpenAsync(std::move(cwd), std::move(model))) co_return Recorder();
  co_return Recorder(std::make_shared<JournalRecorder>(std::move(journal)));
}

AcpSharedFactory AcpSharedServices(AcpSharedServicesInputs inputs) {
  // One route object fills both the interactions and the permission_server part below, so both use
  // the same connection and executor.
  Shared<ServerInteractionRoute> route = MakeShared<ServerInteractionRoute>(inputs.executor, inputs.connection);
  // Designated initialisers must follow the order in which the struct declares its fields, so a
  // new part has to be added at its declared place.
  AcpFactoryParts parts{.launch = inputs.launch,
                        .construct_runtime = MakeShared<AcpRuntimeConstructorOf<AcpHostedRuntime>>(),
                        .interactions = route,
                        .permission_server = route,
                        .prompts = inputs.prompts,
                        .decisions = inputs.decisions,
                        .pid_records = MakeShared<AcpReconnectPidRecordSource>(inputs.pid_records, inputs.daemon_id,
                                                                               inputs.daemon_epoch, inputs.clock),
                        .activity = MakeShared<AgentClockActivitySource>(),
                        .journals = inputs.journals,
                        .stderr_redactor = inputs.redactor,
                        .mcp_surface_monitors = inputs.mcp_surface_monitors,
                        .policy_judge = inputs.policy_judge,
                        .policy_decisions = inputs.policy_decisions,
                        .policy_redactor = inputs.policy_redactor};
  AcpFactoryServices services{.clock = inputs.clock};
  services.logger = LoggerFactory::Instance().CreateLogger("drav.Runtimes.AcpHostedAgentRuntimeFactory");
  return AcpSharedFactory{.parts = std::move(parts), .services = std::move(services)};
}

AcpTranscriptBinder::AcpTranscriptBinder(asio::any_io_executor executor, Shared<AcpServerHub> hub, const Clock& clock,
                                         std::weak_ptr<AgentOrchestrator> orchestrator, IOrchestratorHub& reports,
                                         Logger logger)
    : executor_(std::move(executor)),
      hub_(std::move(hub)),
      clock_(clock),
      orchestrator_(std::move(orchestrator)),
      reports_(reports),
      logger_(std::move(logger)) {}

// Decides whether the agent is bound at all, gives it its transcript state, builds the context and
// spawns one of the two roads. It returns without waiting, so a failure on either road does not
// reach the caller.
void AcpTranscriptBinder::Bind(const std::shared_ptr<AgentInstance>& agent,
                               const Shared<IAcpTranscriptSource>& source) {
  std::shared_ptr<AgentOrchestrator> orchestrator = orchestrator_.lock();
  if (!orchestrator || agent->IsServerSilent()) {
    // The source is still settled, but against a transcript state made for this call alone. The
    // agent's acp_cts and acp_transcript stay as they were.
    SettleUnboundTranscript(*std::make_shared<AgentAcpTranscript>(), *source);
    return;
  }
  // The agent's transcript work ends with its run or with the daemon.
  auto transcript = std::make_shared<AgentAcpTranscript>();
  // The linked source has to be in place before the next line copies it. In the other order the
  // agent would keep the earlier source, which the daemon's shutdown does not reach.
  transcript->Cancel() = CancelSource::LinkedTo(orchestrator->ShutdownToken());
  agent->acp_cts = transcript->Cancel();
  // Set before anything is spawned, so the agent already carries its cancel source and transcript
  // state when the binding starts to run.
  agent->acp_transcript = transcript;

  // The same hub_ is used for the transcript, for the forwarders and for the bind calls, so they
  // all go through one connection.
  AcpLaunchBindingContext context{
      .transcript = {.executor = executor_,
                     .clock = clock_,
                     .hub = hub_,
                     .forwarders = MakeAcpForwarderFactory(executor_, clock_, hub_, logger_),
                     .repository = MakeShared<HostedSessionRepositoryFacts>(),
                     .logger = logger_},
      .bind_hub = hub_,
      .failure_text = MakeShared<PipelineFailureText>()};
  // One object plays two parts: both roads get it as the agent's presence, and the
  // envelope-sourced road also gets it as its failure handler. It holds the agent weakly and does
  // not prolong its life.
  Shared<OrchestratorAgentSteps> steps = MakeShared<OrchestratorAgentSteps>(orchestrator_, agent, &reports_);
  // The agent and its transcript state live as long as the binding runs.
  auto bind = [](std::shared_ptr<AgentInstance> agent, std::shared_ptr<AgentAcpTranscript> transcript,
                 asio::awaitable<void> task) -> asio::awaitable<void> {
    // The lambda captures nothing because captures would live in the closure, which is gone once
    // Bind returns. Its parameters are kept in the coroutine frame instead and last until this
    // await has ended.
    co_await std::move(task);
    (void)agent;
    (void)transcript;
  };
  // Holds plain references to the agent and its transcript state. They stay valid because bind
  // carries a shared pointer to each beside the task.
  const AcpLaunchAgent launch_agent{.agent = *agent, .transcript = *transcript, .presence = steps};
  Shared<IHostedAgentRuntime> runtime = agent->runtime;
  // The runtime itself chooses the road, so agent->runtime must be set before Bind is called.
  if (runtime->RequiresSourceClaimBeforeFirstTurn()) {
    Spawn(executor_, "ACP source claim " + agent->id,
          bind(agent, transcript,
               StartEnvelopeSourcedSessionAsync(std::move(context), launch_agent, source, runtime, agent->vendor,
                                                steps)));
    // Without this return the agent would be bound a second time, with a context that has already
    // been moved from.
    return;
  }
  // This road receives neither the runtime nor the failure handler; steps goes along only as the
  // presence inside launch_agent.
  Spawn(executor_, "ACP transcript binding " + agent->id,
        bind(agent, transcript, StartAcpForwardingAsync(std::move(context), launch_agent, source, agent->vendor)));
}

}  // namespace drav
