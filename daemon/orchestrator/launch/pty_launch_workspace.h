#pragma once

// The launch road's own parts of a terminal launch: the launch runs in the
// worktree the pipeline chose, else its repository, and the daemon-written
// files of an owned worktree are stamped around the launcher's writes; a
// pull-request review gets its prompt and review server.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/runtimes/pty_hosted_agent_runtime_factory.h"

namespace drav {

class WorktreeManager;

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

}  // namespace drav
