#pragma once

// OpenCode as a headless-prompt vendor: one run of the server's prompt
// through the OpenCode one-shot runner, in a private directory under the
// daemon's headless run root, with the environment the daemon's children
// inherit, within the request's deadline less the clean-up allowance.

#include "core/async/clock.h"
#include "core/config/binary_probe.h"
#include "core/fs/headless_run_root.h"
#include "core/harness/harness_registry.h"
#include "core/harness/opencode/opencode_cli_runner.h"
#include "core/logging/log.h"
#include "daemon/headless/headless_harness.h"

namespace drav {

class OpenCodeHeadlessHarness final : public IHeadlessHarness {
 public:
  static constexpr LogMessage kLogRunner{1564100585, LogLevel::kDebug, "LogRunner", "opencode headless: {Message}"};

  // Every reference outlives the harness; `opencode_path` is the configured
  // OpenCode program.
  OpenCodeHeadlessHarness(const OpenCodeCliRunner& runner, const HarnessRegistry& registry,
                          std::string opencode_path, const BinaryProbe& binaries, const HeadlessRunRoot& runs,
                          const Clock& clock, Logger logger);

  std::string_view Harness() const override { return "opencode"; }
  std::optional<std::string> Executable(const std::optional<std::string>& account_directory) const override;
  bool IsAvailable(const std::optional<std::string>& account_directory) const override;
  boost::asio::awaitable<Result<ClaudeCliOutcome>> RunAsync(RunHeadlessPromptArgs request,
                                                            std::chrono::milliseconds timeout,
                                                            CancelToken cancel) override;
  // Its runs need no question of the program.
  boost::asio::awaitable<bool> CheckRunsAsync(CancelToken) override { co_return false; }

 private:
  const OpenCodeCliRunner& runner_;
  const HarnessRegistry& registry_;
  std::string opencode_path_;
  const BinaryProbe& binaries_;
  const HeadlessRunRoot& runs_;
  const Clock& clock_;
  Logger logger_;
};

}  // namespace drav
