#pragma once

// Ending review-flow reviewers that outlived their limits: the candidate a
// heartbeat selects, and what the orchestrator needs of the rest of the
// daemon to park one (the server's answer) or to treat agents at shutdown.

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
#include "daemon/acp/transcript/acp_transcript_detection.h"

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

// The ports of stopping, reaping and transcript discovery. Each may be left
// empty; its comment gives what that means.
struct StoppingPorts {
  // Tells the server a reviewer is parked. Empty: no definite answer (the
  // reviewer is left running and unclaimed).
  std::function<boost::asio::awaitable<ParkAnswer>(std::string agent_id, std::string session_id, std::string reason,
                                                   CancelToken cancel)>
      report_participant_parked;
  // The shutdown mode, read once per shutdown: true ends every agent, false
  // lets them resume (resumable reviewers are parked first). Empty: resume.
  std::function<bool()> shutdown_ends_agents;

  // Transcript discovery. Each is optional.
  // Warns while the agent stays unlinked; ends when `cancel` fires.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<AgentInstance>, CancelToken cancel)> warn_if_unlinked;
  // Starts following the transcript the agent was linked to.
  std::function<void(AgentInstance&)> follow_transcript;
  // The resume ledger, continuation and hand-off takeovers learn the session.
  std::function<void(AgentInstance&)> update_ledger_session;
  std::function<void(AgentInstance&)> start_continuation_takeover;
  std::function<void(AgentInstance&)> start_handoff_takeover;
  // Queues an AgentRunHeartbeat carrying the session id.
  std::function<void(const std::string& agent_id, const std::string& session_id)> enqueue_heartbeat;
};

}  // namespace drav
