#pragma once

// Pi as a headless-prompt vendor: one run of the server's prompt through the
// Pi one-shot runner, in a private directory under the daemon's headless run
// root, within the request's deadline less the clean-up allowance. A Pi whose
// help lacks an option of that run is not offered (until it is, Pi counts as
// able).

#include <chrono>
#include <optional>
#include <string>

#include "core/async/clock.h"
#include "core/config/binary_probe.h"
#include "core/fs/headless_run_root.h"
#include "core/harness/harness_registry.h"
#include "core/harness/pi/pi_cli_runner.h"
#include "core/logging/log.h"
#include "daemon/headless/headless_harness.h"

namespace drav {

class PiHeadlessHarness final : public IHeadlessHarness {
 public:
  static constexpr LogMessage kLogRunner{320792018, LogLevel::kDebug, "LogRunner", "pi headless: {Message}"};
  static constexpr LogMessage kLogRunRefused{
      1402462806, LogLevel::kWarning, "LogRunRefused",
      "pi at {Program} does not list the headless run's options {Missing}; headless prompts are not offered for Pi"};
  // How long `pi --help` may take.
  static constexpr std::chrono::seconds kHelpLimit{10};

  // Every reference outlives the harness; `pi_path` is the configured Pi
  // program.
  PiHeadlessHarness(const PiCliRunner& runner, const HarnessRegistry& registry, std::string pi_path,
                    const BinaryProbe& binaries, const HeadlessRunRoot& runs, const Clock& clock, Logger logger);

  std::string_view Harness() const override { return "pi"; }
  std::optional<std::string> Executable(const std::optional<std::string>& account_directory) const override;
  bool IsAvailable(const std::optional<std::string>& account_directory) const override;
  boost::asio::awaitable<Result<ClaudeCliOutcome>> RunAsync(RunHeadlessPromptArgs request,
                                                            std::chrono::milliseconds timeout,
                                                            CancelToken cancel) override;
  // Reads `pi --help` of the program found now.
  boost::asio::awaitable<bool> CheckRunsAsync(CancelToken cancel) override;

 private:
  // The program last asked, and whether its help lists every option.
  struct RunCheck {
    std::string program;
    bool runs = true;
  };

  const PiCliRunner& runner_;
  const HarnessRegistry& registry_;
  std::string pi_path_;
  const BinaryProbe& binaries_;
  const HeadlessRunRoot& runs_;
  const Clock& clock_;
  Logger logger_;
  std::optional<RunCheck> checked_;
};

}  // namespace drav
