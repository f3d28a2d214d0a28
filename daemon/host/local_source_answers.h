#pragma once

// The daemon's answers about its own machine to the server: reviewer
// models, local checkouts of a remote, and whether a directory may be
// borrowed.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "daemon/hub/server_request_answerers.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"

namespace drav {

class DaemonConfig;
class RepoMatcher;

class LocalSourceAnswers final : public ILocalSourceRequests {
 public:
  // `config` must outlive the answers. `repos` is held weakly: the
  // composition owns it, and the connection that holds these answers may
  // outlive it. A search for checkouts fails once `stopping` is cancelled
  // or the matcher is gone (the daemon is stopping).
  // A reviewer's model is resolved by the resolvers of `factories`.
  LocalSourceAnswers(const DaemonConfig& config, std::weak_ptr<RepoMatcher> repos, RuntimeFactoryList factories,
                     CancelToken stopping);

  boost::asio::awaitable<ReviewerModelResolveResponseV1> ResolveReviewerModelAsync(
      ReviewerModelResolveRequestV1 request) override;
  boost::asio::awaitable<Result<std::vector<std::string>>> FindRepoForRemoteAsync(
      FindRepoForRemoteRequest request) override;
  boost::asio::awaitable<BorrowProbeResult> ProbeBorrowSourceAsync(std::string directory) override;

 private:
  const DaemonConfig& config_;
  std::weak_ptr<RepoMatcher> repos_;
  const RuntimeFactoryList factories_;
  CancelToken stopping_;
};

}  // namespace drav
