#include "recording/recorder_log.h"
#include "recording/housekeeping/pull_request_links.h"

#include <algorithm>
#include <vector>

#include "core/async/await_all.h"
#include "core/base/ascii_text.h"
#include "core/git/git_repository.h"
#include "core/http/pr_ref_parser.h"
#include "core/http/retry.h"
#include "core/http/url.h"
#include "core/json/codec.h"
#include "recording/housekeeping/pull_request_detectors.h"
#include "recording/housekeeping/repository_detection.h"
#include "recording/housekeeping/time_allowance.h"
#include "recording/session_line_observers.h"

DRAV_JSON_INSTANTIATE(PullRequestLinkBody)

namespace drav {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

std::string LinkLabel(const RepositoryPayload& payload) {
  return payload.owner.value_or("") + "/" + payload.repo_name.value_or("") + "#" +
         (payload.pr_number ? std::to_string(*payload.pr_number) : "");
}

bool IsSuccess(int status) { return status >= 200 && status < 300; }

void Remove(std::vector<CreatedPullRequest>& list, const CreatedPullRequest& pr) {
  if (auto it = std::find(list.begin(), list.end(), pr); it != list.end()) list.erase(it);
}

void MoveToBack(std::vector<CreatedPullRequest>& list, const CreatedPullRequest& pr) {
  Remove(list, pr);
  list.push_back(pr);
}

std::chrono::system_clock::time_point TimeOf(const json::DateTimeOffset& at) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(at.ToUnixNanos())));
}

}  // namespace

PullRequestLinks::PullRequestLinks(std::string server_url, ConfigRoot config, std::string home,
                                   PullRequestLinkParts parts)
    : server_url_(std::move(server_url)), config_(std::move(config)), home_(std::move(home)), parts_(parts) {}

bool PullRequestLinks::SecondaryProbeDue(const WatchState& state, std::chrono::system_clock::time_point now) {
  const auto repositories = state.vendor->Repositories();
  if (!repositories) return false;
  const SessionRepositories& followed = *repositories;
  return followed.secondary_roots && !followed.secondary_roots->Roots().empty() &&
         now - followed.last_secondary_probe > kSecondaryProbeInterval;
}

std::optional<std::string> PullRequestLinks::PrimaryRoot(const WatchState& state,
                                                         const std::optional<std::string>& cwd) {
  if (state.repository_from_evidence) {
    const auto repositories = state.vendor->Repositories();
    return repositories && repositories->get().repo_evidence ? repositories->get().repo_evidence->Root()
                                                             : std::nullopt;
  }
  if (!cwd) return std::nullopt;
  return GitRepository::FindRoot(*cwd);
}

bool PullRequestLinks::CreatedJustBefore(std::optional<std::chrono::system_clock::time_point> created,
                                         std::chrono::system_clock::time_point observed) {
  return created && *created >= observed - kCreatedBefore && *created <= observed + kCreatedAfter;
}

asio::awaitable<bool> PullRequestLinks::PostLinkedPullRequestAsync(const std::string& session_id,
                                                                   const RepositoryPayload& payload,
                                                                   bool created_in_session, CancelToken cancel) {
  const std::string label = LinkLabel(payload);
  PullRequestLinkBody body{payload.owner,  payload.repo_name,   payload.pr_number, payload.pr_title,
                           payload.pr_url, payload.pr_head_ref, payload.branch,    std::nullopt};
  if (created_in_session) body.created_in_session = true;
  Result<std::string> text = json::Write(body);
  if (!text) {
    parts_.log.Log(recorder_log::kLogLinkFailed, label, text.error().message);
    co_return false;
  }
  const std::string url = server_url_ + "/api/sessions/" + PercentEncode(session_id) + "/pull-requests";
  const HttpClient client = parts_.http.ForBackground();
  std::optional<Result<HttpResponse>> response;
  CarriedCall post = [&]() -> asio::awaitable<Result<void>> {
    response = co_await PostWithRetryAsync(client, url, *text, parts_.time, std::nullopt, cancel, true, {},
                                           kJsonContentType);
    co_return Result<void>();
  };
  Result<void> carried = co_await parts_.carrier.CarryAsync(session_id, std::move(post));
  if (!carried || !response) {
    parts_.log.Log(recorder_log::kLogLinkFailed, label, carried ? std::string("no answer") : carried.error().message);
    co_return false;
  }
  if (!*response) {
    parts_.log.Log(recorder_log::kLogLinkFailed, label, response->error().message);
    co_return false;
  }
  if (!IsSuccess((*response)->status)) {
    parts_.log.Log(recorder_log::kLogLinkRefused, label, (*response)->status);
    co_return false;
  }
  parts_.log.Log(recorder_log::kLogLinked, label, created_in_session ? "created in the session" : "from a secondary checkout");
  co_return true;
}

asio::awaitable<bool> PullRequestLinks::PostWithinAsync(const std::string& session_id,
                                                        const RepositoryPayload& payload, bool created,
                                                        Clock::SteadyTime deadline, CancelSource& linked) {
  CancelSource done;
  bool ok = false;
  std::vector<asio::awaitable<void>> tasks;
  auto post = [&]() -> asio::awaitable<void> {
    ok = co_await PostLinkedPullRequestAsync(session_id, payload, created, linked.Token());
    done.Cancel();
  };
  auto watchdog = [&]() -> asio::awaitable<void> {
    if (co_await parts_.time.WaitUntil(deadline, done.Token())) linked.Cancel();
  };
  tasks.push_back(post());
  tasks.push_back(watchdog());
  co_await AwaitAll(std::move(tasks));
  co_return ok;
}

