#pragma once

// The server's headless prompts, answered by the daemon's one headless
// prompt runner over the Claude Code, Codex, Pi and OpenCode headless harnesses, and the
// vendors the hub link advertises for them (those whose program is here).

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/harness/claude/claude_cli_runner.h"
#include "core/harness/codex/codex_cli_runner.h"
#include "core/fs/headless_run_root.h"
#include "core/harness/headless_process.h"
#include "core/harness/opencode/opencode_cli_runner.h"
#include "core/harness/pi/pi_cli_runner.h"
#include "core/harness/harness_registry.h"
#include "core/process/process_runner.h"
#include "daemon/config/daemon_config.h"
#include "daemon/headless/headless_prompt_runner.h"
#include "daemon/hub/registration_client.h"
#include "daemon/hub/server_request_answerers.h"

namespace drav {

class HeadlessPromptAnswers final : public IHeadlessPromptRequests, public IHeadlessVendorSource {
 public:
  // `processes`, `harnesses`, `config` and `runs` (the root of the one-shot
  // runs' private directories) outlive it; `stopping` is the daemon's stop.
  HeadlessPromptAnswers(IProcessRunner& processes, const HarnessRegistry& harnesses, const DaemonConfig& config,
                        const HeadlessRunRoot& runs, CancelToken stopping);

  boost::asio::awaitable<HeadlessPromptResponse> RunAsync(RunHeadlessPromptArgs args) override;
  boost::asio::awaitable<void> CancelAsync(CancelHeadlessPromptArgs args) override;
  std::vector<std::string> HeadlessVendors() const override;
  // Asks the vendors' programs whether they can start their runs; true when
  // that changed the vendors advertised.
  boost::asio::awaitable<bool> CheckVendorsAsync(CancelToken cancel) { return runner_.CheckHarnessesAsync(cancel); }

 private:
  ClaudeCliRunner claude_runs_;
  CodexCliRunner codex_runs_;
  HeadlessProcess headless_process_;
  PiCliRunner pi_runs_;
  OpenCodeCliRunner opencode_runs_;
  HeadlessPromptRunner runner_;
};

}  // namespace drav
