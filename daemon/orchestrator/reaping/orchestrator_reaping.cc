// Which review-flow reviewers are past their limits.

#include <algorithm>

#include "daemon/orchestrator/agent_activity_clock.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/reaping/reviewer_reaping.h"

namespace drav {

const std::string& ReapCandidate::Id() const { return agent->id; }

// The lifetime rules come first. After them a reviewer between turns is tested for parking and
// then for plain idling, and one in the middle of a turn for the wedge ceiling. The activity
// sequence read here travels with the candidate, so the claim can later tell whether anything
// happened in between.
std::vector<ReapCandidate> FindReviewersToReap(const std::vector<std::shared_ptr<AgentInstance>>& agents,
                                               const ReviewerReapLimits& limits) {
  const int64_t lifetime = limits.max_lifetime.count();
  const int64_t idle_limit = limits.idle_timeout.count();
  const int64_t park_limit = limits.resumable_idle_timeout.count();
  const int64_t wedge = limits.turn_wedge_ceiling.count();
  const int64_t quiet = std::chrono::milliseconds(kLifetimeReapQuiet).count();
  std::vector<ReapCandidate> candidates;
  for (const auto& agent : agents) {
    // Without an activity clock there is no age or idle time to measure, so such an agent is never
    // selected.
    if (agent->kind != LaunchKind::kReviewFlow || agent->status != agent_status::kRunning || agent->is_private ||
        !agent->activity_clock) {
      continue;
    }
    const AgentActivityClock::SnapshotView view = agent->activity_clock->Snapshot();
    auto pick = [&](std::string_view reason, bool fenced, bool park) {
      candidates.push_back(ReapCandidate{.agent = agent,
                                         .reason = std::string(reason),
                                         .activity_generation = view.activity_seq,
                                         .fenced_on_activity = fenced,
                                         .park = park});
    };
    // With the default 6 h lifetime and 1 h ceiling, an age of 6.5 h is 0.5 h over and can only be
    // picked by the fenced rules, while 7.1 h is 1.1 h over and is picked even in mid-turn. A
    // ceiling of zero or less gives no grace at all.
    if (lifetime > 0 && view.age_ms > lifetime) {
      // The absolute cap waits for nothing, not even a turn in flight.
      if (view.age_ms - lifetime > std::max<int64_t>(wedge, 0)) {
        pick(reap_reason::kTtlExpired, false, false);
        continue;
      }
      // If this fails, the rules below still apply to the overdue reviewer.
      if (!view.turn_in_flight && view.idle_ms > quiet) {
        pick(reap_reason::kTtlExpired, true, false);
        continue;
      }
    }
    if (!view.turn_in_flight) {
      // With the defaults a resumable reviewer is parked after 600 s, well before the 2 h idle
      // limit. While a park attempt is running this condition fails, and the idle rule below may
      // still pick the reviewer.
      if (ReviewerReaping::IsResumableReviewer(*agent) && !agent->park_attempt_in_flight && park_limit > 0 &&
          view.idle_ms > park_limit) {
        pick(reap_reason::kParkedResumable, true, true);
      } else if (idle_limit > 0 && view.idle_ms > idle_limit) {
        pick(reap_reason::kIdleExpired, true, false);
      }
    } else if (wedge > 0 && view.idle_ms > wedge) {
      // Idle time is measured inside the turn here, so a long turn that keeps showing activity is
      // not taken for a wedged one.
      pick(reap_reason::kTurnWedged, true, false);
    }
  }
  return candidates;
}

}  // namespace drav
