#include "recording/canonical/transcript_post.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <utility>

#include "core/contracts/canonical_batch_records.h"
#include "core/fs/path_safety.h"
#include "core/http/retry.h"
#include "core/recording/hook_spool.h"

namespace drav {

namespace {

// Canonical batches are posted as HTTP bodies; their routes escape the
// payloads for this as they assemble them.
constexpr json::Options kBodyOptions = json::ContextOptions();

json::DateTimeOffset NowOf(const Clock& clock) {
  return json::DateTimeOffset::FromUnixNanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.UtcNow().time_since_epoch()).count());
}

}  // namespace

TranscriptRoots::TranscriptRoots(std::vector<std::string> roots) : roots_(std::move(roots)) {}

std::optional<std::string> TranscriptRoots::Check(std::string_view path) const {
  if (path.empty() || path.front() != '/') return std::nullopt;
  Result<std::string> real = CanonicalPath::RealPath(path);
  if (!real) return std::nullopt;
  struct stat info {};
  if (::lstat(real->c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  for (const std::string& root : roots_) {
    Result<std::string> real_root = CanonicalPath::RealPath(root);
    if (real_root && PathIsUnder(*real, *real_root) && *real != *real_root) return *real;
  }
  return std::nullopt;
}

bool TranscriptRoots::AllowsRecording(std::string_view path) const {
  if (path.empty() || path.front() != '/') return false;
  const size_t slash = path.find_last_of('/');
  const std::string_view name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  Result<std::string> folder = CanonicalPath::RealPath(slash == 0 ? std::string_view("/") : path.substr(0, slash));
  if (!folder) return false;
  bool under = false;
  for (const std::string& root : roots_) {
    Result<std::string> real_root = CanonicalPath::RealPath(root);
    if (real_root && PathIsUnder(*folder, *real_root)) under = true;
  }
  if (!under) return false;
  struct stat info {};
  if (::lstat(std::string(path).c_str(), &info) != 0) return errno == ENOENT;
  return S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
}

boost::asio::awaitable<Result<std::unique_ptr<CanonicalRoute>>> TranscriptPost::RouteAsync(
    IngestCapability* capability, std::optional<std::string> vendor, std::string session_id,
    std::optional<std::string> agent_id, std::optional<std::string> transcript_path, int32_t first_line,
    std::chrono::milliseconds replay_timeout, const LineCaptureDecider& decider, const Clock& clock,
    CancelToken cancel) {
  using Answer = Result<std::unique_ptr<CanonicalRoute>>;
  if (capability == nullptr) co_return Answer(nullptr);
  if (first_line >= 1 && !transcript_path) co_return Answer(nullptr);
  const CanonicalRouteFacts facts{.vendor = vendor ? std::optional<std::string_view>(*vendor) : std::nullopt,
                                  .session_id = session_id,
                                  .agent_id = agent_id,
                                  .decider = decider,
                                  .wire = kBodyOptions.escaping};
  Answer chosen = co_await CanonicalRoute::ChooseAsync(facts, *capability, cancel);
  if (!chosen) co_return chosen.error();
  std::unique_ptr<CanonicalRoute> route = std::move(*chosen);
  if (!route) co_return Answer(nullptr);
  if (first_line < 1) co_return Answer(std::move(route));

  TimeLimit limit = co_await TimeLimit::Start(clock, replay_timeout, cancel);
  Result<bool> replayed = co_await route->ReplayAsync(*transcript_path, first_line, clock, limit.Token());
  if (!replayed) {
    if (replayed.error().IsCancelled() && cancel.IsCancelled()) co_return replayed.error();
    co_return Answer(nullptr);
  }
  if (!*replayed) co_return Answer(nullptr);
  co_return Answer(std::move(route));
}

boost::asio::awaitable<Result<HttpResponse>> TranscriptPost::SendOnceAsync(const HttpClient& client,
                                                                           std::string base_url,
                                                                           const TranscriptBatch& raw,
                                                                           std::optional<std::string> raw_json,
                                                                           CanonicalRoute* route, const Clock& clock,
                                                                           std::chrono::milliseconds timeout,
                                                                           CancelToken cancel) {
  if (route != nullptr && route->canonical()) {
    Result<std::shared_ptr<const CanonicalTranscriptBatch>> batch = route->Encode(raw, nullptr, NowOf(clock));
    Result<std::string> body = batch ? json::Write(**batch, kBodyOptions) : Result<std::string>(batch.error());
    if (!body && route->canonical()) route->FallBack();
    if (body) {
      Result<HttpResponse> response =
          co_await PostOnceAsync(client, base_url + std::string(kCanonicalTranscriptRoute), std::move(*body), clock,
                                 timeout, cancel, kJsonContentType);
      if (!response) co_return response;
      if (IsSuccessStatus(response->status)) {
        route->Acknowledged();
        co_return response;
      }
      if (HookSpool::IsRetryable(response->status)) co_return response;
      route->FallBack();
    }
  }
  std::string body;
  if (raw_json) {
    body = std::move(*raw_json);
  } else {
    Result<std::string> written = json::Write(raw);
    if (!written) co_return written.error();
    body = std::move(*written);
  }
  co_return co_await PostOnceAsync(client, base_url + std::string(kRawTranscriptRoute), std::move(body), clock,
                                   timeout, cancel, kJsonContentType);
}

SpooledTranscriptRoutes::SpooledTranscriptRoutes(HttpClient client, std::string base_url,
                                                 std::chrono::milliseconds replay_timeout, const Clock& clock,
                                                 const LineCaptureDecider& decider, const TranscriptRoots& roots)
    : client_(client),
      base_url_(base_url),
      replay_timeout_(replay_timeout),
      clock_(clock),
      decider_(decider),
      roots_(roots),
      capability_(std::move(client), std::move(base_url), clock, kSpoolCapabilityProbeTimeout) {}

boost::asio::awaitable<Result<std::shared_ptr<CanonicalRoute>>> SpooledTranscriptRoutes::ForAsync(
    const TranscriptBatch& raw, CancelToken cancel) {
  using Answer = Result<std::shared_ptr<CanonicalRoute>>;
  if (!raw.line_numbers || raw.line_numbers->empty()) co_return Answer(nullptr);
  auto key = std::make_pair(raw.session_id, raw.agent_id);
  const int32_t first = raw.line_numbers->front();
  if (auto cached = routes_.find(key); cached != routes_.end() && cached->second.next_line == first) {
    co_return Answer(cached->second.route);
  }
  std::optional<std::string> path;
  if (raw.transcript_path) path = roots_.Check(*raw.transcript_path);
  Result<std::unique_ptr<CanonicalRoute>> route =
      co_await TranscriptPost::RouteAsync(&capability_, raw.vendor, raw.session_id, raw.agent_id, path, first,
                                          replay_timeout_, decider_, clock_, cancel);
  if (!route) co_return route.error();
  std::shared_ptr<CanonicalRoute> shared = std::move(*route);
  routes_[key] = Entry{shared, static_cast<int64_t>(raw.line_numbers->back()) + 1};
  co_return Answer(shared);
}

}  // namespace drav
