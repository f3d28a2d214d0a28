#pragma once

// What launch-pipeline tests give for the model reports: the agent ids and
// commands it was asked to report, in order.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/contracts/launch_command_records.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/reports/model_reports.h"

namespace drav::testing_support {

class RecordingLaunchModelReports final : public ILaunchModelReports {
 public:
  void ReportLaunchModel(const std::shared_ptr<AgentInstance>& agent, const LaunchAgentCommand& command,
                         const IHostedAgentRuntimeFactory&) override {
    asked.emplace_back(agent->id, command);
  }
  std::vector<std::pair<std::string, LaunchAgentCommand>> asked;
};

}  // namespace drav::testing_support
