#pragma once

// Launch admission: the capacity reservations a launch holds until its
// agent is published; the launches still in admission, for the status rows;
// the count of admitted launches; the launches a stop may cancel; and the
// report of a failed launch. The server's launches reach it through the
// launch dispatch (LaunchDispatch), which is built after the pipeline.
//
// Loop-only, over the orchestrator's agent table.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/event.h"
#include "core/async/spawn.h"
#include "core/contracts/command_ack_records.h"
#include "core/contracts/launch_command_records.h"
#include "core/logging/log.h"
#include "daemon/control/admission_fence.h"
#include "daemon/hub/command_lane.h"
#include "daemon/orchestrator/agent_process_recovery.h"
#include "daemon/orchestrator/agent_table.h"
#include "daemon/orchestrator/launch_tracking.h"
#include "daemon/orchestrator/orchestrator_collaborators.h"
#include "daemon/orchestrator/orchestrator_ports.h"
#include "daemon/orchestrator/stop/agent_run_end.h"

namespace drav {

// The command lane the orchestrator publishes, as admission uses it.
class ILaunchLane {
 public:
  virtual ~ILaunchLane() = default;
  // The published lane, or none yet.
  virtual std::shared_ptr<ICommandLane> Processor() const = 0;
  // The published lane, or none: then an inline slot is held until
  // ReleaseInlineSlot, and a lane published meanwhile waits for it.
  virtual std::shared_ptr<ICommandLane> SnapshotProcessorReservingInlineSlot() = 0;
  virtual void ReleaseInlineSlot() = 0;
};

class LaunchAdmission {
 public:
  using AgentPtr = std::shared_ptr<AgentInstance>;

  // A reservation is released at most once: by Publish (which puts the
  // agent in the table in the same step) or on destruction.
  class CapacityReservation {
   public:
    explicit CapacityReservation(LaunchAdmission* owner) : owner_(owner) {}
    CapacityReservation(const CapacityReservation&) = delete;
    CapacityReservation& operator=(const CapacityReservation&) = delete;
    ~CapacityReservation() { Dispose(); }
    // False when another agent holds the id: nothing is published, and
    // the reservation stays the launch's until it is dropped.
    bool Publish(const AgentPtr& agent);
    void Dispose();

   private:
    LaunchAdmission* owner_;
    bool released_ = false;
  };

  // An agent id held by one launch from before its program starts until the
  // launch ends (its agent, once published, holds the id in the table).
  class AgentIdClaim {
   public:
    AgentIdClaim(LaunchAdmission* owner, std::string agent_id) : owner_(owner), id_(std::move(agent_id)) {}
    AgentIdClaim(const AgentIdClaim&) = delete;
    AgentIdClaim& operator=(const AgentIdClaim&) = delete;
    ~AgentIdClaim() { owner_->claimed_ids_.erase(id_); }

   private:
    LaunchAdmission* owner_;
    std::string id_;
  };

  // Shown in the status until it is destroyed.
  class PendingLaunchScope {
   public:
    PendingLaunchScope(LaunchAdmission* owner, std::string agent_id) : owner_(owner), id_(std::move(agent_id)) {}
    PendingLaunchScope(const PendingLaunchScope&) = delete;
    PendingLaunchScope& operator=(const PendingLaunchScope&) = delete;
    ~PendingLaunchScope();

   private:
    LaunchAdmission* owner_;
    std::string id_;
  };

  // `recovery` may be null (no state directory); everything else must
  // outlive it. `limit` is read at every reservation; the launches in
  // admission are kept in `pending`, which the status readings read too;
  // `resuming` tells the ids of the agents a resume is bringing back.
  LaunchAdmission(const Clock& clock, AgentTable& table, std::map<std::string, PendingLaunch>& pending,
                  DaemonStatusNotifier& changed, IOrchestratorHub& hub, AgentProcessRecovery* recovery,
                  IAgentLimit& limit, const IResumeLedger& resuming, boost::asio::any_io_executor executor,
                  Logger logger);
  LaunchAdmission(const LaunchAdmission&) = delete;
  LaunchAdmission& operator=(const LaunchAdmission&) = delete;

  // Reports a failed launch to the server (a failure is logged).
  boost::asio::awaitable<void> SendLaunchFailed(const std::string& agent_id, std::string reason);

  // A server launch, registered before anything else so that a local stop
  // finds it from then on.
  std::shared_ptr<CancellableLaunch> TrackCancellable(const std::string& agent_id, LaunchKind kind) {
    return cancellable_.Track(agent_id, kind);
  }
  std::vector<std::shared_ptr<CancellableLaunch>> CancellableLaunchesFor(const std::string& agent_id) const {
    return cancellable_.For(agent_id);
  }
  // How long a stop waits for the launches it cancelled to settle.
  static constexpr std::chrono::seconds kLaunchSettleWait{60};
  // Cancels `launches` and waits, at most kLaunchSettleWait, for those that
  // had started to settle. False when one of them had not settled by then
  // and this call was the first to abandon it.
  boost::asio::awaitable<bool> SettleCancelledLaunchesAsync(std::vector<std::shared_ptr<CancellableLaunch>> launches);
  std::unique_ptr<PendingLaunchScope> TrackPendingLaunch(PendingLaunch launch);
  const std::map<std::string, PendingLaunch>& Pending() const { return pending_; }
  std::vector<PendingLaunch> PendingLaunches() const;
  bool HasPendingLaunch(const std::string& agent_id) const { return pending_.contains(agent_id); }
  // Admitted launches in flight (busy for the restart coordinator).
  int32_t AdmittedLaunches() const { return admitted_launches_->load(); }
  // The count a LaunchHold of a launch admitted elsewhere (a resume) joins.
  std::shared_ptr<std::atomic<int32_t>> AdmittedLaunchCount() const { return admitted_launches_; }

  // None when an agent in the table or another launch in flight holds the
  // id: two programs under one id would leave one of them outside the stop.
  // An agent being resumed holds its id from the ledger's load until its
  // resume ends: the server was told the daemon brings it back, and a fresh
  // launch under it would leave the kept work nowhere to come back to.
  std::unique_ptr<AgentIdClaim> TryClaimAgentId(const std::string& agent_id);
  // The same for the launch of the resume that holds the id.
  std::unique_ptr<AgentIdClaim> TryClaimResumedAgentId(const std::string& agent_id);

  // Capacity.
  std::unique_ptr<CapacityReservation> TryReserveCapacity();
  int32_t Reservations() const { return reservations_; }
  // Table size plus quarantined processes; every status counts.
  int32_t EffectiveCount() const;
  // 0 or less: unlimited.
  int32_t MaxConcurrentAgents() const;

 private:
  void Pulse() { changed_.Pulse(); }

  const Clock& clock_;
  AgentTable& table_;
  DaemonStatusNotifier& changed_;
  IOrchestratorHub& hub_;
  AgentProcessRecovery* const recovery_;
  IAgentLimit& limit_;
  const IResumeLedger& resuming_;
  Logger logger_;

  int32_t reservations_ = 0;
  std::shared_ptr<std::atomic<int32_t>> admitted_launches_ = std::make_shared<std::atomic<int32_t>>(0);
  CancellableLaunchTable cancellable_;
  std::set<std::string> claimed_ids_;
  std::map<std::string, PendingLaunch>& pending_;
};

}  // namespace drav
