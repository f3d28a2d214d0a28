#pragma once

// The failed-launch records of a daemon that keeps them: the screen text
// passes the secret redactor before it becomes a reason, and the capture of
// the agent's output is stored under "<state>/agents/failed".

#include <string>
#include <string_view>

#include "core/async/clock.h"
#include "core/logging/log.h"
#include "daemon/orchestrator/orchestrator_collaborators.h"
#include "daemon/orchestrator/recording_claim.h"

namespace drav {

class StoredFailedLaunches final : public IFailedLaunchRecords {
 public:
  // `clock` must outlive this.
  StoredFailedLaunches(const Clock& clock, std::string directory, Logger logger)
      : log_(clock, std::move(directory)), logger_(std::move(logger)) {}

  // The text with its secrets replaced; empty when the redactor lost it.
  std::string RedactScreenText(std::string_view text) override;
  void Store(AgentInstance& agent, const std::string& reason) override;
  const FailedLaunchLog& Log() const { return log_; }

 private:
  FailedLaunchLog log_;
  Logger logger_;
};

}  // namespace drav
