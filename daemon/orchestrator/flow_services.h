#pragma once

// Small services that answer the server and the permission bridge without
// touching an agent: relaying a review flow's submissions to the server,
// resolving a reviewer's model, the borrow probe and the search for local
// checkouts of a remote.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/contracts/headless_prompt_records.h"
#include "core/http/brindaval_server.h"
#include "core/http/http_handler.h"
#include "core/wire/reviewer_model_records.h"
#include "daemon/permissions/reviewer_grants.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"
#include "daemon/worktrees/review_context_manifest.h"

namespace drav {

class BorrowAuthorizer;
class RepoMatcher;

// Answers over the reviewer-model resolvers of the factories that are
// available, support unattended runs and have one, in the factories' order.
ReviewerModelResolveResponseV1 HandleResolveReviewerModel(const ReviewerModelResolveRequestV1& request,
                                                          const RuntimeFactoryList& factories);

BorrowProbeResult HandleProbeBorrowSource(const BorrowAuthorizer& authorizer, std::string_view directory);

// The local checkouts whose origin is the request's owner and repository;
// fails when `cancel` fires (the daemon is stopping).
boost::asio::awaitable<Result<std::vector<std::string>>> HandleFindRepoForRemote(RepoMatcher& matcher,
                                                                                FindRepoForRemoteRequest request,
                                                                                CancelToken cancel);

// Posts `body` (JSON) to the server URL joined with `path` by one slash and
// answers whatever status and body came back; only a transport failure or
// cancellation fails.
boost::asio::awaitable<Result<FlowRelayReply>> ForwardFlowSubmissionAsync(const HttpClient& client,
                                                                         std::string_view server_url,
                                                                         std::string_view path, std::string body,
                                                                         CancelToken cancel);

// The permission bridge's relay of review-flow reviewers' submissions: the
// hook lane's authenticated client posting to the daemon's server. A client
// that cannot be had fails the relay (the reviewer gets 500).
class ServerFlowSubmissions final : public IFlowSubmitForwarder {
 public:
  // `http` outlives this.
  ServerFlowSubmissions(IBrindavalHttpClient& http, std::string server_url);
  boost::asio::awaitable<Result<FlowRelayReply>> ForwardAsync(std::string server_path, std::string body,
                                                             CancelToken cancel) override;

 private:
  IBrindavalHttpClient& http_;
  std::string server_url_;
};

// What a reviewer's grant serves of a published review-context generation
// (its manifest bytes, empty when it has none).
ReviewContextGeneration ReviewerContextOf(const BorrowedReviewContextGeneration& generation);

// Both present and the same once made absolute and normalised. Compared
// ordinally: on Linux /r/A and /r/a are two directories.
bool SameFileSystemPath(const std::optional<std::string>& a, const std::optional<std::string>& b);

}  // namespace drav
