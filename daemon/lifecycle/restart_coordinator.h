#pragma once

// Restart after an update. The coordinator queues a restart when the
// program the daemon started from changes, when a coding-agent program is
// installed that the daemon does not advertise yet, or when the command-line
// tool asks; it fires the queued restart only when no work that cannot be
// resumed would be cut (an evaluation, a launch in admission, a flow round,
// and for the gentler modes an agent mid-turn). How the restart is carried
// out is the strategy's business (restart_strategies.h).
//
// Loop-only like the control server that calls it; the lock only keeps the
// state consistent across the strategy call, which runs outside it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/logging/log.h"
#include "core/store/daemon_store.h"
#include "daemon/config/binary_snapshot.h"
#include "daemon/control/local_control_server.h"

namespace drav {

enum class RestartOutcome : int32_t {
  kRestarting = 0,   // the daemon is stopping to be replaced
  kFailed = 1,       // nothing changed; try again later
  kNothingDone = 2,  // nothing can be done automatically
};

class IRestartStrategy {
 public:
  virtual ~IRestartStrategy() = default;
  virtual RestartOutcome Restart() = 0;
  // False when no restart can ever be carried out (a daemon in a terminal's
  // foreground is started again by nobody): a request is then refused at
  // once instead of being queued.
  virtual bool CanRestart() const = 0;
};

// Tells the teardown that the daemon stops for its supervisor to start it
// again (exit code 10).
class RestartState {
 public:
  void SetSupervisedRestart() { supervised_restart_.store(true, std::memory_order_seq_cst); }
  bool SupervisedRestart() const { return supervised_restart_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> supervised_restart_{false};
};

// What the coordinator reads of the running work: the agent orchestrator's
// counters and the evaluation cache. Read outside the coordinator's lock.
class IRestartWorkload {
 public:
  virtual ~IRestartWorkload() = default;
  // A prepared evaluation is held.
  virtual bool EvaluationPrepared() const = 0;
  virtual int32_t LaunchesInAdmission() const = 0;
  virtual int32_t FlowParticipantsMidRound() const = 0;
  // Agents in the table.
  virtual int32_t ActiveCount() const = 0;
  // Every interactive agent is at a turn boundary.
  virtual bool InteractiveAgentsAtTurnBoundary() const = 0;
};

struct RestartDecision {
  // False while either identity is missing; otherwise a change of length,
  // last-write time or layout target.
  static bool BinaryChanged(const std::optional<BinarySnapshot>& baseline,
                            const std::optional<BinarySnapshot>& current);
  static bool ShouldFire(bool pending, bool busy, bool immediate, bool turn_wait_armed, bool at_turn_boundary,
                         bool expired);
};

// Which coding-agent programs are installed now, against those the daemon
// advertises.
class IVendorInstallWatch {
 public:
  virtual ~IVendorInstallWatch() = default;
  virtual std::vector<std::string> InstalledVendors() const = 0;
  virtual std::vector<std::string> AdvertisedVendors() const = 0;
};

class RestartCoordinator final : public IRestartRequests {
 public:
  static constexpr std::chrono::seconds kTick{15};
  static constexpr std::chrono::seconds kTurnPoll{1};

  struct Options {
    DaemonStore store;
    std::string name;
    std::string running_version;
    // The program's identity taken at start-up, before the services ran.
    std::optional<BinarySnapshot> startup_stat;
    // The path the program started from; its identity now is read through
    // its install layout (none when missing or unreadable).
    std::optional<std::string> program_path;
    std::chrono::seconds max_turn_wait{300};
    std::chrono::nanoseconds tick = kTick;
  };

  RestartCoordinator(Options options, Shared<IRestartStrategy> strategy, Shared<const IRestartWorkload> workload,
                     Shared<const IVendorInstallWatch> vendors, const Clock& clock, Logger logger);

  // Primes the baseline, deletes a restart-pending marker an earlier run
  // left, then evaluates every tick until `stopping` is cancelled.
  boost::asio::awaitable<void> ExecuteAsync(CancelToken stopping);

  RestartEvaluation RequestRestart(bool immediate, bool wait_for_turn, bool when_idle) override;
  // What the coordinator was built with (the composition test reads it).
  const IVendorInstallWatch& VendorWatch() const { return *vendors_; }
  bool TurnBusy() const override;
  RestartEvaluation Evaluate();

  // An evaluation is prepared or a launch is in admission.
  std::optional<BinarySnapshot> CurrentProgram() const;
  bool HardBusy() const;
  bool AtTurnBoundaryNow() const;
  // True once every interactive agent reached a turn boundary, false when
  // the maximum turn wait ran out first; "cancelled" by `token`.
  boost::asio::awaitable<Result<bool>> WaitForTurnBoundaryAsync(CancelToken token) const;
  std::chrono::seconds MaxTurnWait() const { return options_.max_turn_wait; }

 private:
  bool AnyAgent() const;
  bool HarnessNewlyAvailable() const;
  void WriteMarker(std::string_view reason);

  Options options_;
  Shared<IRestartStrategy> strategy_;
  Shared<const IRestartWorkload> workload_;
  Shared<const IVendorInstallWatch> vendors_;
  const Clock& clock_;
  Logger logger_;

  std::mutex mutex_;
  bool pending_ = false;
  bool immediate_ = false;
  bool idle_only_ = false;
  bool firing_ = false;
  // The strategy answered that nothing can be done (a foreground daemon):
  // every later evaluation says so again.
  bool foreground_only_ = false;
  bool turn_wait_armed_ = false;
  bool harness_triggered_ = false;
  bool harness_suppressed_ = false;
  Clock::SteadyTime requested_at_{};
  std::optional<BinarySnapshot> baseline_;
};

}  // namespace drav
