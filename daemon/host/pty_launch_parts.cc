#include "daemon/host/pty_launch_parts.h"

#include "daemon/orchestrator/launch/launch_pipeline.h"

namespace drav {

std::optional<std::string> PipelineWorkspace::WorktreePath(const RuntimeStartContext& context) const {
  return LaunchPipeline::WorktreePathOf(context);
}

boost::asio::awaitable<Result<std::shared_ptr<const ReviewLaunchPlan>>> NoReviewLaunchPlans::BuildAsync(
    std::string_view, const std::optional<std::string>&, const std::string&, const ReviewLaunchInfo&) {
  co_return std::shared_ptr<const ReviewLaunchPlan>();
}

Result<std::optional<std::string>> NoAccountHomes::Apply(EnvironmentMap&, std::string_view vendor,
                                                         const ResolvedAccount&) const {
  return Error::Make(reason::kAccountHomesUnavailable,
                     "account_homes_unavailable: this daemon cannot point " + std::string(vendor) +
                         " at an account's own directory, so the launch is refused rather than run under the "
                         "default account.");
}

PtyLaunchParts DaemonPtyLaunchParts() {
  return PtyLaunchParts{.reviews = std::make_shared<NoReviewLaunchPlans>(),
                        .workspace = std::make_shared<PipelineWorkspace>(),
                        .account_homes = std::make_shared<NoAccountHomes>()};
}

}  // namespace drav
