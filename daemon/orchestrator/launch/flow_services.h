#pragma once

// Small services that answer the server and the permission bridge without
// touching an agent: relaying a review flow's submissions to the server,
// resolving a reviewer's model, the borrow probe and the search for local
// checkouts of a remote.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/contracts/headless_prompt_records.h"
#include "core/http/http_handler.h"
#include "core/wire/reviewer_model_records.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"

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

struct FlowSubmissionAnswer {
  std::string body;
  int status = 0;
  bool operator==(const FlowSubmissionAnswer&) const = default;
};

// Posts `body` (JSON) to the server URL joined with `path` by one slash and
// answers whatever status and body came back; only a transport failure or
// cancellation fails.
boost::asio::awaitable<Result<FlowSubmissionAnswer>> ForwardFlowSubmissionAsync(const HttpClient& client,
                                                                               std::string_view server_url,
                                                                               std::string_view path, std::string body,
                                                                               CancelToken cancel);

// Both present and the same once made absolute and normalised. Compared
// ordinally: on Linux /r/A and /r/a are two directories.
bool SameFileSystemPath(const std::optional<std::string>& a, const std::optional<std::string>& b);

}  // namespace drav
