#include "daemon/orchestrator/owner/agent_orchestrator.h"

#include <utility>

#include "core/base/type_name.h"
#include "core/fs/secure_random.h"
#include "core/recording/session_ids.h"
#include "daemon/orchestrator/handoff_outcome_store.h"
#include "daemon/orchestrator/launch/output_pump.h"
#include "daemon/orchestrator/local/local_agent_control.h"
#include "daemon/orchestrator/orchestrator_log.h"
#include "daemon/orchestrator/recording_claim.h"
#include "daemon/orchestrator/resume/boot_resume.h"
#include "daemon/orchestrator/resume/participant_tombstone_sweep.h"
#include "daemon/runtimes/cloud_terminal_sink.h"

namespace drav {

namespace asio = boost::asio;
namespace olog = orchestrator_log;

AgentOrchestrator::AgentOrchestrator(asio::any_io_executor executor, IOrchestratorHub& hub,
                                     AgentOrchestratorOptions options, AgentOrchestratorParts parts, Logger logger)
    : AgentOrchestrator(executor, hub, std::move(options), std::move(parts), std::shared_ptr<HostedAgentState>(),
                        std::shared_ptr<HostedAgentReadings>(), std::move(logger), OwnState{}) {}

AgentOrchestrator::AgentOrchestrator(asio::any_io_executor executor, IOrchestratorHub& hub,
                                     AgentOrchestratorOptions options, AgentOrchestratorParts parts,
                                     Shared<HostedAgentState> state, Shared<HostedAgentReadings> readings,
                                     Logger logger)
    : AgentOrchestrator(executor, hub, std::move(options), std::move(parts), std::shared_ptr<HostedAgentState>(state),
                        std::shared_ptr<HostedAgentReadings>(readings), std::move(logger), OwnState{}) {}

// The registrations on the hub: the agents are registered again, and a
// status report follows without being awaited.
class AgentOrchestrator::RegistrationFollowUps final : public IRegistrationFollower {
 public:
  explicit RegistrationFollowUps(AgentOrchestrator& owner) : owner_(owner) {}
  asio::awaitable<void> ReRegisterAgentsAsync() override { co_await owner_.reregistration_->ReRegisterAgentsAsync(); }
  void AfterRegistration() override {
    Spawn(owner_.executor_, "status report after registration",
          owner_.status_->SendDaemonStatusReportOnceAsync(std::nullopt));
  }

