#include "daemon/orchestrator/flow_services.h"

#include <filesystem>

#include "core/http/brindaval_http_services.h"
#include "daemon/hub/repo_matcher.h"
#include "daemon/worktrees/borrow_authorizer.h"

namespace drav {

namespace asio = boost::asio;

ReviewerModelResolveResponseV1 HandleResolveReviewerModel(const ReviewerModelResolveRequestV1& request,
                                                          const RuntimeFactoryList& factories) {
  ReviewerModelResolverList resolvers;
  for (const auto& factory : factories) {
    if (!factory || !factory->IsAvailable() || !factory->SupportsUnattended()) continue;
    if (auto resolver = factory->ReviewerModelResolver()) resolvers.push_back(std::move(resolver));
  }
  return AnswerReviewerModelRequest(
      request, ReviewerModelResolvers::Resolve(request.vendor, request.requested_model, resolvers));
}

BorrowProbeResult HandleProbeBorrowSource(const BorrowAuthorizer& authorizer, std::string_view directory) {
  const BorrowAuthResult answer = authorizer.AuthorizeBorrow(directory);
  return BorrowProbeResult{.can_borrow = answer.allowed,
                           .canonical_cwd = answer.canonical_cwd,
                           .canonical_git_root = answer.canonical_git_root,
                           .reason = answer.reason};
}

asio::awaitable<Result<std::vector<std::string>>> HandleFindRepoForRemote(RepoMatcher& matcher,
                                                                          FindRepoForRemoteRequest request,
                                                                          CancelToken cancel) {
  co_return co_await matcher.FindAsync(std::move(request.owner), std::move(request.repo),
                                       std::move(request.candidate_paths), std::move(cancel),
                                       request.resolve_worktrees);
}

asio::awaitable<Result<FlowRelayReply>> ForwardFlowSubmissionAsync(const HttpClient& client,
                                                                   std::string_view server_url, std::string_view path,
                                                                   std::string body, CancelToken cancel) {
  std::string_view base = server_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  HttpRequest request;
  request.method = "POST";
  request.url = std::string(base) + std::string(path);
  request.headers.Set("Content-Type", "application/json; charset=utf-8");
  request.body = std::move(body);
  Result<HttpResponse> response = co_await client.SendAsync(std::move(request), std::move(cancel));
  if (!response) co_return response.error();
  co_return FlowRelayReply{.status = response->status, .body = std::move(response->body)};
}

ServerFlowSubmissions::ServerFlowSubmissions(IBrindavalHttpClient& http, std::string server_url)
    : http_(http), server_url_(std::move(server_url)) {}

asio::awaitable<Result<FlowRelayReply>> ServerFlowSubmissions::ForwardAsync(std::string server_path,
                                                                            std::string body, CancelToken cancel) {
  Result<AuthAttempt> attempt = co_await http_.AttemptAsync(kHookClientName, cancel);
  if (!attempt) co_return attempt.error();
  if (!attempt->Usable() || !attempt->client.valid()) {
    co_return Error::Make(ErrorReason::kIo, "no server client for the flow relay: " + attempt->ToString());
  }
  co_return co_await ForwardFlowSubmissionAsync(attempt->client, server_url_, server_path, std::move(body),
                                                std::move(cancel));
}

bool SameFileSystemPath(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return false;
  std::error_code ignored;
  const auto normal = [&](const std::string& path) {
    std::filesystem::path absolute = std::filesystem::absolute(path, ignored).lexically_normal();
    std::string text = absolute.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
  };
  return normal(*a) == normal(*b);
}

ReviewContextGeneration ReviewerContextOf(const BorrowedReviewContextGeneration& generation) {
  return ReviewContextGeneration{.id = generation.id,
                                 .storage_path = generation.storage_path,
                                 .json_utf8 = generation.json_utf8 ? *generation.json_utf8 : std::string()};
}

}  // namespace drav
