#pragma once

// What every one-shot headless vendor run answers (Claude Code and Codex
// here): a result with its token usage, or a classified failure.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/fs/headless_run_root.h"

namespace drav {

struct ClaudeCliUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_write_tokens = 0;
  std::optional<double> cost_usd;

  bool operator==(const ClaudeCliUsage&) const = default;
};

struct ClaudeCliResult {
  // The answer text, or the raw JSON text of a structured answer.
  std::string result;
  std::optional<std::string> model;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_write_tokens = 0;
  std::optional<double> cost_usd;
  int32_t num_turns = 0;

  bool operator==(const ClaudeCliResult&) const = default;
};

enum class ClaudeCliFailure {
  kTimeout = 0,
  kProcessFailure = 1,
  kOutputUnparseable = 2,
  kSpendBudget = 3,
  kNotSignedIn = 4,
};

std::string_view ClaudeCliFailureName(ClaudeCliFailure failure);

struct ClaudeCliOutcome {
  std::optional<ClaudeCliResult> result;     // set on success
  std::optional<ClaudeCliFailure> failure;   // set on failure
  std::optional<ClaudeCliUsage> usage;       // what the program reported, either way
  std::optional<std::string> subtype;        // the envelope's subtype of a classified failure
  std::optional<std::string> detail;         // the error text, or an error message
  // What ended a failed run, as one line: "could not start: <reason>",
  // "exited 1: <first line of its standard error>", "timed out after 300s".
  // The line may quote the program's own output.
  std::optional<std::string> cause;
  // False for a run refused before its program was started (a value the
  // server chose that may not be passed): the request was never run.
  bool started = true;

  bool operator==(const ClaudeCliOutcome&) const = default;

  static ClaudeCliOutcome Failed(ClaudeCliFailure failure, std::optional<ClaudeCliUsage> usage = std::nullopt,
                                 std::optional<std::string> detail = std::nullopt) {
    return ClaudeCliOutcome{std::nullopt, failure, std::move(usage), std::nullopt, std::move(detail), std::nullopt};
  }
  // A run refused before its program started, `reason` its detail and cause.
  static ClaudeCliOutcome NotStarted(const std::string& reason) {
    ClaudeCliOutcome refused = Failed(ClaudeCliFailure::kProcessFailure, std::nullopt, reason);
    refused.cause = "could not start: " + reason;
    refused.started = false;
    return refused;
  }
};

// Receives each diagnostic line of a run.
using HeadlessLog = std::function<void(std::string_view)>;

// The limit in whole seconds, rounded to the nearest, for log lines.
std::string WholeSeconds(std::chrono::milliseconds limit);

// Why a value the server chose (a model) may not follow `option` as the
// program's next argument, or none: one that starts with "-" would be read
// as an option of its own.
std::optional<std::string> OptionValueRefusal(std::string_view option, std::string_view value);

}  // namespace drav