 private:
  AgentOrchestrator& owner_;
};

AgentOrchestrator::AgentOrchestrator(asio::any_io_executor executor, IOrchestratorHub& hub,
                                     AgentOrchestratorOptions options, AgentOrchestratorParts parts,
                                     std::shared_ptr<HostedAgentState> state,
                                     std::shared_ptr<HostedAgentReadings> readings, Logger logger, OwnState)
    : executor_(executor),
      hub_(hub),
      options_(std::move(options)),
      parts_(std::move(parts)),
      logger_(std::move(logger)),
      clock_(options_.clock),
      notifier_(options_.notifier),
      state_(state ? std::move(state)
                   : std::make_shared<HostedAgentState>(MakeShared<AgentTable>(notifier_),
                                                        options_.epoch.empty() ? RandomHex(32) : options_.epoch,
                                                        options_.config_root)),
      table_(state_->Table()),
      readings_(readings ? std::move(readings)
                         : std::make_shared<HostedAgentReadings>(
                               *state_,
                               HostedAgentReadingParts{.attached_sessions = *parts_.attached_sessions,
                                                       .account_labels = *parts_.account_labels,
                                                       .resume_ledger = *parts_.resume_ledger},
                               options_.recovery)),
      records_(table_, *parts_.attached_sessions, *parts_.traces, options_.recovery),
      epoch_(state_->Epoch()),
      shutdown_(CancelSource::LinkedTo(options_.stopping)),
      tasks_(executor) {
  const AgentOrchestratorParts& p = parts_;
  AgentProcessRecovery* const recovery = options_.recovery ? &options_.recovery->get() : nullptr;
  mirrors_ = std::make_unique<CloudTerminalMirrors>(*p.terminal_mirrors);
  steering_follow_ups_ = std::make_unique<SteeringFollowUps>(*this);
  steering_ = std::make_unique<AgentSteering>(executor_, clock_, table_, hub_,
                                              AgentSteeringParts{.attached_sessions = *p.attached_sessions,
                                                                 .resume_ledger = *p.resume_ledger,
                                                                 .input_journal = *p.input_journal,
                                                                 .traces = *p.traces,
                                                                 .borrowed_snapshots = *p.borrowed_snapshots,
                                                                 .attachments = *p.attachments,
                                                                 .prompts = *p.prompts,
                                                                 .terminal_mirrors = *p.terminal_mirrors},
                                              *steering_follow_ups_, tasks_, shutdown_.Token(), logger_);
  reviewer_stop_ = std::make_unique<ReviewerStop>(*this);
  reaping_ = std::make_unique<ReviewerReaping>(clock_, table_, hub_, *reviewer_stop_, options_.steering.reap_limits,
                                               shutdown_.Token(), logger_);
  run_end_follow_ups_ = std::make_unique<RunEndFollowUps>(*this);
  run_end_ = std::make_unique<AgentRunEnd>(executor_, clock_, table_, hub_, options_.recorder, recovery,
                                           AgentRunEndParts{.attached_sessions = *p.attached_sessions,
                                                            .status_send = *p.status_send,
                                                            .failed_launches = *p.failed_launches,
                                                            .traces = *p.traces,
                                                            .resume_ledger = *p.resume_ledger},
                                           AgentRunEndSettings{.instance_id = options_.instance_id,
                                                               .tool_path = options_.tool_path,
                                                               .server_url = options_.server_url,
                                                               .config_root = options_.config_root,
                                                               .launchers = options_.launchers},
                                           *reaping_, *run_end_follow_ups_, tasks_, shutdown_.Token(), logger_);
  discovery_ = std::make_unique<TranscriptDiscovery>(executor_, clock_, notifier_, hub_, *run_end_,
                                                     TranscriptDiscoveryParts{.unlinked_warning = p.unlinked_warning,
                                                                              .session_followers = p.session_followers,
                                                                              .resume_ledger = p.resume_ledger},
                                                     shutdown_.Token(), logger_);
  lane_ = std::make_unique<PublishedCommandLane>(executor_, *p.lanes, epoch_, *this, state_->PublishedLane());
  admission_ = std::make_unique<LaunchAdmission>(clock_, table_, state_->Pending(), notifier_, hub_, recovery, *p.limit,
                                                 *p.resume_ledger, executor_, logger_);
  stops_ = std::make_unique<ServerStops>(*lane_, *admission_, *run_end_, logger_);
  agent_shutdown_ = std::make_unique<AgentShutdown>(executor_, clock_, table_, *run_end_, *p.resume_ledger,
                                                    options_.loops.end_agents_on_shutdown, logger_);
  hooks_ = std::make_unique<AgentHooks>(clock_, table_, notifier_, *p.prompts, *p.resume_ledger,
                                        options_.steering.codex_approval_wait, *steering_follow_ups_, tasks_,
                                        shutdown_.Token());
  status_ = std::make_unique<DaemonStatusReporter>(executor_, clock_, *readings_, hub_, *p.harness_inventory, tasks_,
                                                   shutdown_.Token(), logger_);
  if (!options_.defer_processor_publication) lane_->Publish();
  status_->StartLoop();
  tombstones_ = std::make_unique<ParticipantTombstoneSweep>(
      table_, *p.resume_ledger, recovery ? &recovery->Reaper() : nullptr, *run_end_, logger_);
  loops_ = std::make_unique<OrchestratorLoops>(
      executor_, clock_, table_, recovery, *tombstones_, *reaping_, *run_end_, options_.loops,
      OrchestratorLoopParts{.sign_in = p.sign_in, .spool_drain = p.spool_drain, .title_resolution = p.title_resolution},
      tasks_, shutdown_.Token(), logger_);
  loops_->Start();
  reregistration_ = std::make_unique<AgentReRegistration>(executor_, clock_, table_, *p.attached_sessions, *run_end_,
                                                          *mirrors_, options_.loops, shutdown_.Token(), logger_);
  registration_follow_ups_ = std::make_unique<RegistrationFollowUps>(*this);
  state_->Followers().Follow(*registration_follow_ups_);
}

// A quit typed to an agent stops it; a delivery sends a status report.
class AgentOrchestrator::SteeringFollowUps final : public ISteeringFollowUps {
 public:
  explicit SteeringFollowUps(AgentOrchestrator& owner) : owner_(owner) {}
  asio::awaitable<void> StopOnQuitAsync(std::string agent_id) override {
    co_await owner_.stops_->HandleUnsequencedStopAgent(std::move(agent_id));
  }
  asio::awaitable<void> SendStatusReportAsync() override {
    co_await owner_.status_->SendDaemonStatusReportOnceAsync(std::nullopt);
  }

 private:
  AgentOrchestrator& owner_;
};

// A claimed reviewer is stopped as any agent is.
class AgentOrchestrator::ReviewerStop final : public IReviewerStop {
 public:
  explicit ReviewerStop(AgentOrchestrator& owner) : owner_(owner) {}
  asio::awaitable<void> StopAgentAsync(std::string agent_id) override {
    co_await owner_.run_end_->HandleStopAgent(std::move(agent_id));
  }

