#pragma once

// The daemon's parts of a terminal launch (Claude Code): the launch runs in
// its worktree, else its repository; the parts whose owners are not built
// yet are named absences.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/runtimes/pty_hosted_agent_runtime_factory.h"

namespace drav {

namespace reason {
// A launch for an account whose home this daemon cannot point the vendor at.
inline constexpr std::string_view kAccountHomesUnavailable = "account_homes_unavailable";
}  // namespace reason

// The worktree the launch pipeline chose. Daemon-owned worktrees are refused
// before a launch reaches the factory, so no daemon-written file is noted.
class PipelineWorkspace final : public IPtyLaunchWorkspace {
 public:
  std::optional<std::string> WorktreePath(const RuntimeStartContext& context) const override;
  std::optional<std::string> StampDaemonPaths(const std::string&) const override { return std::nullopt; }
  void RecordDaemonBaseline(const std::string&, const std::string&) const override {}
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

// The parts above.
PtyLaunchParts DaemonPtyLaunchParts();

}  // namespace drav
