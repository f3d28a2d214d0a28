#pragma once

// One answer from Claude Code without a terminal: the program runs once in
// print mode with JSON output, in a fresh private run directory under the
// daemon's headless run root (never the shared temporary directory, whose
// CLAUDE.md and .claude settings anyone may plant), without
// built-in tools, under a time limit; whatever it leaves on its standard
// output becomes a result (text, token usage, cost) or a classified failure.
// The prompt is given on standard input and must be taken whole; whatever
// the run leaves behind (descendants, orphans adopted by the daemon) ends
// with it.
// When the envelope carries no usable answer, the last assistant text of the
// run's own session transcript can stand in.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/fs/headless_run_root.h"
#include "core/harness/harness_registry.h"
#include "core/harness/headless_cli_run.h"
#include "core/process/process_runner.h"

namespace drav {

struct Profile;

// The identity of one run.
struct ClaudeHelperRun {
  // "64726176-6472-4176-xxxx-xxxxxxxxxxxx" from 8 secure random bytes, the
  // first with its top bits 10: a version-4 shaped UUID.
  static std::string NewSessionId();
};

struct ClaudeCliRequest {
  std::string prompt;
  std::chrono::milliseconds timeout{0};
  // Consulted for the provider key; may be null.
  const Profile* profile = nullptr;
  std::string model;
  int32_t max_turns = 1;
  std::optional<std::string> json_schema;
  std::optional<std::string> mcp_config_json;
  std::optional<std::vector<std::string>> allowed_tools;
  std::optional<double> max_budget_usd;
  std::optional<std::string> system_prompt;

  bool operator==(const ClaudeCliRequest&) const = default;
};

class ClaudeCliRunner {
 public:
  // `runner`, `registry`, `runs` and `clock` outlive the runner; each run
  // gets a private directory of `runs`; `clock` drives the time limits.
  ClaudeCliRunner(IProcessRunner& runner, const HarnessRegistry& registry, const HeadlessRunRoot& runs,
                  const Clock& clock);

  // Every failure of the child is an outcome, and so is a run directory
  // that cannot be made (the run then never starts). Errors: "argument" (subject
  // "allowedTools") for an MCP configuration without allowed tools, before
  // anything starts; "cancelled" for the caller's cancellation, after the
  // child's tree was killed. `claude_path`: none finds the program through
  // the registry; an empty path is a program not found.
  boost::asio::awaitable<Result<ClaudeCliOutcome>> RunDetailedAsync(ClaudeCliRequest request,
                                                                    std::optional<std::string> claude_path,
                                                                    HeadlessLog log, CancelToken cancel) const;
  // The result alone; none for every failure.
  boost::asio::awaitable<Result<std::optional<ClaudeCliResult>>> RunAsync(ClaudeCliRequest request, HeadlessLog log,
                                                                          CancelToken cancel) const;

  // The child's arguments. The prompt is never among them (every local
  // user can read a process's arguments): it goes to standard input.
  static std::vector<std::string> BuildArgs(const ClaudeCliRequest& request, std::string_view session_id);
  // "0.##": 1.234 gives "1.23", 2 gives "2".
  static std::string FormatBudget(double usd);

  static std::optional<ClaudeCliUsage> ReportedUsage(std::string_view stdout_text);
  // The envelope's answer, else a trimmed plain text that does not start
  // with "[" or "{".
  static std::optional<ClaudeCliResult> ParseResponse(std::string_view stdout_text);
  static std::optional<ClaudeCliResult> ParseJsonResponseOnly(std::string_view stdout_text);
  static ClaudeCliOutcome ClassifyFailure(std::string_view stdout_text, bool exited_non_zero);
  // The last non-blank text block of an assistant line; none when there is
  // none or the file cannot be read.
  static std::optional<std::string> ExtractLastAssistantText(const std::string& path);
  // The answer recovered from the session transcript the envelope names.
  std::optional<ClaudeCliResult> TryReadTranscriptFallback(std::string_view stdout_text, const HeadlessLog& log) const;

 private:
  boost::asio::awaitable<Result<ClaudeCliOutcome>> RunCoreAsync(const ClaudeCliRequest& request,
                                                                std::optional<std::string> claude_path,
                                                                std::string session_id, std::string working_directory,
                                                                const HeadlessLog& log, CancelToken cancel) const;

  IProcessRunner& runner_;
  const HarnessRegistry& registry_;
  const HeadlessRunRoot& runs_;
  const Clock& clock_;
};

}  // namespace drav
