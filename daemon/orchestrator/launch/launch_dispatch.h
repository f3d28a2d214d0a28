#pragma once

// The dispatch of the server's launches: from a LaunchAgent command to the
// launch pipeline (or the resume in place), through the command lane, the
// rename fence, the request-level refusals and consent. It is built over
// the orchestrator's parts and the pipeline, after both; what it tracks
// (capacity, pending and cancellable launches) is the orchestrator's
// admission (LaunchAdmission).
//
// Loop-only. Its background work runs in the orchestrator's task scope,
// which the orchestrator's disposal stops; it outlives that disposal.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/base/error.h"
#include "core/contracts/command_ack_records.h"
#include "core/contracts/launch_command_records.h"
#include "core/logging/log.h"
#include "daemon/control/admission_fence.h"
#include "daemon/orchestrator/launch/launch_admission.h"
#include "daemon/orchestrator/launch_tracking.h"
#include "daemon/orchestrator/orchestrator_collaborators.h"
#include "daemon/orchestrator/orchestrator_ports.h"

namespace drav {

class Event;

// What a server launch goes through besides the orchestrator; each outlives
// the dispatch.
struct LaunchDispatchParts {
  ILaunchPipeline& pipeline;
  ILaunchConsent& consent;
  // A launch that resumes a session in its own directory.
  IInPlaceResume& in_place;
  // The signed-in user an owner's claim is checked against.
  ISignedInUser& user;
};

class LaunchDispatch {
 public:
  using AgentPtr = std::shared_ptr<AgentInstance>;

  // `orchestrator`, `hub` and `fence` outlive it.
  LaunchDispatch(OrchestratorLaunchParts orchestrator, IOrchestratorHub& hub, AdmissionFence& fence,
                 LaunchDispatchParts parts, Logger logger);
  LaunchDispatch(const LaunchDispatch&) = delete;
  LaunchDispatch& operator=(const LaunchDispatch&) = delete;

  // What it was built with (the composition test reads it).
  const LaunchDispatchParts& Parts() const { return parts_; }

  boost::asio::awaitable<void> HandleLaunchAgent(LaunchAgentCommand command);

 private:
  // An error: the launch failed with nothing reported for it (the lane or
  // the caller answers it as a fault).
  // `seat`: the launch's place on the lane, none when it runs on none.
  boost::asio::awaitable<Result<CommandOutcome>> HandleLaunchAgentCore(LaunchAgentCommand command,
                                                                       std::shared_ptr<CancellableLaunch> launch,
                                                                       std::optional<LaneSeat> seat);
  // What of the orchestrator a resume in place runs in.
  InPlaceHost InPlace() const {
    return InPlaceHost{orchestrator_.executor, orchestrator_.shutdown, orchestrator_.table, orchestrator_.run_end};
  }
  boost::asio::awaitable<void> RunQueuedLaunch(LaunchAgentCommand command, std::shared_ptr<CancellableLaunch> launch,
                                               LaneSeat seat);
  boost::asio::awaitable<void> DispatchUnsequencedLaunchAsync(LaunchAgentCommand command,
                                                              std::shared_ptr<CancellableLaunch> launch);
  // The command stays in the awaiting caller's frame: a launch in flight
  // holds one copy of it, not one per step.
  boost::asio::awaitable<Result<CommandOutcome>> HandleAdmittedLaunchAsync(const LaunchAgentCommand& command,
                                                                           LaunchHold& hold,
                                                                           std::shared_ptr<CancellableLaunch> launch);
  // A resume in place: its directory's authorisation and the lease on its
  // source session, in a frame of its own (a launch of a new agent never
  // holds their state).
  boost::asio::awaitable<Result<CommandOutcome>> HandleInPlaceLaunchAsync(const LaunchAgentCommand& command,
                                                                          LaunchHold& hold,
                                                                          std::shared_ptr<CancellableLaunch> launch);
  // Consent, then the pipeline (or the resume in place, in `directory`
  // under `keeper`).
  boost::asio::awaitable<Result<CommandOutcome>> DecideAndLaunchAsync(const LaunchAgentCommand& command,
                                                                      std::string directory, LaunchHold& hold,
                                                                      std::shared_ptr<CancellableLaunch> launch,
                                                                      SourceLeaseKeeper* keeper);
  boost::asio::awaitable<void> ObserveDetachedExecution(std::shared_ptr<Event> settled, std::string agent_id,
                                                        std::shared_ptr<CancellableLaunch> launch);
  boost::asio::awaitable<CommandOutcome> RefuseLaunch(const std::string& agent_id, std::string reason);
  void Watch(std::string name, boost::asio::awaitable<void> task);

  OrchestratorLaunchParts orchestrator_;
  IOrchestratorHub& hub_;
  AdmissionFence& fence_;
  LaunchDispatchParts parts_;
  Logger logger_;
};

}  // namespace drav
