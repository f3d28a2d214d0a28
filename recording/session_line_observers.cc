#include "recording/recorder_log.h"
#include "recording/session_line_observers.h"

#include <algorithm>
#include <utility>

namespace drav {

TranscriptReplayConsumer SessionLineObservers::SecondaryRootsReplay(SecondaryRepoRoots& roots, std::string vendor) {
  return {false, [&roots, vendor = std::move(vendor)](std::string_view line) {
            roots.OnLine(vendor, line);
            return roots.IsFull();
          }};
}

TranscriptReplayConsumer SessionLineObservers::CreatedPullRequestsReplay(WatchState& state, std::string vendor,
                                                                         const ICreatedPullRequestAdapter& adapter,
                                                                         RecorderLog& log) {
  return {false, [&state, vendor = std::move(vendor), &adapter, &log](std::string_view line) {
            ObserveCreatedPullRequest(state, vendor, adapter, line, &log);
            return false;
          }};
}

void SessionLineObservers::LogSecondaryRoots(const SecondaryRepoRoots& roots, RecorderLog& log) {
  std::string joined;
  for (const std::string& root : roots.Roots()) joined += (joined.empty() ? "" : ", ") + root;
  log.Log(recorder_log::kLogSecondaryRootsProbed, joined);
}

void SessionLineObservers::ObserveSecondaryRoots(WatchState& state, std::string_view vendor,
                                                 const std::vector<std::string_view>& lines, RecorderLog& log) {
  const auto repositories = state.vendor->Repositories();
  if (!repositories || !repositories->get().secondary_roots) return;
  SecondaryRepoRoots& roots = *repositories->get().secondary_roots;
  const size_t before = roots.Roots().size();
  for (std::string_view line : lines) roots.OnLine(vendor, line);
  if (roots.Roots().size() > before) LogSecondaryRoots(roots, log);
}

boost::asio::awaitable<void> SessionLineObservers::ApplyEvidenceScanAsync(WatchState& state, std::string_view vendor,
                                                                          const std::vector<std::string>& lines,
                                                                          bool final_pass, ThrottledBeat* beat) {
  const auto repositories = state.vendor->Repositories();
  if (!repositories || !repositories->get().repo_evidence || repositories->get().repo_evidence->Done()) co_return;
  RepoEvidenceScanner& evidence = *repositories->get().repo_evidence;
  const auto settle = [&state](RepositoryPayload repository) {
    state.repository = std::move(repository);
    state.repository_from_evidence = true;
  };
  for (const std::string& line : lines) {
    if (beat != nullptr) beat->Tick();
    if (std::optional<RepositoryPayload> found = co_await evidence.OnLineAsync(vendor, line)) {
      settle(std::move(*found));
      co_return;
    }
  }
  if (!final_pass) co_return;
  if (std::optional<RepositoryPayload> found = evidence.PromoteReadFallback()) settle(std::move(*found));
}

void SessionLineObservers::ObserveCreatedPullRequest(WatchState& state, std::string_view vendor,
                                                     const ICreatedPullRequestAdapter& adapter, std::string_view line,
                                                     RecorderLog* log) {
  adapter.Observe(line, state.created_pull_request_evidence);
  for (FoundPullRequest& found : state.created_pull_request_evidence.Drain()) {
    CreatedPullRequest& pr = found.pr;
    if (state.linked_pull_requests.contains(PullRequestRef{pr.owner, pr.repo_name, pr.number})) continue;
    if (std::find(state.created_pull_requests.begin(), state.created_pull_requests.end(), pr) !=
        state.created_pull_requests.end()) {
      continue;
    }
    if (log != nullptr) {
      log->Log(recorder_log::kLogCreatedPullRequest, pr.url, vendor, found.call_id ? " call " + *found.call_id : std::string(),
               pr.unconfirmed_at ? ", unconfirmed" : "");
    }
    state.created_pull_requests.push_back(std::move(pr));
  }
}

}  // namespace drav
