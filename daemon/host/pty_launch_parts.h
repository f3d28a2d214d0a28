#pragma once

// The daemon's parts of a terminal launch (Claude Code): the launch runs in
// its worktree, else its repository, and the daemon-written files of an
// owned worktree are stamped around the launcher's writes; the parts whose
// owners are not built yet are named absences.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/runtimes/pty_hosted_agent_runtime_factory.h"

namespace drav {

class WorktreeManager;

enum class PtyLaunchPartsReason {
  // A launch for an account whose home this daemon cannot point the vendor at.
  kAccountHomesUnavailable,
};
constexpr std::string_view ReasonText(PtyLaunchPartsReason reason) {
  switch (reason) {
    case PtyLaunchPartsReason::kAccountHomesUnavailable:
      return "account_homes_unavailable";
  }
  return {};
}

// The worktree the launch pipeline chose; the daemon-written files of an
// owned one are stamped and recorded by the worktree manager, so the
// launcher's own writes never keep the worktree at removal.
class PipelineWorkspace final : public IPtyLaunchWorkspace {
 public:
  // `worktrees` must outlive the workspace.
  explicit PipelineWorkspace(WorktreeManager& worktrees) : worktrees_(worktrees) {}
  std::optional<std::string> WorktreePath(const RuntimeStartContext& context) const override;
  std::optional<std::map<std::string, std::string>> StampDaemonPaths(const std::string& worktree_path) const override;
  void RecordDaemonBaseline(const std::string& worktree_path,
                            const std::map<std::string, std::string>& before) const override;

 private:
  WorktreeManager& worktrees_;
};

// A pull-request review's prompt and review server; for Claude Code also its
// MCP configuration file (removed by the launcher's clean-up).
class ReviewLaunchPlans final : public IReviewLaunchPlanner {
 public:
  boost::asio::awaitable<Result<std::shared_ptr<const ReviewLaunchPlan>>> BuildAsync(
      std::string_view vendor, const std::optional<std::string>& brindaval_path, const std::string& server_url,
      const ReviewLaunchInfo& review) override;
};

// Accounts' homes are not applied: a launch for an account is refused
// rather than run under the vendor's default account.
class NoAccountHomes final : public IVendorAccountHomes {
 public:
  Result<std::optional<std::string>> Apply(EnvironmentMap& environment, std::string_view vendor,
                                           const ResolvedAccount& account) const override;
};

// The parts above; `worktrees` must outlive them.
PtyLaunchParts DaemonPtyLaunchParts(WorktreeManager& worktrees);

}  // namespace drav
