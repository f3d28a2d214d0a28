#pragma once

// Claude Code as a headless-prompt vendor: one run of the server's prompt
// through the Claude Code headless runner, prompt on standard input.

#include "core/config/binary_probe.h"
#include "core/config/profile_resolution.h"
#include "core/harness/claude/claude_cli_runner.h"
#include "core/harness/harness_registry.h"
#include "core/logging/log.h"
#include "daemon/headless/headless_harness.h"

namespace drav {

class ClaudeHeadlessHarness final : public IHeadlessHarness {
 public:
  static constexpr LogMessage kLogRunner{1564100583, LogLevel::kDebug, "LogRunner", "claude headless: {Message}"};

  // `claude_path` is the configured Claude Code program; `binaries` the
  // daemon's program probe; `profiles` the daemon's profile context. Every
  // reference outlives the harness.
  ClaudeHeadlessHarness(const ClaudeCliRunner& runner, const HarnessRegistry& registry, std::string claude_path,
                        const BinaryProbe& binaries, const ProfileContext& profiles, Logger logger);

  std::string_view Harness() const override { return "claude"; }
  // The launch command of the configured Claude Code program, resolved to a
  // path by the program probe; the account directory is not used.
  std::optional<std::string> Executable(const std::optional<std::string>& account_directory) const override;
  bool IsAvailable(const std::optional<std::string>& account_directory) const override;
  boost::asio::awaitable<Result<ClaudeCliOutcome>> RunAsync(RunHeadlessPromptArgs request,
                                                            std::chrono::milliseconds timeout,
                                                            CancelToken cancel) override;
  // Its runs need no question of the program.
  boost::asio::awaitable<bool> CheckRunsAsync(CancelToken) override { co_return false; }

  // The runner's request for a headless prompt; the reasoning effort is not
  // Claude Code's and is left out.
  static ClaudeCliRequest RequestFor(const RunHeadlessPromptArgs& request, std::chrono::milliseconds timeout,
                                     const Profile* profile);

 private:
  const ClaudeCliRunner& runner_;
  const HarnessRegistry& registry_;
  std::string claude_path_;
  const BinaryProbe& binaries_;
  const ProfileContext& profiles_;
  Logger logger_;
};

}  // namespace drav
