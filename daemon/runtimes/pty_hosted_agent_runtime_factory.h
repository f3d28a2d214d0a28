#pragma once

// Starts Claude Code or Codex, the vendors whose own terminal programs the
// daemon hosts on a pseudo-terminal: the vendor's launcher prepares the
// workspace and builds the command line, the program is spawned, and a
// first prompt that cannot stay on the command line is pasted into the
// terminal once the program is ready, with its arrival logged.
//
// What other parts of the daemon own (review launches, the worktree and its
// daemon-written files, account homes) comes in through PtyLaunchParts; the
// vendor's launcher answers for its hooks and approval prompts, and the
// vendor's transcript rows are classified as the transcripts read them.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "core/base/shared.h"
#include "core/harness/harness_registry.h"
#include "core/logging/log.h"
#include "daemon/pty/pty_process.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"
#include "daemon/runtimes/pty_hosted_agent_runtime.h"

namespace drav {

enum class PtyRuntimeReason {
  // A launcher refused the launch outright; its Prepare failure ends the
  // start instead of being logged and passed over.
  kLaunchRefused,
};
constexpr std::string_view ReasonText(PtyRuntimeReason reason) {
  switch (reason) {
    case PtyRuntimeReason::kLaunchRefused:
      return "launch_refused";
  }
  return {};
}

// Builds a pull-request review's launch plan (its MCP configuration and
// system prompt).
class IReviewLaunchPlanner {
 public:
  virtual ~IReviewLaunchPlanner() = default;
  // The plan, or none when the review launches without one.
  virtual boost::asio::awaitable<Result<std::shared_ptr<const ReviewLaunchPlan>>> BuildAsync(
      std::string_view vendor, const std::optional<std::string>& brindaval_path, const std::string& server_url,
      const ReviewLaunchInfo& review) = 0;
};

// Where a terminal launch runs, and the daemon-written files of an owned
// worktree.
class IPtyLaunchWorkspace {
 public:
  virtual ~IPtyLaunchWorkspace() = default;
  // The worktree's directory, or none (the launch then runs in its source
  // repository).
  virtual std::optional<std::string> WorktreePath(const RuntimeStartContext& context) const = 0;
  // What each daemon-written path of an owned worktree holds (path to
  // stamp) before the launcher writes; none when nothing was noted.
  virtual std::optional<std::map<std::string, std::string>> StampDaemonPaths(
      const std::string& worktree_path) const = 0;
  // Records the baseline once the launcher's writes finished or failed,
  // from what the paths held before them.
  virtual void RecordDaemonBaseline(const std::string& worktree_path,
                                    const std::map<std::string, std::string>& before) const = 0;
};

// Points a vendor's home variable at an account's directory.
class IVendorAccountHomes {
 public:
  virtual ~IVendorAccountHomes() = default;
  // Sets the variable, or answers the variable to remove instead when the
  // account's directory is the vendor's default; refuses a launch whose
  // account cannot be honoured.
  virtual Result<std::optional<std::string>> Apply(EnvironmentMap& environment, std::string_view vendor,
                                                   const ResolvedAccount& account) const = 0;
};

// A typed text is a person's when the vendor's transcript reads it as a
// person-authored row.
class PersonRowClassifier final : public IPersonTextClassifier {
 public:
  bool IsPersonText(std::string_view text, std::string_view vendor) const override;
};

// What other parts of the daemon own of a terminal launch; every member is
// required.
struct PtyLaunchParts {
  Shared<IReviewLaunchPlanner> reviews;
  Shared<const IPtyLaunchWorkspace> workspace;
  Shared<const IVendorAccountHomes> account_homes;
  Shared<const IPersonTextClassifier> person_text;
};

// How a vendor's own terminal program behaves under the daemon, one row
// per vendor hosted this way.
struct PtyVendorRules {
  HarnessId harness = HarnessId::kClaude;
  // A borrowed review flow is contained by the program's own tool clamp.
  bool clamps_borrowed_review = false;
  // A reviewer in an owned worktree resumes after a daemon restart.
  bool resumes_reviewer_after_restart = false;
  // The program reports work it lost, in its own words.
  bool reports_lost_work = false;
  // With its approval prompts disabled, a submission is pressed home with
  // the Enter ladder.
  bool enter_ladder_without_prompts = false;
  // Its hooks report turns whenever the bridge is there, installed or not.
  bool hooks_always_report = false;
  // Turning on bracketed paste is its sign that it is ready for input; its
  // session start is awaited when its hooks report.
  bool announces_readiness = false;

  // The vendor's row; std::invalid_argument for a vendor without one, so
  // that a factory of a vendor the table lacks fails where the daemon builds
  // it, at start-up.
  static PtyVendorRules For(std::string_view vendor);
};

class PtyHostedAgentRuntimeFactory final : public IHostedAgentRuntimeFactory {
 public:
  // `vendor` is "claude" or "codex"; `program` is the vendor's configured
  // program, passed through the registry's launch command at every start (a
  // bare name is looked up on PATH, else the desktop app's copy is used).
  // `reviewer_models` is the vendor's reviewer-model resolver.
  PtyHostedAgentRuntimeFactory(std::string vendor, std::string program,
                               std::shared_ptr<const HarnessRegistry> harnesses, Shared<IHostedAgentLauncher> launcher,
                               Shared<const IReviewerModelResolver> reviewer_models,
                               Shared<IPtyProcessFactory> pty_factory, const Clock& clock, Logger logger,
                               PtyLaunchParts parts);

  std::string Vendor() const override { return vendor_; }
  bool IsAvailable() const override { return launcher_->IsAvailable(); }
  std::string CliPath() const override;
  bool SupportsUnattended() const override { return true; }
  bool SupportsPrReview() const override { return true; }
  bool SupportsBorrowedReviewFlow() const override { return rules_.clamps_borrowed_review; }
  bool SupportsRestartResume() const override { return true; }
  bool SupportsReviewerRestartResume(std::string_view runtime_transport, WorkLocation work) const override;
  bool ResumesIdleWithoutPrompt(std::string_view) const override { return true; }
  bool ReportsLostWork(std::string_view text) const override;
  std::optional<std::string> BorrowedReviewContainment() const override;
  std::shared_ptr<const IReviewerModelResolver> ReviewerModelResolver() const override { return reviewer_models_; }

  // Cancelled before the spawn, fails with "cancelled" having spawned
  // nothing; cancelled while the child is spawned, ends the child and fails
  // so too.
  boost::asio::awaitable<Result<HostedRuntimeStart>> StartAsync(const RuntimeStartContext& context,
                                                              CancelToken cancel) override;

  // What the factory was built with (the composition test reads it).
  const PtyLaunchParts& Parts() const { return parts_; }

  // Logs how the launch prompt's delivery went; never fails.
  static boost::asio::awaitable<void> LogLaunchPromptOutcomeAsync(std::shared_ptr<PtyHostedAgentRuntime> runtime,
                                                                  std::string agent_id, Logger logger);

 private:
  const std::string vendor_;
  const PtyVendorRules rules_;
  const std::string program_;
  std::shared_ptr<const HarnessRegistry> harnesses_;
  Shared<IHostedAgentLauncher> launcher_;
  Shared<const IReviewerModelResolver> reviewer_models_;
  Shared<IPtyProcessFactory> pty_factory_;
  const Clock& clock_;
  Logger logger_;
  PtyLaunchParts parts_;
};

}  // namespace drav
