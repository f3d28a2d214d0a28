#include "recording/housekeeping/repository_detection.h"

namespace drav {

namespace asio = boost::asio;
using std::chrono::milliseconds;

asio::awaitable<std::optional<PrInfo>> RepositoryDetection::ResolveAndDetectPrAsync(
    GitProviderRouter& router, std::string host, std::optional<std::string> owner, std::optional<std::string> name,
    std::optional<std::string> branch, std::string cwd, milliseconds allowance, CommandRunner& runner,
    const Clock& clock) {
  if (allowance <= milliseconds::zero()) co_return std::nullopt;
  const TimeAllowance remaining(clock, allowance);
  const GitProviderKind kind = co_await router.ResolveAsync(host, cwd, allowance, runner);
  const milliseconds r = remaining.Remaining();
  if (r <= milliseconds::zero()) co_return std::nullopt;
  const bool named = owner.has_value() && name.has_value();
  switch (kind) {
    case GitProviderKind::kGitHub: {
      if (std::optional<PrInfo> current = co_await GitHubPrDetector::DetectAsync(cwd, r, runner)) co_return current;
      if (std::optional<PrInfo> tracked =
              co_await DetectTrackedGitHubPrAsync(host, owner, name, branch, cwd, remaining, runner)) {
        co_return tracked;
      }
      if (!named) co_return std::nullopt;
      co_return co_await GitHubPrDetector::DetectForHistoryAsync(host, *owner, *name, cwd, remaining, runner);
    }
    case GitProviderKind::kGitLab:
      if (!named) co_return std::nullopt;
      co_return co_await GitLabPrDetector::DetectAsync(host, *owner, *name, branch, cwd, r, runner);
    case GitProviderKind::kUnknown:
      break;
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<PrInfo>> RepositoryDetection::DetectTrackedGitHubPrAsync(
    std::string host, std::optional<std::string> owner, std::optional<std::string> name,
    std::optional<std::string> branch, std::string cwd, const TimeAllowance& remaining, CommandRunner& runner) {
  if (!owner || !name) co_return std::nullopt;
  const std::optional<std::string> upstream =
      co_await TrackedBranch::ResolveAsync(branch, host, *owner, *name, cwd, remaining, runner);
  if (!upstream) co_return std::nullopt;
  const milliseconds left = remaining.Remaining();
  if (left <= milliseconds::zero()) co_return std::nullopt;
  co_return co_await GitHubPrDetector::DetectForBranchAsync(host, owner, name, upstream, cwd, left, runner);
}

}  // namespace drav
