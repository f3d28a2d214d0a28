#pragma once

// Ending review-flow reviewers: which ones the heartbeat ends or parks, the
// claim that makes a reap or a park safe against an input delivery racing
// it, the reap (a normal stop), and the park (the server keeps the
// reviewer's slot resumable, then it is stopped).
//
// Loop-only, over the orchestrator's agent table.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/logging/log.h"
#include "daemon/orchestrator/agent_table.h"
#include "daemon/orchestrator/orchestrator_ports.h"
#include "daemon/orchestrator/reaping/orchestrator_reaping.h"

namespace drav {

// The stop a claimed reviewer gets: the orchestrator's normal stop.
class IReviewerStop {
 public:
  virtual ~IReviewerStop() = default;
  virtual boost::asio::awaitable<void> StopAgentAsync(std::string agent_id) = 0;
};

class ReviewerReaping {
 public:
  using AgentPtr = std::shared_ptr<AgentInstance>;

  static constexpr std::chrono::seconds kReapClaimSectionWait{20};

  // `table`, `hub` and `stop` must outlive it; `shutdown` is the daemon's
  // stop.
  ReviewerReaping(const Clock& clock, AgentTable& table, IOrchestratorHub& hub, IReviewerStop& stop,
                  ReviewerReapLimits limits, CancelToken shutdown, Logger logger);
  ReviewerReaping(const ReviewerReaping&) = delete;
  ReviewerReaping& operator=(const ReviewerReaping&) = delete;

  std::vector<ReapCandidate> FindReviewersToReap() const;
  // A review-flow reviewer whose runtime's thread outlives its child.
  static bool IsResumableReviewer(const AgentInstance& agent);
  // True when this caller now owns the end of the reviewer.
  boost::asio::awaitable<bool> TryClaimReapAsync(ReapCandidate candidate, CancelToken cancel);
  boost::asio::awaitable<void> StopClaimedReapAsync(ReapCandidate candidate);
  // Never fail: a failure is logged and the reviewer left as it is.
  boost::asio::awaitable<void> ReapReviewerAsync(ReapCandidate candidate);
  boost::asio::awaitable<void> ParkReviewerAsync(ReapCandidate candidate, CancelToken cancel);

 private:
  bool TryLatchReapClaim(const ReapCandidate& candidate);

  const Clock& clock_;
  AgentTable& table_;
  IOrchestratorHub& hub_;
  IReviewerStop& stop_;
  const ReviewerReapLimits limits_;
  CancelToken shutdown_;
  Logger logger_;
};

}  // namespace drav
