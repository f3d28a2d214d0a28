/*
 * Holds the small text helpers that headless runs share: failure names, the refusal of option-like
 * values, and durations for log lines.
 */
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

std::optional<std::string> OptionValueRefusal(std::string_view option, std::string_view value) {
  // The empty test comes first because front() needs at least one character; an empty value is
  // accepted.
  if (value.empty() || value.front() != '-') return std::nullopt;
  return "The value '" + std::string(value) + "' of " + std::string(option) +
         " starts with '-' and would be read as an option; the run was refused.";
}

std::string WholeSeconds(std::chrono::milliseconds limit) {
  // Halves round away from zero: 1500 ms gives "2" and 1499 ms gives "1".
  return std::to_string(std::llround(static_cast<double>(limit.count()) / 1000.0));
}

}  // namespace drav
