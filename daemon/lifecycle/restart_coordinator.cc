/*
 * Decides when a queued restart may fire and hands it to the strategy. A request, a changed
 * program or a newly installed vendor sets the pending state under mutex_, and Evaluate, run at
 * each tick and right after an accepted request, tests it against the current workload. Evaluate
 * raises firing_ before it releases the lock to call the strategy, then settles the state by the
 * outcome. ExecuteAsync has to set the baseline before its ticks, because without one no program
 * change is seen.
 */
#include "daemon/lifecycle/restart_coordinator.h"

#include <algorithm>

#include <unistd.h>

#include "core/store/daemon_markers.h"

namespace drav {
namespace {

constexpr LogMessage kLogRestartQueued{1111001, LogLevel::kInformation, "LogRestartQueued",
                                       "Restart-after-update queued ({Reason}); will apply when idle"};
constexpr LogMessage kLogHarnessInstalled{
    1111002, LogLevel::kInformation, "LogHarnessInstalled",
    "A coding agent CLI was installed; restart queued to advertise it once no agents are running"};
constexpr LogMessage kLogMarkerNotWritten{1111003, LogLevel::kWarning, "LogMarkerNotWritten",
                                          "Could not write the restart-pending marker: {Reason}"};

json::DateTimeOffset ToJson(std::chrono::system_clock::time_point time) {
  return json::DateTimeOffset::FromUnixNanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

}  // namespace

bool RestartDecision::BinaryChanged(const std::optional<BinarySnapshot>& baseline,
                                    const std::optional<BinarySnapshot>& current) {
  // A program missing for a moment while it is replaced is no change; the baseline stays, so the
  // next evaluation compares again.
  if (!baseline || !current) return false;
  return baseline->length != current->length || baseline->last_write_ns != current->last_write_ns ||
         baseline->current_target != current->current_target;
}

bool RestartDecision::ShouldFire(bool pending, bool busy, bool immediate, bool turn_wait_armed,
                                 bool at_turn_boundary, bool expired) {
  // An armed turn wait needs a boundary or expiry; an unarmed request only needs busy to be false.
  // Pending, not busy and armed, with no boundary at 120 s of a 300 s wait, gives false; at 300 s
  // expired makes it true.
  return pending && !busy && (immediate || !turn_wait_armed || at_turn_boundary || expired);
}

RestartCoordinator::RestartCoordinator(Options options, Shared<IRestartStrategy> strategy,
                                       Shared<const IRestartWorkload> workload,
                                       Shared<const IVendorInstallWatch> vendors, const Clock& clock, Logger logger)
    : options_(std::move(options)),
      strategy_(std::move(strategy)),
      workload_(std::move(workload)),
      vendors_(std::move(vendors)),
      clock_(clock),
      logger_(std::move(logger)) {}

boost::asio::awaitable<void> RestartCoordinator::ExecuteAsync(CancelToken stopping) {
  {
    std::lock_guard lock(mutex_);
    // The start-up identity is preferred, so a program replaced before this task began still
    // differs from the baseline.
    baseline_ = options_.startup_stat ? options_.startup_stat : CurrentProgram();
  }
  DaemonRestartMarker::Delete(options_.store, options_.name);
  while (co_await clock_.Wait(options_.tick, stopping)) (void)Evaluate();
}

std::optional<BinarySnapshot> RestartCoordinator::CurrentProgram() const {
  return BinarySnapshot::StatBinaryAt(options_.program_path,
                                      [](const std::string& path) { return ::access(path.c_str(), F_OK) == 0; });
}

// Work that holds back even an immediate or expired restart.
bool RestartCoordinator::HardBusy() const {
  return workload_->EvaluationPrepared() || workload_->LaunchesInAdmission() > 0;
}

bool RestartCoordinator::TurnBusy() const { return HardBusy() || workload_->FlowParticipantsMidRound() > 0; }

bool RestartCoordinator::AnyAgent() const { return workload_->ActiveCount() > 0; }

bool RestartCoordinator::AtTurnBoundaryNow() const {
  return !TurnBusy() && workload_->InteractiveAgentsAtTurnBoundary();
}

bool RestartCoordinator::HarnessNewlyAvailable() const {
  const std::vector<std::string> advertised = vendors_->AdvertisedVendors();
  // With nothing advertised, every installed vendor would look new and queue a restart.
  if (advertised.empty()) return false;
  for (const std::string& vendor : vendors_->InstalledVendors()) {
    if (std::find(advertised.begin(), advertised.end(), vendor) == advertised.end()) return true;
  }
  return false;
}

void RestartCoordinator::WriteMarker(std::string_view reason) {
  const DaemonRestartMarker marker{
      .running_version = options_.running_version, .reason = std::string(reason), .queued_at = ToJson(clock_.UtcNow())};
  // A failed write is only logged; the restart stays queued in memory.
  if (auto written = DaemonRestartMarker::Write(options_.store, options_.name, marker); !written) {
    logger_.Log(kLogMarkerNotWritten, written.error().message);
  }
  logger_.Log(kLogRestartQueued, reason);
}

RestartEvaluation RestartCoordinator::RequestRestart(bool immediate, bool wait_for_turn, bool when_idle) {
  // Never queued: a daemon that cannot be started again would acknowledge a
  // restart that never comes. The strategy says why in the log.
  if (!strategy_->CanRestart()) {
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      first = !foreground_only_;
      foreground_only_ = true;
    }
    // Called only for its log line, and once, so repeated requests do not repeat it.
    if (first) (void)strategy_->Restart();
    return RestartEvaluation::kForegroundOnly;
  }
  {
    std::lock_guard lock(mutex_);
    // A second gentle request keeps the clock of the one already waiting.
    const bool keep = (wait_for_turn || when_idle) && !immediate && pending_ && turn_wait_armed_;
    // A gentle request made 60 s into an armed 300 s wait leaves that wait expiring at 300 s, not
    // 360 s.
    if (!keep) {
      turn_wait_armed_ = wait_for_turn && !immediate;
      pending_ = true;
      harness_triggered_ = false;
      idle_only_ = when_idle;
      if (turn_wait_armed_) requested_at_ = clock_.SteadyNow();
      if (immediate) {
        // Nothing clears this, so a failed immediate restart is tried again as immediate at the
        // next tick.
        immediate_ = true;
      } else {
        WriteMarker(turn_wait_armed_ ? DaemonRestartMarker::kTurnBoundary
                    : idle_only_     ? DaemonRestartMarker::kWhenIdle
                                     : std::string_view("requested"));
      }
    }
  }
  return Evaluate();
}

RestartEvaluation RestartCoordinator::Evaluate() {
  bool harness_triggered = false;
  {
    std::lock_guard lock(mutex_);
    // firing_ stays set once a restart is under way or the strategy could do nothing for a queued
    // request, so the strategy is not called again.
    if (firing_) return foreground_only_ ? RestartEvaluation::kForegroundOnly : RestartEvaluation::kUnderWay;
    // An idle-only wait stays open to a program change, which turns it into a turn wait that can
    // expire.
    if (!pending_ || idle_only_) {
      std::optional<BinarySnapshot> current = CurrentProgram();
      if (RestartDecision::BinaryChanged(baseline_, current)) {
        pending_ = true;
        turn_wait_armed_ = true;
        requested_at_ = clock_.SteadyNow();
        harness_triggered_ = false;
        idle_only_ = false;
        // Moving the baseline makes one replacement count once.
        baseline_ = std::move(current);
        WriteMarker(DaemonRestartMarker::kSelfDetected);
      }
    }
    // A vendor restart waits until no agent is left and writes no marker.
    if (!pending_ && !harness_suppressed_ && HarnessNewlyAvailable()) {
      pending_ = true;
      harness_triggered_ = true;
      idle_only_ = true;
      logger_.Log(kLogHarnessInstalled);
    }
    const bool expired = turn_wait_armed_ && clock_.SteadyNow() - requested_at_ >= options_.max_turn_wait;
    bool busy = false;
    // Immediate and expired restarts ignore flow rounds and agents; an idle-only one also waits
    // until the agent table is empty.
    if (immediate_ || expired) {
      busy = HardBusy();
    } else if (idle_only_) {
      busy = HardBusy() || AnyAgent();
    } else {
      busy = TurnBusy();
    }
    if (!RestartDecision::ShouldFire(pending_, busy, immediate_, turn_wait_armed_,
                                     workload_->InteractiveAgentsAtTurnBoundary(), expired)) {
      return RestartEvaluation::kQueued;
    }
    firing_ = true;
    harness_triggered = harness_triggered_;
  }
  // Called unlocked; firing_ keeps another evaluation from starting a second restart meanwhile.
  const RestartOutcome outcome = strategy_->Restart();
  std::lock_guard lock(mutex_);
  switch (outcome) {
    case RestartOutcome::kRestarting: return RestartEvaluation::kUnderWay;
    // pending_ is kept, so the next tick tries again.
    case RestartOutcome::kFailed: firing_ = false; return RestartEvaluation::kStartFailed;
    case RestartOutcome::kNothingDone:
      if (harness_triggered) {
        firing_ = false;
        harness_suppressed_ = true;
        // A request may have replaced the vendor restart while the lock was free; its pending
        // state must survive.
        if (harness_triggered_) {
          pending_ = false;
          harness_triggered_ = false;
          idle_only_ = false;
        }
      } else {
        foreground_only_ = true;
      }
      return RestartEvaluation::kForegroundOnly;
  }
  return RestartEvaluation::kStartFailed;
}

boost::asio::awaitable<Result<bool>> RestartCoordinator::WaitForTurnBoundaryAsync(CancelToken token) const {
  const Clock::SteadyTime deadline = clock_.SteadyNow() + options_.max_turn_wait;
  for (;;) {
    if (AtTurnBoundaryNow()) co_return true;
    const auto left = deadline - clock_.SteadyNow();
    if (left < std::chrono::nanoseconds(100)) co_return false;
    // The last wait is cut to what is left: with 0.4 s to go it sleeps 0.4 s, not the full 1 s
    // poll.
    const auto wait = std::min<std::chrono::nanoseconds>(left, kTurnPoll);
    if (!co_await clock_.Wait(wait, token)) co_return Error::Cancelled();
  }
}

}  // namespace drav
