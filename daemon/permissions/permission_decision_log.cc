#include "daemon/permissions/permission_decision_log.h"

#include <filesystem>

namespace drav {

PermissionDecisionLog::PermissionDecisionLog(const std::string& state_directory, Logger logger)
    : log_((std::filesystem::path(state_directory) / kFileName).string(), std::move(logger)) {}

void PermissionDecisionLog::Record(const PermissionDecisionRecord& record) {
  // A record of plain text members always serialises.
  if (Result<std::string> line = json::Write(record, json::ControlSocketOptions())) log_.Append(*line, record.agent_id);
}

}  // namespace drav
