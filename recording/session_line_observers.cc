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
  if (!state.secondary_roots) return;
  const size_t before = state.secondary_roots->Roots().size();
  for (std::string_view line : lines) state.secondary_roots->OnLine(vendor, line);
  if (state.secondary_roots->Roots().size() > before) LogSecondaryRoots(*state.secondary_roots, log);
}

boost::asio::awaitable<void> SessionLineObservers::ApplyEvidenceScanAsync(WatchState& state, std::string_view vendor,
                                                                          const std::vector<std::string>& lines,
                                                                          bool final_pass, ThrottledBeat* beat) {
  if (!state.repo_evidence || state.repo_evidence->Done()) co_return;
  const auto settle = [&state](RepositoryPayload repository) {
    state.repository = std::move(repository);
    state.repository_from_evidence = true;
  };
  for (const std::string& line : lines) {
    if (beat != nullptr) beat->Tick();
    if (std::optional<RepositoryPayload> found = co_await state.repo_evidence->OnLineAsync(vendor, line)) {
      settle(std::move(*found));
      co_return;
    }
  }
  if (!final_pass) co_return;
  if (std::optional<RepositoryPayload> found = state.repo_evidence->PromoteReadFallback()) settle(std::move(*found));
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