asio::awaitable<void> PullRequestLinks::LinkCreatedPullRequestsAsync(WatchState& state, std::string session_id,
                                                                    milliseconds budget, CancelToken cancel,
                                                                    bool final_pass) {
  if (state.created_pull_requests.empty() || budget <= milliseconds::zero()) co_return;
  const TimeAllowance remaining(parts_.time, budget);
  const Clock::SteadyTime deadline = parts_.time.SteadyNow() + budget;
  CancelSource linked = CancelSource::LinkedTo(cancel);
  const std::vector<CreatedPullRequest> snapshot = state.created_pull_requests;
  for (const CreatedPullRequest& pr : snapshot) {
    const milliseconds left = remaining.Remaining();
    if (left <= milliseconds::zero() || linked.IsCancelled()) break;
    parts_.beat.Beat();
    const PullRequestRef ref{pr.owner, pr.repo_name, pr.number};
    if (state.linked_pull_requests.contains(ref)) {
      Remove(state.created_pull_requests, pr);
      continue;
    }
    const milliseconds wait = std::min<milliseconds>(left / 2, kLongestDescriptionWait);
    const std::optional<PrInfo> description =
        co_await GitHubPrDetector::DescribeAsync(pr.url, pr.number, home_, wait, parts_.runner);
    if (linked.IsCancelled()) {
      MoveToBack(state.created_pull_requests, pr);
      break;
    }
    if (!description && !(final_pass && !pr.unconfirmed_at)) {
      MoveToBack(state.created_pull_requests, pr);
      continue;
    }
    if (pr.unconfirmed_at && !CreatedJustBefore(description && description->created_at
                                                    ? std::optional(TimeOf(*description->created_at))
                                                    : std::nullopt,
                                                *pr.unconfirmed_at)) {
      // The described request is not the one seen created.
      Remove(state.created_pull_requests, pr);
      continue;
    }
    RepositoryPayload payload;
    payload.host = std::string(GitProviderRouter::kPublicGitHubHost);
    payload.owner = pr.owner;
    payload.repo_name = pr.repo_name;
    payload.pr_number = pr.number;
    payload.pr_url = pr.url;
    if (description) {
      payload.pr_title = description->title;
      payload.branch = description->head_ref;
      payload.pr_head_ref = description->head_ref;
    }
    const bool posted = co_await PostWithinAsync(session_id, payload, true, deadline, linked);
    if (linked.IsCancelled()) {
      if (posted) {
        state.linked_pull_requests.insert(ref);
        Remove(state.created_pull_requests, pr);
      } else {
        MoveToBack(state.created_pull_requests, pr);
      }
      break;
    }
    if (posted) {
      state.linked_pull_requests.insert(ref);
      Remove(state.created_pull_requests, pr);
    } else {
      MoveToBack(state.created_pull_requests, pr);
    }
  }
}

asio::awaitable<void> PullRequestLinks::LinkSecondaryPullRequestsAsync(WatchState& state, std::string session_id,
                                                                      milliseconds budget, CancelToken cancel) {
  const auto repositories = state.vendor->Repositories();
  if (!repositories || !repositories->get().secondary_roots || budget <= milliseconds::zero()) co_return;
  SessionRepositories& followed = *repositories;
  const std::vector<std::string> roots = followed.secondary_roots->Roots();
  if (roots.empty()) co_return;
  const TimeAllowance remaining(parts_.time, budget);
  const Clock::SteadyTime deadline = parts_.time.SteadyNow() + budget;
  CancelSource linked = CancelSource::LinkedTo(cancel);
  size_t start = 0;
  if (followed.next_secondary_root) {
    if (auto it = std::find(roots.begin(), roots.end(), *followed.next_secondary_root); it != roots.end()) {
      start = static_cast<size_t>(it - roots.begin());
    }
  }
  for (size_t p = 0; p < roots.size(); ++p) {
    const milliseconds left = remaining.Remaining();
    if (left <= milliseconds::zero() || linked.IsCancelled()) break;
    const size_t i = (start + p) % roots.size();
    followed.next_secondary_root = roots[(i + 1) % roots.size()];
    parts_.beat.Beat();
    const std::optional<RepositoryPayload> detected = co_await RepositoryDetection::DetectRepositoryAsync(
        parts_.router, config_, roots[i], parts_.time, left, true, parts_.runner);
    if (linked.IsCancelled()) break;
    if (!detected || !detected->pr_number || !detected->pr_url) continue;
    const std::optional<UrlHostPort> host = AbsoluteUrlHostPort(*detected->pr_url);
    if (!host || !EqualsIgnoreAsciiCase(host->host, GitProviderRouter::kPublicGitHubHost)) continue;
    std::string owner;
    std::string repo;
    int32_t number = 0;
    if (!PrRefParser::TryParse(*detected->pr_url, owner, repo, number) || number != *detected->pr_number) continue;
    const PullRequestRef ref{owner, repo, number};
    if (state.linked_pull_requests.contains(ref)) continue;
    RepositoryPayload payload = *detected;
    payload.owner = owner;
    payload.repo_name = repo;
    const bool posted = co_await PostWithinAsync(session_id, payload, false, deadline, linked);
    if (posted) state.linked_pull_requests.insert(ref);
    if (linked.IsCancelled()) break;
  }
}

void PullRequestLinks::ObserveSubagentCheckouts(WatchState& state, bool final_pass) {
  const auto repositories = state.vendor->Repositories();
  if (!repositories || !repositories->get().secondary_roots) return;
  SessionRepositories& followed = *repositories;
  const size_t before = followed.secondary_roots->Roots().size();
  followed.FeedCheckouts(final_pass);
  if (followed.secondary_roots->Roots().size() > before) {
    SessionLineObservers::LogSecondaryRoots(*followed.secondary_roots, parts_.log);
  }
}

}  // namespace drav
