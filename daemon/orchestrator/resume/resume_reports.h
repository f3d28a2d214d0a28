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

class IHostedAgents;
class IOrchestratorHub;

class ResumeReports {
 public:
  // Both outlive the reports.
  ResumeReports(IHostedAgents& orchestrator, IOrchestratorHub& hub);

  // "Failed" with "resume_failed:" + reason.
  boost::asio::awaitable<void> ReportFailedAsync(const ResumeLedgerEntry& entry, const std::string& reason,
                                                 std::optional<int32_t> exit_code);
  boost::asio::awaitable<void> SendShutdownReportAsync(const ResumeLedgerEntry& entry, std::string status,
                                                       std::string reason, std::optional<int32_t> exit_code);

 private:
  IHostedAgents& orchestrator_;
  IOrchestratorHub& hub_;
};

}  // namespace drav
