#pragma once

// An interactive agent at a shutdown that keeps agents: its entry is marked
// for resume, its attached clients' streams end (they re-attach to the
// resumed agent), its terminal output is saved as the ring, and it gets a
// short graceful window before it is terminated. An agent whose mark cannot
// be written is only terminated.

#include <boost/asio/awaitable.hpp>
#include <memory>

namespace drav {

class AgentInstance;
class AgentRunEnd;
class IResumeLedger;

// Never fails; the agent is terminated in every case.
boost::asio::awaitable<void> PrepareForShutdownResumeAsync(IResumeLedger& ledger, AgentRunEnd& run_end,
                                                           std::shared_ptr<AgentInstance> agent);

}  // namespace drav
