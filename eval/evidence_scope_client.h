#pragma once

// The client of one evaluation run's evidence scope: a server-held,
// versioned manifest of the session's evidence sources, named by a token
// that every evidence read presents. It resolves the manifest page by page
// (with a hold when the server offers them, so the scope does not move
// while judges read it), keeps a deadline on the daemon's own clock, makes
// sure before each phase that the scope stands and lasts long enough
// (renewing the hold or re-reading the manifest), and at the end releases
// the hold, recovering one whose creation answer never arrived.
//
// Every outcome is an EvidenceScopeStatus: HTTP and transport failures are
// recorded in LastError, never thrown. Only the caller's cancellation ends
// an operation early (reason "cancelled"). One run uses the client from one
// flow at a time; only DisposeAsync may meet another DisposeAsync.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/http/http_handler.h"
#include "core/json/values.h"
#include "core/wire/eval_evidence_records.h"
#include "eval/evidence_route.h"

namespace drav {

enum class EvidenceScopeStatus {
  kOk = 0,
  kNotVisible = 1,    // 404: the session or its scope is not visible to this client
  kMoved = 2,         // 409, or another scope version than the one held
  kUnauthorized = 3,  // 401
  kFailed = 4,        // anything else; LastError says what
};
// "Ok", "NotVisible", "Moved", "Unauthorized", "Failed".
std::string_view ToString(EvidenceScopeStatus status);

// The resolved scope.
struct EvidenceScopeState {
  std::string scope_version;
  std::string root_session_id;
  bool complete = false;
  std::vector<std::string> incomplete_reasons;
  std::vector<EvidenceSourceDto> sources;  // of every page, in page order
  std::string token;                       // the hold's token when held
  // Until when the scope may be used, on the daemon's clock.
  json::DateTimeOffset deadline;
  // The expires_at of the page that last set the deadline.
  std::optional<json::DateTimeOffset> server_expires_at;
  bool held = false;

  bool operator==(const EvidenceScopeState&) const = default;
};

// The phase budgets of an evidence-route run.
struct EvidencePhaseTimeouts {
  static constexpr std::chrono::seconds kPrepare{45};
  static constexpr std::chrono::seconds kQuestion{std::chrono::minutes(13)};  // the retrieval question headroom
  static constexpr std::chrono::seconds kFinalize{std::chrono::minutes(17)};  // the retrospective headroom
};

class EvidenceScopeClient {
 public:
  // The lifetime of a scope whose first page lacks issued_at or expires_at.
  static constexpr std::chrono::seconds kDefaultLifetime{std::chrono::minutes(30)};
  static constexpr int kMaxManifestPages = 10;
  static constexpr std::chrono::seconds kFinalizeHeadroom{60};
  // 60 s and the certification's 90 s.
  static constexpr std::chrono::seconds kCertificationHeadroom{150};
  // 60 s, the retrospective judge's 15 min and 60 s.
  static constexpr std::chrono::seconds kRetrospectiveHeadroom{std::chrono::minutes(17)};
  // The whole release, recovery included.
  static constexpr std::chrono::seconds kReleaseTimeout{10};
  // What stands for a renewal's failure that left no error of its own.
  static constexpr std::string_view kNoRenewalText = "could not renew the evidence scope";

  // `http` sends every request (its handlers bring authentication and the
  // request time-out); `clock` keeps every deadline and the release's limit.
  // `use_holds`: the catalog said the server holds scopes.
  EvidenceScopeClient(const HttpClient& http, std::string server_url, std::string session_id, const Clock& clock,
                      bool use_holds);

  // What a question's judge run needs left: 60 s, the route's judge limit
  // (5 min one-shot, 10 min retrieval), 30 s and the certification's 90 s.
  static std::chrono::seconds QuestionHeadroom(EvidenceRoute route);

  // Resolves the whole manifest (taking a hold with `use_holds`); on kOk,
  // state() is set.
  boost::asio::awaitable<Result<EvidenceScopeStatus>> ResolveAsync(CancelToken cancel);
  // Probes whether the resolved scope still stands; changes no state. Fails
  // with "invalid_operation" before a successful resolve.
  boost::asio::awaitable<Result<EvidenceScopeStatus>> ReopenAsync(CancelToken cancel);
  // Makes sure the scope stands and that its deadline lies more than
  // `headroom` ahead, renewing the hold (held) or re-reading the manifest.
  boost::asio::awaitable<Result<EvidenceScopeStatus>> EnsureScopeAsync(std::chrono::nanoseconds headroom,
                                                                       CancelToken cancel);
  // Releases the hold, if any, within kReleaseTimeout on the clock, whatever
  // the caller's cancellation; never fails (the outcome is in
  // release_failure()). A second call finds nothing to release.
  boost::asio::awaitable<void> DisposeAsync();

  const std::optional<EvidenceScopeState>& state() const { return state_; }
  const std::optional<std::string>& last_error() const { return last_error_; }
  // The last error, else `fallback`.
  std::string LastErrorOr(std::string_view fallback) const { return last_error_.value_or(std::string(fallback)); }
  std::optional<std::string> release_failure() const;
  bool hold_declined() const { return hold_declined_; }

 private:
  struct Page {
    std::optional<EvidenceScopeManifestDto> manifest;
    EvidenceScopeStatus status = EvidenceScopeStatus::kFailed;
  };
  struct Fetched {
    std::optional<EvidenceScopeState> state;
    EvidenceScopeStatus status = EvidenceScopeStatus::kFailed;
  };
  enum class FirstPage { kTakeHold, kPlainRead };

  std::string Url(std::string_view query) const;
  std::string Route(std::string_view name) const;
  boost::asio::awaitable<Result<Page>> SendPageAsync(std::string method, std::string url,
                                                     std::optional<std::string> body, CancelToken cancel);
  boost::asio::awaitable<Result<Page>> TakeHoldAsync(CancelToken cancel);
  boost::asio::awaitable<Result<Fetched>> FetchAllPagesAsync(FirstPage first, CancelToken cancel);
  boost::asio::awaitable<Result<EvidenceScopeStatus>> RenewAsync(EvidenceScopeState state, CancelToken cancel);
  boost::asio::awaitable<std::optional<std::string>> RecoverHoldAsync(std::string request_text, CancelToken cancel);
  boost::asio::awaitable<void> ReleaseAsync();
  std::chrono::nanoseconds Lifetime(const EvidenceScopeManifestDto& manifest) const;
  void SetReleaseFailure(std::string text);
  void Fail(std::string message) { last_error_ = std::move(message); }

  HttpClient http_;
  std::string server_url_;
  std::string session_id_;
  const Clock& clock_;
  bool use_holds_;

  std::optional<EvidenceScopeState> state_;
  std::optional<std::string> last_error_;
  bool hold_declined_ = false;

  // Taken by exchange under the lock, so that of two releases one finds them.
  mutable std::mutex release_mutex_;
  std::optional<std::string> hold_token_;
  std::optional<std::string> pending_hold_request_;
  std::optional<std::string> release_failure_;
};

}  // namespace drav
