#pragma once

// Ending the process of a resumed agent whose resume failed after it
// started, and naming the process that is left when its end cannot be
// confirmed (the lease on its session then stays with that process). The
// launch pipeline (a resumed agent whose registration the server refused),
// the restart's resume and the resume in place share it. Loop-only.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "core/logging/log.h"
#include "daemon/orchestrator/handoff/source_lease_keeper.h"

namespace drav {

class AgentInstance;

class ResumeTermination {
 public:
  static constexpr std::chrono::seconds kTerminateGrace{10};
  static constexpr std::chrono::seconds kExitWait{2};

  // `ownership` must outlive this object.
  ResumeTermination(const IProcessOwnership& ownership, Logger logger);

  // Terminates the agent's runtime and waits a little for its exit; true
  // when it has exited. A failing step is logged, never thrown.
  boost::asio::awaitable<bool> TerminateConfirmedAsync(const std::shared_ptr<AgentInstance>& agent) const;
  // The agent's process when it still runs and is still the one this daemon
  // started.
  std::optional<ProcessEvidence> SurvivorOf(const AgentInstance& agent) const;
  bool StillOurs(const ProcessEvidence& process) const;
  const IProcessOwnership& Ownership() const { return ownership_; }

 private:
  const IProcessOwnership& ownership_;
  Logger logger_;
};

}  // namespace drav
