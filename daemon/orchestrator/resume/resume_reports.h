#pragma once

// What the server is told about a ledger entry's agent that a resume ends:
// one shutdown report per call, through the hub link, which logs a failed
// step itself. A session the agent ran disabled is not ended on the server.
// Loop-only.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/resume/resume_ledger.h"

namespace drav {

class DisabledAgentSessions;
class IOrchestratorHub;

class ResumeReports {
 public:
  // `instance_id`: the daemon's (this run's), reported with each end;
  // `sessions`: the sessions the person ran disabled. The references
  // outlive the reports.
  ResumeReports(std::string instance_id, const DisabledAgentSessions& sessions, IOrchestratorHub& hub);

  // "Failed" with "resume_failed:" + reason.
  boost::asio::awaitable<void> ReportFailedAsync(const ResumeLedgerEntry& entry, const std::string& reason,
                                                 std::optional<int32_t> exit_code);
  boost::asio::awaitable<void> SendShutdownReportAsync(const ResumeLedgerEntry& entry, std::string status,
                                                       std::string reason, std::optional<int32_t> exit_code);

 private:
  std::string instance_id_;
  const DisabledAgentSessions& sessions_;
  IOrchestratorHub& hub_;
};

}  // namespace drav
