#include "daemon/orchestrator/reports/agent_command_reports.h"

#include <utility>

#include "core/async/spawn.h"
#include "daemon/control/daemon_status_notifier.h"
#include "daemon/orchestrator/agent_table.h"

namespace drav {

AgentCommandReports::AgentCommandReports(boost::asio::any_io_executor executor, AgentTable& table,
                                         DaemonStatusNotifier& notifier, Shared<IModelReportSink> sink, Logger logger)
    : executor_(std::move(executor)),
      table_(table),
      notifier_(notifier),
      sink_(std::move(sink)),
      logger_(std::move(logger)) {}

void AgentCommandReports::ReportCommands(const std::string& agent_id, std::vector<HostedAgentCommand> commands) {
  // Stored now, on the loop, so a status or AgentCommands request right
  // after sees them; only the send runs in the background.
  std::optional<bool> server_silent;
  if (std::shared_ptr<AgentInstance> agent = table_.Find(agent_id)) {
    agent->commands = commands;
    notifier_.Pulse();
    server_silent = agent->IsServerSilent();
  }
  Spawn(executor_, "slash commands report " + agent_id,
        drav::ReportCommands(sink_, agent_id, std::move(commands), server_silent, logger_));
}

}  // namespace drav
