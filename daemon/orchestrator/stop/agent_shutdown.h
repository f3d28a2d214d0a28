#pragma once

// The agents' end at the daemon's shutdown. The active agents are treated
// in parallel: when the shutdown lets agents resume, a resumable reviewer is
// parked and an interactive agent is kept for resume (shutdown_resume.h);
// every agent is then terminated. The recorder stops while the agents' ends
// are reported, and every agent left in the table is cleaned up.
//
// Loop-only. It relies on the table, the run end and the resume ledger
// outliving it.

#include <atomic>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "core/logging/log.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/agent_table.h"
#include "daemon/orchestrator/orchestrator_collaborators.h"

namespace drav {

class AgentRunEnd;

class AgentShutdown {
 public:
  // `end_agents` is the last shutdown request's choice to end the agents
  // rather than keep them for resume; none: they are kept.
  AgentShutdown(boost::asio::any_io_executor executor, const Clock& clock, AgentTable& table, AgentRunEnd& run_end,
                IResumeLedger& resume_ledger, std::shared_ptr<std::atomic<bool>> end_agents, Logger logger);

  // Rethrows the failure of stopping the agents or of reporting their ends,
  // after the recorder stopped.
  boost::asio::awaitable<void> EndAgentsAsync();

 private:
  bool EndsAgents() const;
  boost::asio::awaitable<void> StopAgentsAsync(std::vector<std::shared_ptr<AgentInstance>> agents);

  const boost::asio::any_io_executor executor_;
  const Clock& clock_;
  AgentTable& table_;
  AgentRunEnd& run_end_;
  IResumeLedger& resume_ledger_;
  const std::shared_ptr<std::atomic<bool>> end_agents_;
  Logger logger_;
};

}  // namespace drav
