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
