/*
 * Resolves one session's evidence scope on the server, keeps it alive and finally releases it.
 * ResolveAsync gets the first manifest page by taking a hold or by a plain read, follows the
 * cursors to the last page and stores the outcome in state_. EnsureScopeAsync builds on that
 * state: it reopens the scope and, when too little time is left, renews the hold or reads the
 * manifest again. DisposeAsync gives the hold back, using hold_token_ or, without one, the request
 * kept in pending_hold_request_; release_mutex_ guards both.
 */
#include "eval/evidence_scope_client.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "core/base/ascii_text.h"
#include "core/fs/secure_random.h"
#include "core/http/url.h"
#include "core/json/json.h"
#include "eval/evidence_http.h"

namespace drav {
namespace {

// Makes the same four choices as the request body in TakeHoldAsync; change both together, or a
// held and a plain read would ask for different scopes.
constexpr std::string_view kPlainFirstPageQuery =
    "continuations=false&delegates=true&adopted_children=false&include_plans=true";
constexpr std::string_view kUnauthorizedText = "authentication failed \xE2\x80\x94 run 'drav login' to re-authenticate";
constexpr std::string_view kReleaseFailurePrefix = "could not release the evidence scope hold: ";
constexpr std::string_view kRecoveryFailurePrefix = "could not recover the evidence scope hold to release it: ";
constexpr size_t kHoldRequestIdDigits = 32;

// A renewal, refresh or reopen that meets a scope the server no longer shows
// or that moved: either way, the scope this run holds is gone.
EvidenceScopeStatus MovedUnlessAuthOrFailure(EvidenceScopeStatus status) {
  // kUnauthorized and kFailed pass through unchanged, because they do not tell whether the scope
  // still stands.
  return status == EvidenceScopeStatus::kNotVisible ? EvidenceScopeStatus::kMoved : status;
}

std::string ScopeHoldBody(std::string_view token) {
  return json::Write(EvidenceScopeHoldRequestDto{.token = std::string(token)}).value();
}

int64_t ScopeUtcTicks(std::chrono::system_clock::time_point at) { return json::DateTimeOffset::FromSystemTime(at).utc_ticks; }

}  // namespace

std::string_view ToString(EvidenceScopeStatus status) {
  switch (status) {
    case EvidenceScopeStatus::kOk:
      return "Ok";
    case EvidenceScopeStatus::kNotVisible:
      return "NotVisible";
    case EvidenceScopeStatus::kMoved:
      return "Moved";
    case EvidenceScopeStatus::kUnauthorized:
      return "Unauthorized";
    case EvidenceScopeStatus::kFailed:
      return "Failed";
  }
  return "Failed";
}

EvidenceScopeClient::EvidenceScopeClient(const HttpClient& http, std::string server_url, std::string session_id,
                                         const Clock& clock, bool use_holds)
    : http_(http),
      server_url_(std::move(server_url)),
      session_id_(std::move(session_id)),
      clock_(clock),
      use_holds_(use_holds) {}

// Adds fixed margins to the judge's limit: 60 + 300 + 30 + 90 = 480 seconds for one-shot, 60 + 600
// + 30 + 90 = 780 for retrieval. The 5 and 10 minutes repeat the default judge timeouts in
// EvidenceRunSetup, so a change to one belongs in the other.
std::chrono::seconds EvidenceScopeClient::QuestionHeadroom(EvidenceRoute route) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  const seconds judge_limit = route == EvidenceRoute::kOneShot    ? seconds(minutes(5))
                              : route == EvidenceRoute::kRetrieval ? seconds(minutes(10))
                                                                   : throw std::out_of_range("route");
  return seconds(60) + judge_limit + seconds(30) + seconds(90);
}

std::string EvidenceScopeClient::Url(std::string_view query) const {
  return EvidenceSessionUrl(server_url_, session_id_) + "/evidence-scope?" + std::string(query);
}

std::string EvidenceScopeClient::Route(std::string_view name) const {
  return EvidenceSessionUrl(server_url_, session_id_) + "/evidence-scope/" + std::string(name);
}

std::optional<std::string> EvidenceScopeClient::release_failure() const {
  std::lock_guard lock(release_mutex_);
  return release_failure_;
}

void EvidenceScopeClient::SetReleaseFailure(std::string text) {
  std::lock_guard lock(release_mutex_);
  release_failure_ = std::move(text);
}

// Falls back to kDefaultLifetime when either time is missing. One tick is 100 ns, hence the
// factor: times 36,000,000,000 ticks apart give 3,600 seconds, one hour.
std::chrono::nanoseconds EvidenceScopeClient::Lifetime(const EvidenceScopeManifestDto& manifest) const {
  if (!manifest.issued_at || !manifest.expires_at) return kDefaultLifetime;
  // Only the server's two times are compared, so a skew between its clock
  // and ours does not move the deadline.
  return std::chrono::nanoseconds((manifest.expires_at->utc_ticks - manifest.issued_at->utc_ticks) * 100);
}

