#pragma once

// One prompt through "codex exec" without a terminal, locked down: a fresh
// private directory deleted afterwards, the read-only sandbox, approvals
// off, the user's configuration and rules ignored, web search and network
// off, nothing persisted. The prompt goes to standard input; the answer is
// the file Codex writes its last message to, else the last agent message of
// its JSON event stream.

#include <chrono>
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

struct CodexCliRequest {
  std::string prompt;
  std::chrono::milliseconds timeout{0};
  // Consulted for the provider key; may be null.
  const Profile* profile = nullptr;
  std::optional<std::string> model;
  // Only a word of 1 to 16 letters a-z is passed; anything else is "low".
  std::optional<std::string> reasoning_effort;
  // A JSON Schema; when not blank the answer must be a JSON object or array.
  std::optional<std::string> output_schema;
  std::optional<std::string> system_prompt;

  bool operator==(const CodexCliRequest&) const = default;
};

class CodexCliRunner {
 public:
  static constexpr std::string_view kDefaultEffort = "low";
  static constexpr size_t kStderrTail = 800;

  // `runner`, `registry`, `runs` and `clock` outlive the runner; each run
  // gets a private directory of `runs`.
  CodexCliRunner(IProcessRunner& runner, const HarnessRegistry& registry, const HeadlessRunRoot& runs,
                 const Clock& clock);

  // Every failure of the child is an outcome, and so is a run directory
  // that cannot be made; the only error is
  // "cancelled" for the caller's cancellation (after the tree was killed).
  // `codex_path`: none finds the program through the registry; an empty
  // path is a program not found.
  boost::asio::awaitable<Result<ClaudeCliOutcome>> RunDetailedAsync(CodexCliRequest request,
                                                                    std::optional<std::string> codex_path,
                                                                    HeadlessLog log, CancelToken cancel) const;
  boost::asio::awaitable<Result<std::optional<ClaudeCliResult>>> RunAsync(CodexCliRequest request, HeadlessLog log,
                                                                          CancelToken cancel) const;

  static std::vector<std::string> BuildCodexArgs(const std::string& last_message_path,
                                                 const std::optional<std::string>& schema_path,
                                                 const std::optional<std::string>& model,
                                                 const std::optional<std::string>& reasoning_effort);
  static std::string EffortOrDefault(const std::optional<std::string>& reasoning_effort);
  static std::string BuildPrompt(std::string_view prompt, const std::optional<std::string>& system_prompt);
  // The compact text of a JSON object or array; none for anything else.
  static std::optional<std::string> StructuredResult(std::string_view text);
  // Line breaks become "\n", other control characters are dropped.
  static std::string SanitizeForLog(std::string_view text);
  // "…" and the last 800 characters of a longer text.
  static std::string StderrTail(std::string_view text);

 private:
  boost::asio::awaitable<Result<ClaudeCliOutcome>> RunCoreAsync(const CodexCliRequest& request,
                                                                std::optional<std::string> codex_path,
                                                                const std::string& directory, const HeadlessLog& log,
                                                                CancelToken cancel) const;

  IProcessRunner& runner_;
  const HarnessRegistry& registry_;
  const HeadlessRunRoot& runs_;
  const Clock& clock_;
};

}  // namespace drav
