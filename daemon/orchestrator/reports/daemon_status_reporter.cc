// The daemon status report: what the server is told about the agents this
// daemon holds, every 60 s, after each registration and on request.

#include "daemon/orchestrator/reports/daemon_status_reporter.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/event.h"
#include "daemon/orchestrator/agent_activity_clock.h"
#include "daemon/orchestrator/agent_process_recovery.h"
#include "daemon/orchestrator/orchestrator_log.h"

namespace drav {

namespace asio = boost::asio;
namespace olog = orchestrator_log;

ActivityReading ReadActivityClock(const AgentActivityClock& clock) {
  // Each reading takes the clock's lock on its own, as the row allows.
  return ActivityReading{.activity_seq = static_cast<uint64_t>(std::max<int64_t>(clock.ActivitySeq(), 0)),
                         .idle_for_ms = static_cast<uint64_t>(std::max<int64_t>(clock.IdleForMs(), 0)),
                         .turn_in_flight = clock.TurnInFlight(),
                         .launch_stage = clock.LaunchStage()};
}

DaemonStatusReporter::DaemonStatusReporter(asio::any_io_executor executor, const Clock& clock,
                                           const HostedAgentReadings& readings, IOrchestratorHub& hub,
                                           IHarnessInventorySource& harness_inventory, TaskScope& tasks,
                                           CancelToken shutdown, Logger logger)
    : executor_(std::move(executor)),
      clock_(clock),
      readings_(readings),
      hub_(hub),
      harness_inventory_(harness_inventory),
      tasks_(tasks),
      shutdown_(std::move(shutdown)),
      logger_(std::move(logger)) {}

void DaemonStatusReporter::StartLoop() { tasks_.Spawn("daemon status report loop", RunStatusReportLoopAsync()); }

void DaemonStatusReporter::RefreshHarnessInventoryIfStale() {
  const Clock::SteadyTime now = clock_.SteadyNow();
  if (inventory_ && inventory_evaluated_at_ && now - *inventory_evaluated_at_ < kHarnessInventoryStaleAfter) return;
  Result<HarnessInventory> evaluated = harness_inventory_.Evaluate();
  if (!evaluated) {
    logger_.Log(olog::kLogInventoryFailed);
    return;
  }
  inventory_ = std::move(*evaluated);
  inventory_evaluated_at_ = now;
}

DaemonStatusReport DaemonStatusReporter::BuildStatusReport(std::optional<std::string> echo_nonce) {
  const auto [version, active] = readings_.ActiveCountSnapshot();
  RecoverySnapshot recovery = readings_.TakeRecoverySnapshot();
  DaemonStatusReport report;
  report.active_count = active;
  report.live_agents = std::move(recovery.live_agents);
  report.quarantined = readings_.QuarantineSnapshot();
  report.epoch = readings_.Epoch();
  if (std::shared_ptr<ICommandLane> processor = readings_.Processor()) {
    report.last_processed_seq = processor->LastProcessedSeq();
    report.highest_accepted_seq = processor->HighestAcceptedSeq();
  }
  report.startup_reap_complete = recovery.startup_reap_complete;
  const std::optional<std::reference_wrapper<AgentProcessRecovery>> process_recovery = readings_.Recovery();
  report.resolved_startup_candidates =
      process_recovery ? process_recovery->get().Ledger().Snapshot() : std::vector<ResolvedStartupCandidate>{};
  report.unresolved_startup_candidates = process_recovery ? process_recovery->get().Reaper().BlockedCandidates()
                                                          : std::vector<UnresolvedStartupCandidate>{};
  if (process_recovery) {
    report.startup_discovery = process_recovery->get().Reaper().CurrentDiscovery();
    report.highest_resolution_generation = process_recovery->get().Ledger().HighestResolutionGeneration();
  }
  report.harness_inventory = inventory_;
  report.echo_nonce = std::move(echo_nonce);
  report.active_count_version = version;
  report.resuming_agents = std::move(recovery.resuming_agents);
  return report;
}

namespace {

// Ends a queued report's turn however its sending ends: requests from here
// on start a report of their own, and those that joined it go on.
class QueuedReportTurn {
 public:
  QueuedReportTurn(std::shared_ptr<Event>& queued, std::shared_ptr<Event> mine)
      : queued_(queued), mine_(std::move(mine)) {}
  QueuedReportTurn(const QueuedReportTurn&) = delete;
  QueuedReportTurn& operator=(const QueuedReportTurn&) = delete;
  ~QueuedReportTurn() {
    Built();
    if (mine_) mine_->Set();
  }
  // The report is about to be read from the table: a later request must
  // have a report of its own to see what changed after this one.
  void Built() {
    if (mine_ && queued_ == mine_) queued_.reset();
  }

