#pragma once

// Ending review-flow reviewers that outlived their limits: the candidate a
// heartbeat selects and the limits.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/cancellation.h"
#include "core/async/completion.h"
#include "daemon/hub/hub_reports.h"
#include "daemon/orchestrator/acp_transcript_detection.h"

namespace drav {

class AgentInstance;

// Why a reviewer is ended.
namespace reap_reason {
inline constexpr std::string_view kTtlExpired = "reviewer_ttl_expired";
inline constexpr std::string_view kTurnWedged = "turn_wedged";
inline constexpr std::string_view kParkedResumable = "reviewer_parked_resumable";
inline constexpr std::string_view kIdleExpired = "reviewer_idle_expired";
inline constexpr std::string_view kParkRejected = "reviewer_park_rejected";
}  // namespace reap_reason

// A reviewer selected by a heartbeat, with the activity generation seen at
// the selection. A fenced candidate is given up when a delivery holds the
// agent or its activity moved on; only the absolute lifetime cap is not.
struct ReapCandidate {
  std::shared_ptr<AgentInstance> agent;
  std::string reason;
  int64_t activity_generation = 0;
  bool fenced_on_activity = true;
  bool park = false;

  const std::string& Id() const;
};

// The reviewers' limits (the daemon configuration's); 0 or less switches a
// rule off.
struct ReviewerReapLimits {
  std::chrono::milliseconds max_lifetime{std::chrono::hours(6)};
  std::chrono::milliseconds idle_timeout{std::chrono::hours(2)};
  std::chrono::milliseconds resumable_idle_timeout{std::chrono::seconds(600)};
  std::chrono::milliseconds turn_wedge_ceiling{std::chrono::seconds(3600)};
};

// Quiet time before a lifetime reap of an idle reviewer.
inline constexpr std::chrono::seconds kLifetimeReapQuiet{30};

// The reviewers of `agents` (running, not private, review-flow) that this
// heartbeat ends, at most one candidate each, in the order given.
std::vector<ReapCandidate> FindReviewersToReap(const std::vector<std::shared_ptr<AgentInstance>>& agents,
                                               const ReviewerReapLimits& limits);

}  // namespace drav