// Sends the manifest requests for the other methods and sorts the answers. The Result is an error
// only when the caller cancelled; other failures come back as a Page whose status tells them
// apart. A status of kOk goes with a manifest, which callers dereference after checking the status
// alone.
boost::asio::awaitable<Result<EvidenceScopeClient::Page>> EvidenceScopeClient::SendPageAsync(
    std::string method, std::string url, std::optional<std::string> body, CancelToken cancel) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = url;
  if (body) {
    request.headers.Set("Content-Type", "application/json; charset=utf-8");
    request.body = std::move(body);
  }
  Result<HttpResponse> response = co_await http_.SendAsync(std::move(request), cancel);
  if (!response) {
    // The caller's token is asked first: a cancelled error while that token is untouched counts as
    // a timeout.
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    if (response.error().IsCancelled()) {
      Fail("the evidence scope request timed out");
    } else {
      Fail("server unreachable: " + EvidenceFailureText(response.error(), url));
    }
    co_return Page{};
  }
  const int status = response->status;
  if (status == 401) {
    Fail(std::string(kUnauthorizedText));
    co_return Page{std::nullopt, EvidenceScopeStatus::kUnauthorized};
  }
  // Neither 404 nor 409 records a message through Fail; RecoverHoldAsync relies on that when it
  // picks its text.
  if (status == 404) co_return Page{std::nullopt, EvidenceScopeStatus::kNotVisible};
  if (status == 409) co_return Page{std::nullopt, EvidenceScopeStatus::kMoved};
  if (!IsSuccessStatus(status)) {
    Fail("failed to resolve the evidence scope: HTTP " + std::to_string(status));
    co_return Page{};
  }
  if (TrimAscii(response->body) == "null") {
    Fail("the evidence scope response was empty");
    co_return Page{};
  }
  Result<EvidenceScopeManifestDto> manifest = json::Read<EvidenceScopeManifestDto>(response->body);
  if (!manifest) {
    Fail("the evidence scope response was not valid JSON: " + manifest.error().message);
    co_return Page{};
  }
  co_return Page{std::move(*manifest), EvidenceScopeStatus::kOk};
}

boost::asio::awaitable<Result<EvidenceScopeClient::Page>> EvidenceScopeClient::TakeHoldAsync(CancelToken cancel) {
  // Checked before the request is recorded, so a call cancelled here leaves no request of its own
  // for the release to recover.
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  const EvidenceScopeHoldCreateRequestDto hold{.request_id = RandomHex(kHoldRequestIdDigits),
                                               .continuations = false,
                                               .delegates = true,
                                               .adopted_children = false,
                                               .include_plans = true};
  std::string text = json::Write(hold).value();
  {
    std::lock_guard lock(release_mutex_);
    pending_hold_request_ = text;
  }
  Result<Page> page = co_await SendPageAsync("POST", Route("holds"), std::move(text), cancel);
  // Without an answer the server may still have made the hold: the release
  // asks for it again with the same request.
  if (page && page->manifest) {
    // An answer without a manifest, such as a 404 or 409, does not get here: the request stays
    // pending and is left for ReleaseAsync.
    std::lock_guard lock(release_mutex_);
    pending_hold_request_.reset();
  }
  co_return page;
}

