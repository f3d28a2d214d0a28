/*
 * Each answer hands its question to a free handler function and differs in where the work runs.
 * The reviewer model is resolved on a thread pool, the checkout search is awaited under the stop
 * token, and the borrow probe runs inline without suspending.
 */
#include "daemon/host/local_source_answers.h"

#include "core/async/thread_pool.h"
#include "daemon/hub/repo_matcher.h"
#include "daemon/orchestrator/flow_services.h"
#include "daemon/worktrees/borrow_authorizer.h"

namespace drav {

namespace asio = boost::asio;

LocalSourceAnswers::LocalSourceAnswers(const DaemonConfig& config, std::weak_ptr<RepoMatcher> repos,
                                       RuntimeFactoryList factories, CancelToken stopping)
    : config_(config), repos_(std::move(repos)), factories_(std::move(factories)), stopping_(std::move(stopping)) {}

asio::awaitable<ReviewerModelResolveResponseV1> LocalSourceAnswers::ResolveReviewerModelAsync(
    ReviewerModelResolveRequestV1 request) {
  // The factories' unattended checks may ask a vendor program for its
  // version: off the loop.
  co_return co_await RunOnPool([request = std::move(request), factories = factories_] {
    // Works on the lambda's own request and factory list, so the pool thread reads no member of
    // this object.
    return HandleResolveReviewerModel(request, factories);
  });
}

asio::awaitable<Result<std::vector<std::string>>> LocalSourceAnswers::FindRepoForRemoteAsync(
    FindRepoForRemoteRequest request) {
  // The locked pointer lives in the coroutine's frame and keeps the matcher alive across the
  // awaited search.
  const std::shared_ptr<RepoMatcher> repos = repos_.lock();
  if (!repos || stopping_.IsCancelled()) co_return Error::Cancelled("the daemon is shutting down");
  co_return co_await HandleFindRepoForRemote(*repos, std::move(request), stopping_);
}

asio::awaitable<BorrowProbeResult> LocalSourceAnswers::ProbeBorrowSourceAsync(std::string directory) {
  co_return HandleProbeBorrowSource(BorrowAuthorizer(config_), directory);
}

}  // namespace drav
