#include "daemon/orchestrator/resume/resume_reports.h"

#include <string_view>
#include <utility>

#include "daemon/orchestrator/agent_sessions.h"
#include "daemon/orchestrator/hosted_agents.h"
#include "daemon/orchestrator/orchestrator_ports.h"

namespace drav {

namespace asio = boost::asio;

ResumeReports::ResumeReports(IHostedAgents& orchestrator, IOrchestratorHub& hub)
    : orchestrator_(orchestrator), hub_(hub) {}

asio::awaitable<void> ResumeReports::ReportFailedAsync(const ResumeLedgerEntry& entry, const std::string& reason,
                                                       std::optional<int32_t> exit_code) {
  co_await SendShutdownReportAsync(entry, "Failed", "resume_failed:" + reason, exit_code);
}

asio::awaitable<void> ResumeReports::SendShutdownReportAsync(const ResumeLedgerEntry& entry, std::string status,
                                                             std::string reason, std::optional<int32_t> exit_code) {
  const bool disabled = orchestrator_.Sessions().RanDisabledSession(
      entry.agent_id, entry.session_id ? std::optional<std::string_view>(*entry.session_id) : std::nullopt);
  ShutdownReport report{.agent_id = entry.agent_id,
                        .session_id = entry.session_id,
                        .status = std::move(status),
                        .reason = std::move(reason),
                        .exit_code = exit_code,
                        .daemon_instance_id = orchestrator_.InstanceId(),
                        .end_session = !disabled};
  // The hub link logs a failed step itself.
  (void)co_await hub_.ShutdownReportAsync(std::move(report));
}

}  // namespace drav
