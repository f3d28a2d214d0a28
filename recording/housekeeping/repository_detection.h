#pragma once

// The repository a recorded session works in, as it travels to the server:
// git's user, the origin remote and its owner and name, the current branch
// and, when asked for, that branch's open pull request. Stateless; nothing
// is thrown or logged, and a directory that yields nothing is none.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "recording/housekeeping/command_runner.h"
#include "recording/housekeeping/git_provider_router.h"
#include "recording/housekeeping/pull_request_detectors.h"
#include "recording/housekeeping/time_allowance.h"

namespace drav {

class RepositoryDetection {
 public:
  // The open request of `branch` within `allowance`: the router decides the
  // provider (its probe may use the whole allowance); for GitHub the
  // current branch's request, then the tracked upstream's, then the history
  // match, the first answer winning.
  static boost::asio::awaitable<std::optional<PrInfo>> ResolveAndDetectPrAsync(
      GitProviderRouter& router, std::string host, std::optional<std::string> owner, std::optional<std::string> name,
      std::optional<std::string> branch, std::string cwd, std::chrono::milliseconds allowance, CommandRunner& runner,
      const Clock& clock);
  static boost::asio::awaitable<std::optional<PrInfo>> DetectTrackedGitHubPrAsync(
      std::string host, std::optional<std::string> owner, std::optional<std::string> name,
      std::optional<std::string> branch, std::string cwd, const TimeAllowance& remaining, CommandRunner& runner);
};

}  // namespace drav