boost::asio::awaitable<Result<EvidenceScopeClient::Fetched>> EvidenceScopeClient::FetchAllPagesAsync(
    FirstPage first, CancelToken cancel) {
  // Taken before the request, so the deadline errs on the early side: sent at 12:00:00 and
  // answered at 12:00:05 with a lifetime of one hour, the scope counts as ending at 13:00:00.
  const std::chrono::system_clock::time_point started = clock_.UtcNow();
  Result<Page> got = first == FirstPage::kTakeHold
                         ? co_await TakeHoldAsync(cancel)
                         : co_await SendPageAsync("GET", Url(kPlainFirstPageQuery), std::nullopt, cancel);
  if (!got) co_return got.error();
  if (got->status != EvidenceScopeStatus::kOk) co_return Fetched{std::nullopt, got->status};
  EvidenceScopeManifestDto& head = *got->manifest;
  // held has three states: true records the token, false notes that the server declined, and
  // absent does neither. The token is recorded before further pages are read, so a failure on one
  // of them still leaves the release a hold to give back.
  if (head.held == true) {
    std::lock_guard lock(release_mutex_);
    hold_token_ = head.token;
  } else if (head.held == false) {
    hold_declined_ = true;
  }
  std::vector<EvidenceSourceDto> sources = std::move(head.sources);
  int pages = 1;
  std::optional<std::string> cursor = head.next_cursor;
  while (cursor) {
    // pages already counts the first one, so the limit includes it; a manifest of exactly
    // kMaxManifestPages pages passes, since its last page has no cursor.
    if (pages >= kMaxManifestPages) {
      Fail("the evidence scope manifest exceeded " + std::to_string(kMaxManifestPages) + " pages");
      co_return Fetched{};
    }
    Result<Page> next = co_await SendPageAsync("GET", Url("cursor=" + PercentEncode(*cursor)), std::nullopt, cancel);
    if (!next) co_return next.error();
    if (next->status != EvidenceScopeStatus::kOk) co_return Fetched{std::nullopt, next->status};
    // Sources from two versions must not be mixed in one list, so a change between pages ends the
    // read.
    if (next->manifest->scope_version != head.scope_version) co_return Fetched{std::nullopt, EvidenceScopeStatus::kMoved};
    for (EvidenceSourceDto& source : next->manifest->sources) sources.push_back(std::move(source));
    cursor = next->manifest->next_cursor;
    ++pages;
  }
  const int64_t lifetime_ticks = Lifetime(head).count() / 100;
  EvidenceScopeState state{.scope_version = std::move(head.scope_version),
                           .root_session_id = std::move(head.root_session_id),
                           .complete = head.complete,
                           .incomplete_reasons = std::move(head.incomplete_reasons),
                           .sources = std::move(sources),
                           .token = std::move(head.token),
                           .deadline = json::DateTimeOffset{ScopeUtcTicks(started) + lifetime_ticks, 0},
                           .server_expires_at = head.expires_at,
                           .held = head.held.value_or(false)};
  co_return Fetched{std::move(state), EvidenceScopeStatus::kOk};
}

boost::asio::awaitable<Result<EvidenceScopeStatus>> EvidenceScopeClient::ResolveAsync(CancelToken cancel) {
  Result<Fetched> fetched =
      co_await FetchAllPagesAsync(use_holds_ ? FirstPage::kTakeHold : FirstPage::kPlainRead, cancel);
  if (!fetched) co_return fetched.error();
  // Any other status leaves state_ as it was.
  if (fetched->status == EvidenceScopeStatus::kOk) state_ = std::move(fetched->state);
  co_return fetched->status;
}

boost::asio::awaitable<Result<EvidenceScopeStatus>> EvidenceScopeClient::ReopenAsync(CancelToken cancel) {
  if (!state_) co_return Error::Make(ErrorReason::kInvalidOperation, "the scope has not been resolved");
  // The token goes in as the cursor. The answer serves only to compare versions; its token and
  // times are not taken over.
  Result<Page> page = co_await SendPageAsync("GET", Url("cursor=" + PercentEncode(state_->token)), std::nullopt, cancel);
  if (!page) co_return page.error();
  if (page->status != EvidenceScopeStatus::kOk) co_return MovedUnlessAuthOrFailure(page->status);
  co_return page->manifest->scope_version == state_->scope_version ? EvidenceScopeStatus::kOk
                                                                    : EvidenceScopeStatus::kMoved;
}

boost::asio::awaitable<Result<EvidenceScopeStatus>> EvidenceScopeClient::EnsureScopeAsync(
    std::chrono::nanoseconds headroom, CancelToken cancel) {
  Result<EvidenceScopeStatus> reopened = co_await ReopenAsync(cancel);
  if (!reopened || *reopened != EvidenceScopeStatus::kOk) co_return reopened;
  // The reopen has shown that state_ is set. A copy is changed and stored only on success, so a
  // failed renewal or refresh leaves the old state whole.
  EvidenceScopeState state = *state_;
  const int64_t left_ticks = state.deadline.utc_ticks - ScopeUtcTicks(clock_.UtcNow());
  // The comparison is strict: with a headroom of 480 seconds, 481 left is enough, while exactly
  // 480 leads to a renewal or refresh.
  if (std::chrono::nanoseconds(left_ticks * 100) > headroom) co_return EvidenceScopeStatus::kOk;
  if (state.held) co_return co_await RenewAsync(std::move(state), cancel);
  Result<Fetched> fetched = co_await FetchAllPagesAsync(FirstPage::kPlainRead, cancel);
  if (!fetched) co_return fetched.error();
  if (fetched->status != EvidenceScopeStatus::kOk) co_return MovedUnlessAuthOrFailure(fetched->status);
  if (fetched->state->scope_version != state.scope_version) co_return EvidenceScopeStatus::kMoved;
  // The version is unchanged, so the known sources stay; just the token and the two times are
  // replaced.
  state.token = std::move(fetched->state->token);
  state.deadline = fetched->state->deadline;
  state.server_expires_at = fetched->state->server_expires_at;
  state_ = std::move(state);
  co_return EvidenceScopeStatus::kOk;
}

