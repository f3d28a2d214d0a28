#pragma once

// Starts Claude Code or Codex, the vendors whose own terminal programs the
// daemon hosts on a pseudo-terminal: the vendor's launcher prepares the
// workspace and builds the command line, the program is spawned, and a
// first prompt that cannot stay on the command line is pasted into the
// terminal once the program is ready, with its arrival logged.
//
// What other parts of the daemon own (review launches, the worktree's
// daemon-written files, account homes, the launch command, transcript row
// classification, the vendors' launch details) comes in through
// PtyLaunchSeams; each seam's default does nothing.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "core/harness/harness_registry.h"
#include "core/logging/log.h"
#include "daemon/pty/pty_process.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"
#include "daemon/runtimes/pty_hosted_agent_runtime.h"

namespace drav {

namespace reason {
// A launcher refused the launch outright; its Prepare failure ends the
// start instead of being logged and passed over.
inline constexpr std::string_view kLaunchRefused = "launch_refused";
}  // namespace reason

struct PtyLaunchSeams {
  using ReviewLaunchBuilder = std::function<boost::asio::awaitable<Result<std::shared_ptr<const ReviewLaunchPlan>>>(
      std::string_view vendor, const std::optional<std::string>& brindaval_path, const std::string& server_url,
      const ReviewLaunchInfo& review)>;

  // Builds a review's launch plan; none by default.
  ReviewLaunchBuilder build_review_launch;
  // The worktree's directory; by default the source repository's.
  std::function<std::optional<std::string>(const RuntimeStartContext&)> worktree_path;
  // Notes the daemon-written paths of an owned worktree before anything is
  // written, and records the baseline afterwards.
  std::function<std::optional<std::string>(const std::string& worktree_path)> stamp_daemon_paths;
  std::function<void(const std::string& worktree_path, const std::string& stamp)> record_daemon_baseline;
  // Points the vendor's home variable at the account's directory; answers
  // the variable to remove instead when that is the vendor's default.
  std::function<std::optional<std::string>(EnvironmentMap& environment, std::string_view vendor,
                                           const ResolvedAccount& account)>
      apply_vendor_home;
  std::function<bool(std::string_view line)> reports_lost_work;
  PersonTextClassifier is_person_text;
  // Codex: the launch turns approval prompts off, so Enter is pressed on
  // the ladder.
  std::function<bool(const LauncherContext&)> disables_approval_prompts;
  // Claude Code: its hooks are wired to report to this daemon.
  std::function<bool(const LauncherContext&)> hooks_wired;
};

class PtyHostedAgentRuntimeFactory final : public IHostedAgentRuntimeFactory {
 public:
  // `vendor` is "claude" or "codex"; `program` is the vendor's configured
  // program, passed through the registry's launch command at every start (a
  // bare name is looked up on PATH, else the desktop app's copy is used).
  PtyHostedAgentRuntimeFactory(std::string vendor, std::string program,
                               std::shared_ptr<const HarnessRegistry> harnesses,
                               std::shared_ptr<IHostedAgentLauncher> launcher,
                               std::shared_ptr<IPtyProcessFactory> pty_factory, const Clock& clock, Logger logger,
                               PtyLaunchSeams seams = {});

  std::string Vendor() const override { return vendor_; }
  bool IsAvailable() const override { return launcher_->IsAvailable(); }
  std::string CliPath() const override;
  bool SupportsUnattended() const override { return true; }
  bool SupportsPrReview() const override { return true; }
  bool SupportsBorrowedReviewFlow() const override { return IsCodex(); }
  bool SupportsRestartResume() const override { return true; }
  bool SupportsReviewerRestartResume(std::string_view runtime_transport, WorkLocation work) const override;
  bool ResumesIdleWithoutPrompt(std::string_view) const override { return true; }
  bool ReportsLostWork(std::string_view text) const override;
  std::optional<std::string> BorrowedReviewContainment() const override;

  boost::asio::awaitable<Result<HostedRuntimeStart>> StartAsync(RuntimeStartContext context,
                                                              CancelToken cancel) override;

  // Logs how the launch prompt's delivery went; never fails.
  static boost::asio::awaitable<void> LogLaunchPromptOutcomeAsync(std::shared_ptr<PtyHostedAgentRuntime> runtime,
                                                                  std::string agent_id, Logger logger);

 private:
  bool IsCodex() const { return vendor_ == "codex"; }

  const std::string vendor_;
  const std::string program_;
  std::shared_ptr<const HarnessRegistry> harnesses_;
  std::shared_ptr<IHostedAgentLauncher> launcher_;
  std::shared_ptr<IPtyProcessFactory> pty_factory_;
  const Clock& clock_;
  Logger logger_;
  PtyLaunchSeams seams_;
};

}  // namespace drav
