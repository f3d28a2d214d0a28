// Which review-flow reviewers the heartbeat ends or parks, and the claim
// that makes a reap happen once and never in the middle of a delivery.

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>

#include "daemon/orchestrator/agent_activity_clock.h"
#include "daemon/orchestrator/agent_orchestrator.h"
#include "daemon/orchestrator/steering_log.h"

namespace drav {

namespace asio = boost::asio;
using namespace steering_log;

const std::string& ReapCandidate::Id() const { return agent->id; }

bool AgentOrchestrator::IsResumableReviewer(const AgentInstance& agent) {
  return agent.kind == LaunchKind::kReviewFlow && agent.RuntimeTransport() == "app-server";
}

std::vector<ReapCandidate> AgentOrchestrator::FindReviewersToReap() const {
  const ReviewerReapLimits& limits = steering_.reap_limits;
  const int64_t lifetime = limits.max_lifetime.count();
  const int64_t idle_limit = limits.idle_timeout.count();
  const int64_t park_after = limits.resumable_idle_timeout.count();
  const int64_t wedge = limits.turn_wedge_ceiling.count();
  const int64_t quiet = std::chrono::duration_cast<std::chrono::milliseconds>(kLifetimeReapQuiet).count();
  std::vector<ReapCandidate> candidates;
  for (const auto& [id, agent] : table_) {
    if (agent->kind != LaunchKind::kReviewFlow || agent->status != agent_status::kRunning || agent->is_private ||
        !agent->activity_clock) {
      continue;
    }
    const AgentActivityClock::SnapshotView seen = agent->activity_clock->Snapshot();
    auto candidate = [&](std::string reason, bool fenced, bool park) {
      candidates.push_back(ReapCandidate{.agent = agent,
                                         .reason = std::move(reason),
                                         .activity_generation = seen.activity_seq,
                                         .fenced_on_activity = fenced,
                                         .park = park});
    };
    if (lifetime > 0 && seen.age_ms > lifetime) {
      // The absolute cap: nothing defers it.
      if (seen.age_ms - lifetime > std::max<int64_t>(wedge, 0)) {
        candidate("reviewer_ttl_expired", false, false);
        continue;
      }
      if (!seen.turn_in_flight && seen.idle_ms > quiet) {
        candidate("reviewer_ttl_expired", true, false);
        continue;
      }
    }
    if (!seen.turn_in_flight) {
      if (IsResumableReviewer(*agent) && !agent->park_attempt_in_flight && park_after > 0 && seen.idle_ms > park_after) {
        candidate("reviewer_parked_resumable", true, true);
      } else if (idle_limit > 0 && seen.idle_ms > idle_limit) {
        candidate("reviewer_idle_expired", true, false);
      }
    } else if (wedge > 0 && seen.idle_ms > wedge) {
      candidate("turn_wedged", true, false);
    }
  }
  return candidates;
}

bool AgentOrchestrator::TryLatchClaim(const ReapCandidate& candidate) {
  int32_t expected = 0;
  if (!candidate.agent->reap_claimed.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    logger_.Log(kLogReapAlreadyClaimed, candidate.Id(), candidate.reason);
    return false;
  }
  candidate.agent->pending_end_reason = candidate.park ? "agent_exited" : candidate.reason;
  return true;
}

std::optional<std::string> AgentOrchestrator::ReapClaimBlocker(const ReapCandidate& candidate) const {
  if (Find(candidate.Id()) != candidate.agent) return "agent_gone";
  if (candidate.agent->status != agent_status::kRunning) return "not_running";
  return std::nullopt;
}

asio::awaitable<bool> AgentOrchestrator::TryClaimReapAsync(ReapCandidate candidate, CancelToken cancel) {
  TimeLimit limit = co_await TimeLimit::Start(clock_, kReapSectionWait, cancel);
  std::optional<AsyncGate::Permit> section = co_await candidate.agent->borrowed_snapshot_gate.EnterAsync(limit.Token());
  if (!section) {
    if (!limit.Expired()) co_return false;
    if (candidate.fenced_on_activity) {
      logger_.Log(kLogReapAborted, candidate.Id(), candidate.reason, "delivery_in_progress");
      co_return false;
    }
    co_return TryClaimUnfencedReapWithoutSection(candidate);
  }
  if (std::optional<std::string> cause = ReapClaimBlocker(candidate)) {
    logger_.Log(kLogReapAborted, candidate.Id(), candidate.reason, *cause);
    co_return false;
  }
  AgentActivityClock* activity = candidate.agent->activity_clock.get();
  const AgentActivityClock::SnapshotView now = activity ? activity->Snapshot() : AgentActivityClock::SnapshotView{};
  if (candidate.fenced_on_activity && now.activity_seq != candidate.activity_generation) {
    logger_.Log(kLogReapAbortedOnActivity, candidate.Id(), candidate.reason, candidate.activity_generation,
                now.activity_seq);
    co_return false;
  }
  if (!TryLatchClaim(candidate)) co_return false;
  logger_.Log(kLogReaping, candidate.Id(), candidate.reason, fmt::format("{:.1f}", now.age_ms / 3'600'000.0),
              fmt::format("{:.1f}", now.idle_ms / 3'600'000.0));
  co_return true;
}

bool AgentOrchestrator::TryClaimUnfencedReapWithoutSection(const ReapCandidate& candidate) {
  if (std::optional<std::string> cause = ReapClaimBlocker(candidate)) {
    logger_.Log(kLogReapAborted, candidate.Id(), candidate.reason, *cause);
    return false;
  }
  if (!TryLatchClaim(candidate)) return false;
  logger_.Log(kLogUnsectionedReapClaim, candidate.Id(), candidate.reason, static_cast<int64_t>(kReapSectionWait.count()));
  return true;
}

}  // namespace drav
