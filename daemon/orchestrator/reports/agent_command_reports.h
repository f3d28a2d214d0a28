#pragma once

// The orchestrator's side of an agent's slash commands: the last list
// announced is kept on the agent record (the status, the local
// AgentCommands request and re-registration read it there) and reported to
// the server unless the agent is private or refused. An agent that already
// left the table is still reported: the server may show it.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/base/shared.h"
#include "core/logging/log.h"
#include "daemon/orchestrator/reports/model_reports.h"

namespace drav {

class AgentTable;
class DaemonStatusNotifier;

class AgentCommandReports final : public IAgentCommandReports {
 public:
  // `table` holds the agents whose lists are kept, `notifier` is pulsed
  // when one changes; both outlive this object.
  AgentCommandReports(boost::asio::any_io_executor executor, AgentTable& table, DaemonStatusNotifier& notifier,
                      Shared<IModelReportSink> sink, Logger logger);

  void ReportCommands(const std::string& agent_id, std::vector<HostedAgentCommand> commands) override;

 private:
  boost::asio::any_io_executor executor_;
  AgentTable& table_;
  DaemonStatusNotifier& notifier_;
  Shared<IModelReportSink> sink_;
  Logger logger_;
};

}  // namespace drav