 private:
  std::shared_ptr<Event>& queued_;
  std::shared_ptr<Event> mine_;
};

}  // namespace

asio::awaitable<void> DaemonStatusReporter::SendDaemonStatusReportOnceAsync(std::optional<std::string> echo_nonce) {
  // A report asked for without a nonce (a launch stage, a turn's end, a
  // delivery, a run's end) while another such report waits to be built is
  // that report: it is built after this request, so it carries everything
  // this one would. A request with a nonce is answered by its own report.
  if (!echo_nonce && queued_report_) {
    const std::shared_ptr<Event> joined = queued_report_;
    co_await joined->Wait(shutdown_);
    co_return;
  }
  std::shared_ptr<Event> mine;
  if (!echo_nonce) mine = queued_report_ = std::make_shared<Event>(executor_);
  QueuedReportTurn turn(queued_report_, mine);
  RefreshHarnessInventoryIfStale();
  std::optional<AsyncGate::Permit> permit = co_await status_send_gate_.EnterAsync(shutdown_);
  if (!permit) co_return;
  // The requests made in the same turn of the loop (a launch stage and the
  // turn it ends, several agents' stages) join before anything is read.
  if (mine) co_await asio::post(executor_, asio::use_awaitable);
  turn.Built();
  auto sending = SharedResult<Result<void>>::Start(
      executor_, hub_.DaemonStatusReportAsync(BuildStatusReport(std::move(echo_nonce))));
  std::optional<Result<void>> sent;
  bool timed_out = false;
  {
    TimeLimit limit = co_await TimeLimit::Start(clock_, kStatusReportSendTimeout, shutdown_);
    sent = co_await sending->Await(limit.Token());
    timed_out = !sent && limit.Expired();
  }
  if (timed_out) {
    logger_.Log(olog::kLogStatusReportSendTimedOut, kStatusReportSendTimeout.count());
    // The send keeps running; a late failure is only noted.
    tasks_.Spawn("abandoned status report",
          [](std::shared_ptr<SharedResult<Result<void>>> sending, Logger logger) -> asio::awaitable<void> {
            std::optional<Result<void>> late = co_await sending->Await();
            if (late && !*late) logger.Log(olog::kLogStatusReportSendFailedInBackground);
          }(sending, logger_));
  } else if (sent && !*sent) {
    logger_.Log(olog::kLogStatusReportSendFailed);
  }
  permit.reset();
  if (std::shared_ptr<ICommandLane> processor = readings_.Processor()) processor->RedeliverUnretiredProcessedAcks();
}

asio::awaitable<void> DaemonStatusReporter::RunStatusReportLoopAsync() {
  const CancelToken token = shutdown_;
  while (!token.IsCancelled()) {
    if (!co_await clock_.Wait(kStatusReportPeriod, token)) co_return;
    try {
      co_await SendDaemonStatusReportOnceAsync(std::nullopt);
    } catch (...) {
      logger_.Log(olog::kLogStatusLoopTickFaulted);
    }
  }
}

}  // namespace drav
