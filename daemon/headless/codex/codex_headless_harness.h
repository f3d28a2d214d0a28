#pragma once

// Codex as a headless-prompt vendor: one run of the server's prompt through
// the headless Codex runner ("codex exec"), effort "low" unless the request
// names one.

#include "core/config/binary_probe.h"
#include "core/config/profile_resolution.h"
#include "core/harness/codex/codex_cli_runner.h"
#include "core/harness/harness_registry.h"
#include "core/logging/log.h"
#include "daemon/headless/headless_harness.h"

namespace drav {

class CodexHeadlessHarness final : public IHeadlessHarness {
 public:
  static constexpr LogMessage kLogRunner{1564100584, LogLevel::kDebug, "LogRunner", "codex headless: {Message}"};

  // `codex_path` is the configured Codex program. Every reference outlives
  // the harness.
  CodexHeadlessHarness(const CodexCliRunner& runner, const HarnessRegistry& registry, std::string codex_path,
                       const BinaryProbe& binaries, const ProfileContext& profiles, Logger logger);

  std::string_view Harness() const override { return "codex"; }
  // The launch command of the configured program, resolved by the probe.
  std::optional<std::string> Executable(const std::optional<std::string>& account_directory) const override;
  bool IsAvailable(const std::optional<std::string>& account_directory) const override;
  // Without an executable the runner is given the empty path (a program
  // not found), so the run ends as that outcome.
  boost::asio::awaitable<Result<ClaudeCliOutcome>> RunAsync(RunHeadlessPromptArgs request,
                                                            std::chrono::milliseconds timeout,
                                                            CancelToken cancel) override;
  // Its runs need no question of the program.
  boost::asio::awaitable<bool> CheckRunsAsync(CancelToken) override { co_return false; }

  static CodexCliRequest RequestFor(const RunHeadlessPromptArgs& request, std::chrono::milliseconds timeout,
                                    const Profile* profile);

 private:
  const CodexCliRunner& runner_;
  const HarnessRegistry& registry_;
  std::string codex_path_;
  const BinaryProbe& binaries_;
  const ProfileContext& profiles_;
  Logger logger_;
};

}  // namespace drav