 private:
  AgentOrchestrator& owner_;
};

// The end of a run reports a failed launch and sends status reports as the
// orchestrator does.
class AgentOrchestrator::RunEndFollowUps final : public IRunEndFollowUps {
 public:
  explicit RunEndFollowUps(AgentOrchestrator& owner) : owner_(owner) {}
  asio::awaitable<void> SendLaunchFailedAsync(std::string agent_id, std::string reason) override {
    co_await owner_.admission_->SendLaunchFailed(agent_id, std::move(reason));
  }
  asio::awaitable<void> SendStatusReportAsync() override {
    co_await owner_.status_->SendDaemonStatusReportOnceAsync(std::nullopt);
  }
  asio::awaitable<void> ReportInputDroppedAsync(SendInputCommand command, std::string reason) override {
    co_await owner_.steering_->ReportInputDroppedAsync(std::move(command), std::move(reason));
  }
  void PulseStatus() override { owner_.notifier_.Pulse(); }

 private:
  AgentOrchestrator& owner_;
};

AgentOrchestrator::~AgentOrchestrator() { state_->Followers().Unfollow(*registration_follow_ups_); }

OrchestratorLaunchParts AgentOrchestrator::LaunchParts() {
  return OrchestratorLaunchParts{.executor = executor_,
                                 .shutdown = shutdown_.Token(),
                                 .table = table_,
                                 .admission = *admission_,
                                 .lane = *lane_,
                                 .hooks = *hooks_,
                                 .run_end = *run_end_,
                                 .tasks = tasks_};
}

OrchestratorPumpParts AgentOrchestrator::PumpParts() {
  return OrchestratorPumpParts{.clock = clock_,
                               .shutdown = shutdown_.Token(),
                               .table = table_,
                               .hooks = *hooks_,
                               .mirrors = *mirrors_,
                               .run_end = *run_end_};
}

OrchestratorLocalParts AgentOrchestrator::LocalParts() {
  return OrchestratorLocalParts{.executor = executor_,
                                .clock = clock_,
                                .shutdown = shutdown_.Token(),
                                .table = table_,
                                .sessions = state_->Sessions(),
                                .notifier = notifier_,
                                .admission = *admission_,
                                .steering = *steering_,
                                .hooks = *hooks_,
                                .run_end = *run_end_,
                                .attached_sessions = *parts_.attached_sessions,
                                .terminal_mirrors = *parts_.terminal_mirrors,
                                .resume_ledger = *parts_.resume_ledger};
}

OrchestratorResumeParts AgentOrchestrator::ResumeParts() {
  return OrchestratorResumeParts{.executor = executor_,
                                 .shutdown = shutdown_.Token(),
                                 .epoch = epoch_,
                                 .instance_id = options_.instance_id,
                                 .table = table_,
                                 .sessions = state_->Sessions(),
                                 .notifier = notifier_,
                                 .admission = *admission_,
                                 .steering = *steering_,
                                 .run_end = *run_end_};
}

// ---- Disposal ----

asio::awaitable<void> AgentOrchestrator::DisposeAsync() {
  if (disposed_.exchange(1) != 0) co_return;
  if (std::shared_ptr<ICommandLane> lane = lane_->Processor()) lane->StopAcceptingForShutdown();

  auto guarded = [this](std::string_view step, auto body) -> asio::awaitable<void> {
    try {
      co_await body();
    } catch (...) {
      logger_.Log(olog::kLogDisposeStepFailed, step);
    }
  };

  co_await guarded("shutdown-cancel", [this]() -> asio::awaitable<void> {
    shutdown_.Cancel();
    co_return;
  });
  co_await guarded("handoff-takeovers", [this]() -> asio::awaitable<void> {
    co_await parts_.session_followers->DrainHandoffTakeoversAsync();
  });
  co_await guarded("cloud-sinks", [this]() -> asio::awaitable<void> { co_await mirrors_->CloseAsync(); });
  co_await guarded("processor-drain", [this]() -> asio::awaitable<void> {
    if (std::shared_ptr<ICommandLane> lane = lane_->Processor()) co_await lane->DisposeAsync();
  });

  std::exception_ptr agents_failure;
  try {
    co_await agent_shutdown_->EndAgentsAsync();
  } catch (...) {
    agents_failure = std::current_exception();
  }

  // The hook timers are closed so that a late hook event arms neither again;
  // the loops and the status report end with the task scope.
  co_await guarded("subagent-expiry", [this]() -> asio::awaitable<void> {
    hooks_->CloseHookTimers();
    co_return;
  });
  co_await guarded("quiet-turn", []() -> asio::awaitable<void> { co_return; });
  co_await guarded("timers", [this]() -> asio::awaitable<void> { co_await tasks_.Stop(); });
  co_await guarded("processor", [this]() -> asio::awaitable<void> {
    if (std::shared_ptr<ICommandLane> lane = lane_->Processor()) co_await lane->DisposeAsync();
  });
  co_await guarded("shutdown-cts", []() -> asio::awaitable<void> { co_return; });

  if (agents_failure) {
    logger_.Log(olog::kLogDisposeFailed, Describe(agents_failure));
    std::rethrow_exception(agents_failure);
  }
}

}  // namespace drav
