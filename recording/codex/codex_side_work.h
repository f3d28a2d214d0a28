#pragma once

// A Codex session's side work: its rollout's usage readings are observed
// from the first drain on, its subagents are scanned for, and a subagent
// whose turn ended is posted as stopped once it stayed quiet for the stop
// grace (a post that got no success is tried again a minute later).

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/harness/codex/codex_subagent_turn_tracker.h"
#include "recording/codex/codex_rollout_readings.h"
#include "recording/codex/codex_subagent_scan.h"
#include "recording/vendor_side_work.h"

namespace drav {

class CodexSideWork final : public VendorSideWork {
 public:
  static constexpr std::chrono::seconds kStopRetry{CodexSubagentScan::kStopRetryDelay};

  // `reading_accounts` outlive the side work: a rollout's usage readings are
  // recorded against them, looked for under the parts' home.
  CodexSideWork(const SideWorkParts& parts, ICodexReadingAccounts& reading_accounts)
      : VendorSideWork(parts), reading_accounts_(reading_accounts) {}

  boost::asio::awaitable<void> PrepareAsync(WatchState& state) override;
  boost::asio::awaitable<void> AfterDrainAsync(WatchState& state, const std::string& transcript_path,
                                               const std::vector<std::string>& lines, CancelToken cancel) override;
  std::optional<Shared<ISubagentLister>> SubagentLister() override;

 private:
  boost::asio::awaitable<void> PostSubagentStopAsync(WatchState& state, CancelToken cancel);

  ICodexReadingAccounts& reading_accounts_;
  std::chrono::minutes stop_grace_{CodexSubagentTurnTracker::kDefaultStopGrace};
  Clock::SteadyTime stop_retry_at_{};
  std::optional<std::string> agent_type_;
};

}  // namespace drav
