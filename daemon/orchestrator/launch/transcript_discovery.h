#pragma once

// Linking an agent to its session by finding the transcript its vendor CLI
// writes: a poll at once and then every 2 s until the transcript turns up,
// the agent's output ends, it exits or the daemon stops. After the first,
// every agent polls on the same 2 s beat of the steady clock, so that many
// unlinked agents cost one wake-up per beat. Nothing else gives such an
// agent a session id. Finding it sets the session id and the transcript path,
// starts what follows the session, and sends a run heartbeat and a status
// with the session id.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/shared.h"
#include "core/logging/log.h"
#include "daemon/control/daemon_status_notifier.h"
#include "daemon/orchestrator/acp_transcript_detection.h"
#include "daemon/orchestrator/orchestrator_collaborators.h"

namespace drav {

class AgentInstance;
class AgentRunEnd;
class IOrchestratorHub;

// What follows a linked session, each required: the warning while the
// agent stays unlinked, the session's followers and the resume ledger that
// learns the session.
struct TranscriptDiscoveryParts {
  Shared<IUnlinkedWarning> unlinked_warning;
  Shared<ISessionFollowers> session_followers;
  Shared<IResumeLedger> resume_ledger;
};

class TranscriptDiscovery {
 public:
  static constexpr std::chrono::seconds kDiscoveryPollInterval{2};

  // The found session's status goes out through `run_end`'s status send.
  TranscriptDiscovery(boost::asio::any_io_executor executor, const Clock& clock, DaemonStatusNotifier& notifier,
                      IOrchestratorHub& hub, AgentRunEnd& run_end, TranscriptDiscoveryParts parts,
                      CancelToken shutdown, Logger logger);
  TranscriptDiscovery(const TranscriptDiscovery&) = delete;
  TranscriptDiscovery& operator=(const TranscriptDiscovery&) = delete;

  // Polls `locator` until the agent's transcript is found, its output ends,
  // it exits or the daemon stops; never fails.
  boost::asio::awaitable<void> RunDiscoveryAsync(std::shared_ptr<AgentInstance> agent, TranscriptLocator locator);
  // Cancelled when the daemon stops.
  const CancelToken& ShutdownToken() const { return shutdown_; }

 private:
  boost::asio::awaitable<void> OnTranscriptFound(std::shared_ptr<AgentInstance> agent, FoundTranscript found,
                                                 CancelToken cancel);

  boost::asio::any_io_executor executor_;
  const Clock& clock_;
  DaemonStatusNotifier& notifier_;
  IOrchestratorHub& hub_;
  AgentRunEnd& run_end_;
  TranscriptDiscoveryParts parts_;
  CancelToken shutdown_;
  Logger logger_;
};

}  // namespace drav
