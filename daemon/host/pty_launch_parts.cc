#include "daemon/host/pty_launch_parts.h"

#include "core/mcp/review_launch_builder.h"
#include "daemon/orchestrator/launch/launch_pipeline.h"
#include "daemon/worktrees/worktree_manager.h"

namespace drav {

std::optional<std::string> PipelineWorkspace::WorktreePath(const RuntimeStartContext& context) const {
  return LaunchPipeline::WorktreePathOf(context);
}

std::optional<std::map<std::string, std::string>> PipelineWorkspace::StampDaemonPaths(
    const std::string& worktree_path) const {
  return worktrees_.StampDaemonPaths(worktree_path);
}

void PipelineWorkspace::RecordDaemonBaseline(const std::string& worktree_path,
                                             const std::map<std::string, std::string>& before) const {
  worktrees_.RecordDaemonBaseline(worktree_path, before);
}

boost::asio::awaitable<Result<std::shared_ptr<const ReviewLaunchPlan>>> ReviewLaunchPlans::BuildAsync(
    std::string_view vendor, const std::optional<std::string>& brindaval_path, const std::string& server_url,
    const ReviewLaunchInfo& review) {
  Result<ReviewLaunchPlan> plan = ReviewLaunchBuilder::Build(vendor, brindaval_path.value_or(""), server_url,
                                                             review.owner.value_or(""), review.repo.value_or(""),
                                                             review.pr_number);
  if (!plan) co_return plan.error();
  co_return std::make_shared<const ReviewLaunchPlan>(std::move(*plan));
}

Result<std::optional<std::string>> NoAccountHomes::Apply(EnvironmentMap&, std::string_view vendor,
                                                         const ResolvedAccount&) const {
  return Error::Make(PtyLaunchPartsReason::kAccountHomesUnavailable,
                     "account_homes_unavailable: this daemon cannot point " + std::string(vendor) +
                         " at an account's own directory, so the launch is refused rather than run under the "
                         "default account.");
}

PtyLaunchParts DaemonPtyLaunchParts(WorktreeManager& worktrees) {
  return PtyLaunchParts{.reviews = std::make_shared<ReviewLaunchPlans>(),
                        .workspace = std::make_shared<PipelineWorkspace>(worktrees),
                        .account_homes = std::make_shared<NoAccountHomes>(),
                        .person_text = std::make_shared<PersonRowClassifier>()};
}

}  // namespace drav
