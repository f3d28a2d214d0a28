#pragma once

// The model reports a launch owes the server, over the daemon's hub
// connection: a pinned reviewer model's resolution once the agent is
// registered, else the model a Codex agent really runs (its launch model, or
// for the vendor's default the model of Codex's config.toml).

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/base/shared.h"
#include "core/logging/log.h"
#include "daemon/orchestrator/reports/model_reports.h"

namespace drav {

class AgentRegistration;

class ServerLaunchModelReports final : public ILaunchModelReports {
 public:
  // `registration` outlives this object; `codex_home` is Codex's
  // configuration home (CODEX_HOME, else ~/.codex).
  ServerLaunchModelReports(boost::asio::any_io_executor executor, AgentRegistration& registration,
                           Shared<IModelReportSink> sink, std::string codex_home, Logger logger);

  void ReportLaunchModel(const std::shared_ptr<AgentInstance>& agent, const LaunchAgentCommand& command,
                         const IHostedAgentRuntimeFactory& factory) override;

 private:
  boost::asio::any_io_executor executor_;
  AgentRegistration& registration_;
  Shared<IModelReportSink> sink_;
  const std::string codex_home_;
  Logger logger_;
};

}  // namespace drav
