#pragma once

// permission-decisions.jsonl in the daemon's state directory: one line per
// permission prompt decision, whoever made it, rotated once past 1 MiB. A
// line that cannot be written is logged and lost; the caller never fails.

#include <string>

#include "core/control/decision_records.h"
#include "core/logging/log.h"
#include "core/logging/owner_only_jsonl_log.h"
#include "daemon/runtimes/permission_prompts.h"

namespace drav {

class PermissionDecisionLog final : public IPermissionDecisionLog {
 public:
  static constexpr const char* kFileName = "permission-decisions.jsonl";

  PermissionDecisionLog(const std::string& state_directory, Logger logger);

  // Any thread.
  void Record(const PermissionDecisionRecord& record) override;

  const std::string& Path() const { return log_.Path(); }

 private:
  OwnerOnlyJsonlLog log_;
};

}  // namespace drav
