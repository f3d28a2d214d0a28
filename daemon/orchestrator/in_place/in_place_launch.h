#pragma once

// A server launch that resumes, in place, a vendor session that ran outside
// the daemon: checked against the same rules as the resume probe when it is
// admitted, held under the server's lease on the source session, checked
// again just before it starts, launched through the launch pipeline as a
// resume of a new ledger entry, and kept only when the resumed agent stays
// up. A resumed process that cannot be confirmed stopped is the person's
// session still: it stays, and keeps the lease.
//
// Loop-only.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/contracts/launch_command_records.h"
#include "core/logging/log.h"
#include "core/resume/resume_ledger_entry.h"
#include "daemon/orchestrator/handoff/source_lease_keeper.h"
#include "daemon/orchestrator/launch/resume_termination.h"
#include "daemon/orchestrator/orchestrator_collaborators.h"
#include "daemon/orchestrator/orchestrator_ports.h"
#include "daemon/orchestrator/resume/in_place_resume_probe.h"

namespace drav {

class BootResume;
class BorrowAuthorizer;
class HandoffTakeovers;

// What the in-place launch uses; each outlives it.
struct InPlaceLaunchParts {
  const InPlaceResumeProbe& probe;
  const BorrowAuthorizer& borrow;
  IOrchestratorHub& hub;
  HandoffTakeovers& leases;
  // The end of a resumed process, and whether one that outlives a failed
  // resume is still ours.
  const ResumeTermination& termination;
  // Starts the resumed agent.
  ILaunchPipeline& pipeline;
  // The agents' resume entries: a failed resume's entry goes.
  IResumeLedger& resume_ledger;
};

class InPlaceLaunch final : public IInPlaceResume {
 public:
  static constexpr LogMessage kLogInPlaceResumeFailed{
      13134, LogLevel::kWarning, "LogInPlaceResumeFailed",
      "In-place resume: agent {AgentId} could not resume session {Session}: {Reason}"};
  static constexpr LogMessage kLogInPlaceRetireFailed{13135, LogLevel::kWarning, "LogInPlaceRetireFailed",
                                                      "In-place resume: agent {AgentId} could not be retired"};

  // A resumed agent is kept once it stays up through `readiness`.
  InPlaceLaunch(InPlaceLaunchParts parts, const Clock& clock, SourceLeaseSettings lease,
                std::chrono::nanoseconds readiness, Logger logger);

  std::optional<std::string> LaunchRefusal(const LaunchAgentCommand& command) override;
  std::optional<std::string> AuthorizeDirectory(const LaunchAgentCommand& command) override;
  std::unique_ptr<SourceLeaseKeeper> KeepSourceLease(const LaunchAgentCommand& command,
                                                     const InPlaceHost& host) override;
  boost::asio::awaitable<Result<CommandOutcome>> LaunchAsync(InPlaceHost host, LaunchAgentCommand command,
                                                             std::string directory, SourceLeaseKeeper& keeper,
                                                             LaunchConsentDecision consent, LaunchHold& hold,
                                                             CancelToken cancel, AgentCallback on_agent) override;

  // The ledger entry of the agent that resumes `resume`'s session in
  // `directory`, as it is before the launch.
  static ResumeLedgerEntry InPlaceEntry(const LaunchAgentCommand& command, const ResumeInPlaceLaunch& resume,
                                        const std::string& directory, const std::optional<std::string>& vendor_session,
                                        const LaunchConsentDecision& consent,
                                        std::chrono::system_clock::time_point now);

 private:
  boost::asio::awaitable<CommandOutcome> RefuseAsync(const std::string& agent_id, std::string reason);
  // The refusal of a launch whose directory, session store or lease changed
  // since admission; nothing when it may still start.
  boost::asio::awaitable<std::optional<CommandOutcome>> RecheckAsync(const ResumeInPlaceLaunch& in_place,
                                                                     const std::string& agent_id,
                                                                     const std::string& vendor,
                                                                     const std::string& directory,
                                                                     SourceLeaseKeeper& keeper);
  // The resume `command` launches, with `command` rewritten as a plain
  // resume of the vendor's session in `directory`.
  ResumeLaunch ResumeOf(LaunchAgentCommand& command, const ResumeInPlaceLaunch& in_place, const std::string& directory,
                        const LaunchConsentDecision& consent, const CancelToken& cancel);
  // After the server refused the agent's registration: a process that
  // outlived it keeps the lease, otherwise the launch is reported failed.
  boost::asio::awaitable<void> SettleRefusedRegistrationAsync(const ResumeLaunch& resume, const std::string& agent_id,
                                                              SourceLeaseKeeper& keeper);
  // Retires an agent that did not stay up and reports why, or keeps it when
  // its process cannot be confirmed stopped.
  boost::asio::awaitable<Result<CommandOutcome>> UndoFailedResumeAsync(const InPlaceHost& host,
                                                                       const std::shared_ptr<AgentInstance>& agent,
                                                                       const std::string& agent_id,
                                                                       const std::string& session, std::string why,
                                                                       Result<CommandOutcome> outcome);
  // True when the agent's process was confirmed stopped and is gone.
  boost::asio::awaitable<bool> RetireAsync(const InPlaceHost& host, const std::shared_ptr<AgentInstance>& agent);

  InPlaceLaunchParts parts_;
  const Clock& clock_;
  SourceLeaseSettings lease_;
  std::chrono::nanoseconds readiness_;
  Logger logger_;
};

}  // namespace drav
