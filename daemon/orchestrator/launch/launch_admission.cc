// Launch admission: capacity, the pending and admitted launches, the
// launches a stop may cancel.

#include "daemon/orchestrator/launch/launch_admission.h"

#include <utility>

#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/orchestrator_log.h"

namespace drav {

namespace asio = boost::asio;
namespace olog = orchestrator_log;

// Hands out capacity slots, agent ids and pending status rows as scope objects that give back what
// they hold when destroyed. A launch reserves a slot before its agent exists, and Publish later
// turns that slot into a table entry. The scopes keep a raw pointer to this object, so it has to
// outlive them.
LaunchAdmission::LaunchAdmission(const Clock& clock, AgentTable& table, std::map<std::string, PendingLaunch>& pending,
                                 DaemonStatusNotifier& changed, IOrchestratorHub& hub, AgentProcessRecovery* recovery,
                                 IAgentLimit& limit, const IResumeLedger& resuming, asio::any_io_executor executor,
                                 Logger logger)
    : clock_(clock),
      table_(table),
      changed_(changed),
      hub_(hub),
      recovery_(recovery),
      limit_(limit),
      resuming_(resuming),
      logger_(std::move(logger)),
      cancellable_(std::move(executor)),
      pending_(pending) {}

asio::awaitable<bool> LaunchAdmission::SettleCancelledLaunchesAsync(
    std::vector<std::shared_ptr<CancellableLaunch>> launches) {
  // All launches are cancelled before Started() is read, with no suspension in between. A launch
  // that had not started by then is not waited for.
  for (const auto& launch : launches) launch->Cancel();
  std::vector<std::shared_ptr<CancellableLaunch>> started;
  for (const auto& launch : launches) {
    if (launch->Started()) started.push_back(launch);
  }
  if (started.empty()) co_return true;
  // One limit covers the whole loop: three started launches share the 60 seconds rather than
  // getting 60 each.
  TimeLimit limit = co_await TimeLimit::Start(clock_, kLaunchSettleWait, CancelToken());
  for (const auto& launch : started) {
    if (!co_await launch->Settled().Wait(limit.Token())) break;
  }
  if (!limit.Expired()) co_return true;
  bool first_to_abandon = false;
  // Abandon() stands left of the || so that it runs for every launch; the other way round, the
  // first true would skip the rest.
  for (const auto& launch : started) first_to_abandon = launch->Abandon() || first_to_abandon;
  co_return !first_to_abandon;
}

std::vector<PendingLaunch> LaunchAdmission::PendingLaunches() const {
  std::vector<PendingLaunch> launches;
  launches.reserve(pending_.size());
  for (const auto& [id, launch] : pending_) launches.push_back(launch);
  return launches;
}

int32_t LaunchAdmission::EffectiveCount() const {
  const size_t quarantined = recovery_ ? recovery_->Quarantine().Count() : 0;
  return static_cast<int32_t>(table_.Size() + quarantined);
}

int32_t LaunchAdmission::MaxConcurrentAgents() const { return limit_.MaxConcurrentAgents(); }

std::unique_ptr<LaunchAdmission::CapacityReservation> LaunchAdmission::TryReserveCapacity() {
  const int32_t max = limit_.MaxConcurrentAgents();
  // With a limit of 4, two agents in the table, one quarantined process and one reservation give 3
  // + 1 >= 4, so the launch gets no slot.
  if (max >= 1 && EffectiveCount() + reservations_ >= max) return nullptr;
  ++reservations_;
  return std::make_unique<CapacityReservation>(this);
}

std::unique_ptr<LaunchAdmission::AgentIdClaim> LaunchAdmission::TryClaimAgentId(const std::string& agent_id) {
  if (resuming_.IsResuming(agent_id)) return nullptr;
  return TryClaimResumedAgentId(agent_id);
}

std::unique_ptr<LaunchAdmission::AgentIdClaim> LaunchAdmission::TryClaimResumedAgentId(const std::string& agent_id) {
  // The table is tested first, so an id refused there is never left behind in claimed_ids_.
  if (table_.Contains(agent_id) || !claimed_ids_.insert(agent_id).second) return nullptr;
  return std::make_unique<AgentIdClaim>(this, agent_id);
}

bool LaunchAdmission::CapacityReservation::Publish(const AgentPtr& agent) {
  if (!owner_->table_.Publish(agent)) return false;
  // The slot passes from the counter to the table without a suspension, so no other launch sees it
  // free or counted twice.
  Dispose();
  return true;
}

void LaunchAdmission::CapacityReservation::Dispose() {
  // Publish disposes and the destructor disposes again; the flag keeps the count from dropping
  // twice.
  if (std::exchange(released_, true)) return;
  --owner_->reservations_;
}

asio::awaitable<void> LaunchAdmission::SendLaunchFailed(const std::string& agent_id, std::string reason) {
  Result<void> sent =
      co_await hub_.LaunchFailedAsync(LaunchFailed{.agent_id = agent_id, .reason = std::move(reason)});
  if (!sent) logger_.Log(olog::kLogLaunchFailedNotSent, agent_id, sent.error().message);
}

std::unique_ptr<LaunchAdmission::PendingLaunchScope> LaunchAdmission::TrackPendingLaunch(PendingLaunch launch) {
  if (launch.created_at == std::chrono::system_clock::time_point{}) launch.created_at = clock_.UtcNow();
  // Copied before the move below, which empties `launch`.
  std::string id = launch.id;
  pending_[id] = std::move(launch);
  Pulse();
  return std::make_unique<PendingLaunchScope>(this, std::move(id));
}

LaunchAdmission::PendingLaunchScope::~PendingLaunchScope() {
  if (owner_->pending_.erase(id_) > 0) owner_->Pulse();
}

}  // namespace drav
