#pragma once

// The hosted agents as the roads built over the orchestrator reach them
// (the local control, boot resume and continuation, the output pump, the
// command and resume reports): the loop they run on, the shutdown, the
// agent table and the parts that launch, steer and end agents. The
// orchestrator is the one implementation; a road is given it as this.

#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"

namespace drav {

class AgentHooks;
class AgentRunEnd;
class AgentSteering;
class AgentTable;
class CloudTerminalMirrors;
class DaemonStatusNotifier;
class DisabledAgentSessions;
class IAttachedSessions;
class IResumeLedger;
class ITerminalMirrors;
class LaunchAdmission;

class IHostedAgents {
 public:
  virtual ~IHostedAgents() = default;

  virtual boost::asio::any_io_executor Executor() const = 0;
  virtual const Clock& clock() const = 0;
  virtual DaemonStatusNotifier& Notifier() = 0;
  virtual CancelToken ShutdownToken() const = 0;
  virtual bool IsShuttingDown() const = 0;
  virtual const std::string& Epoch() const = 0;
  // The daemon's instance id (this run's).
  virtual const std::string& InstanceId() const = 0;

  virtual AgentTable& Table() = 0;
  virtual const DisabledAgentSessions& Sessions() const = 0;

  virtual LaunchAdmission& Admission() = 0;
  virtual AgentRunEnd& RunEnd() = 0;
  virtual AgentSteering& Steering() = 0;
  virtual AgentHooks& Hooks() = 0;
  virtual CloudTerminalMirrors& Mirrors() = 0;

  // The collaborators of the orchestrator's composition the roads use.
  virtual IAttachedSessions& AttachedSessions() = 0;
  virtual ITerminalMirrors& TerminalMirrors() = 0;
  virtual IResumeLedger& Ledger() = 0;
};

}  // namespace drav
