#include "core/harness/headless_cli_run.h"

#include <cmath>

namespace drav {

std::string_view ClaudeCliFailureName(ClaudeCliFailure failure) {
  switch (failure) {
    case ClaudeCliFailure::kTimeout: return "Timeout";
    case ClaudeCliFailure::kProcessFailure: return "ProcessFailure";
    case ClaudeCliFailure::kOutputUnparseable: return "OutputUnparseable";
    case ClaudeCliFailure::kSpendBudget: return "SpendBudget";
    case ClaudeCliFailure::kNotSignedIn: return "NotSignedIn";
  }
  return "ProcessFailure";
}

std::string WholeSeconds(std::chrono::milliseconds limit) {
  return std::to_string(std::llround(static_cast<double>(limit.count()) / 1000.0));
}

}  // namespace drav
