/*
 * Turns a ledger entry into a shutdown report for the hub. The failure path only fixes the status
 * and prefixes the reason, then joins the general path, which looks up whether the session ran
 * disabled before it builds and sends the report.
 */
#include "daemon/orchestrator/resume/resume_reports.h"

#include <string_view>
#include <utility>

#include "daemon/orchestrator/agent_sessions.h"
#include "daemon/orchestrator/orchestrator_ports.h"

namespace drav {

namespace asio = boost::asio;

ResumeReports::ResumeReports(std::string instance_id, const DisabledAgentSessions& sessions, IOrchestratorHub& hub)
    : instance_id_(std::move(instance_id)), sessions_(sessions), hub_(hub) {}

// `entry` and `reason` are held by reference and read only once the coroutine runs, so the caller
// keeps both alive until the await ends. A reason of "timeout" goes out as
// "resume_failed:timeout".
asio::awaitable<void> ResumeReports::ReportFailedAsync(const ResumeLedgerEntry& entry, const std::string& reason,
                                                       std::optional<int32_t> exit_code) {
  co_await SendShutdownReportAsync(entry, "Failed", "resume_failed:" + reason, exit_code);
}

asio::awaitable<void> ResumeReports::SendShutdownReportAsync(const ResumeLedgerEntry& entry, std::string status,
                                                             std::string reason, std::optional<int32_t> exit_code) {
  // An entry without a session id is still looked up, with none in its place.
  const bool disabled = sessions_.RanDisabledSession(
      entry.agent_id, entry.session_id ? std::optional<std::string_view>(*entry.session_id) : std::nullopt);
  ShutdownReport report{.agent_id = entry.agent_id,
                        .session_id = entry.session_id,
                        .status = std::move(status),
                        .reason = std::move(reason),
                        .exit_code = exit_code,
                        .daemon_instance_id = instance_id_,
                        .end_session = !disabled};
  // The hub link logs a failed step itself.
  (void)co_await hub_.ShutdownReportAsync(std::move(report));
}

}  // namespace drav