boost::asio::awaitable<Result<EvidenceScopeStatus>> EvidenceScopeClient::RenewAsync(EvidenceScopeState state,
                                                                                     CancelToken cancel) {
  const std::chrono::system_clock::time_point started = clock_.UtcNow();
  Result<Page> page = co_await SendPageAsync("POST", Route("renewal"), ScopeHoldBody(state.token), cancel);
  if (!page) co_return page.error();
  if (page->status != EvidenceScopeStatus::kOk) co_return MovedUnlessAuthOrFailure(page->status);
  EvidenceScopeManifestDto& renewed = *page->manifest;
  {
    // Recorded whatever the version, so that the release finds the hold.
    std::lock_guard lock(release_mutex_);
    hold_token_ = renewed.token;
  }
  if (renewed.scope_version != state.scope_version) co_return EvidenceScopeStatus::kMoved;
  state.token = renewed.token;
  state.deadline = json::DateTimeOffset{ScopeUtcTicks(started) + Lifetime(renewed).count() / 100, 0};
  state.server_expires_at = renewed.expires_at;
  state_ = std::move(state);
  co_return EvidenceScopeStatus::kOk;
}

// Sends the stored text, with its original request id, straight through SendPageAsync;
// TakeHoldAsync would draw a new id and record another pending request. An empty result means
// there is no token to delete with, and a failure message has been set unless the server answered
// kOk without a hold.
boost::asio::awaitable<std::optional<std::string>> EvidenceScopeClient::RecoverHoldAsync(std::string request_text,
                                                                                          CancelToken cancel) {
  Result<Page> page = co_await SendPageAsync("POST", Route("holds"), std::move(request_text), cancel);
  if (!page) {
    SetReleaseFailure(std::string(kRecoveryFailurePrefix) + page.error().message);
    co_return std::nullopt;
  }
  if (page->status != EvidenceScopeStatus::kOk) {
    // Unauthorized and Failed recorded their message in this request; the
    // other statuses record none, and an older message would name another
    // failure.
    const bool recorded = page->status == EvidenceScopeStatus::kUnauthorized ||
                          page->status == EvidenceScopeStatus::kFailed;
    SetReleaseFailure(std::string(kRecoveryFailurePrefix) +
                      (recorded && last_error_ ? *last_error_ : std::string(ToString(page->status))));
    co_return std::nullopt;
  }
  if (page->manifest->held == true) co_return page->manifest->token;
  co_return std::nullopt;
}

// Turns exceptions into a recorded failure, because EvidenceRunSetup::DisposeAsync deletes the run
// directory right after this and must get there.
boost::asio::awaitable<void> EvidenceScopeClient::DisposeAsync() {
  try {
    co_await ReleaseAsync();
  } catch (const std::exception& failure) {
    SetReleaseFailure(std::string(kReleaseFailurePrefix) + failure.what());
  }
}

boost::asio::awaitable<void> EvidenceScopeClient::ReleaseAsync() {
  std::optional<std::string> token;
  std::optional<std::string> pending;
  {
    // Before the first suspension: of two releases, one takes them.
    std::lock_guard lock(release_mutex_);
    token = std::exchange(hold_token_, std::nullopt);
    if (!token) pending = std::exchange(pending_hold_request_, std::nullopt);
  }
  if (!token && !pending) co_return;
  // The release's own limit: the caller's cancellation never reaches it.
  TimeLimit limit = co_await TimeLimit::Start(clock_, kReleaseTimeout, CancelToken{});
  // The recovery and the DELETE share this one limit; time spent on the first is gone for the
  // second.
  if (!token) {
    token = co_await RecoverHoldAsync(std::move(*pending), limit.Token());
    if (!token) co_return;
  }
  HttpRequest request;
  request.method = "DELETE";
  request.url = Route("hold");
  request.headers.Set("Content-Type", "application/json; charset=utf-8");
  request.body = ScopeHoldBody(*token);
  const std::string url = request.url;
  Result<HttpResponse> response = co_await http_.SendAsync(std::move(request), limit.Token());
  if (!response) {
    SetReleaseFailure(std::string(kReleaseFailurePrefix) + EvidenceFailureText(response.error(), url));
  } else if (!IsSuccessStatus(response->status)) {
    // An answer such as 404 counts as a failure here too, and the text then ends in "HTTP 404".
    SetReleaseFailure(std::string(kReleaseFailurePrefix) + "HTTP " + std::to_string(response->status));
  }
}

}  // namespace drav
