#include "core/auth/workos_client.h"

#include "core/fs/user_home.h"
#include "core/http/brindaval_http_services.h"
#include "core/http/retry.h"
#include "core/http/url.h"
#include "core/json/json.h"

namespace drav {
namespace {

HttpRequest FormPost(std::string url, std::string form) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.Set("Accept", "application/json");
  request.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  request.body = std::move(form);
  return request;
}

}  // namespace

WorkOSClient::WorkOSClient(Shared<HttpClientFactory> http, const Clock& clock, WorkOSClientSettings settings)
    : http_(std::move(http)), clock_(clock), settings_(settings) {}

bool WorkOSClient::IsTransientStatus(int status) { return status == 408 || status == 429 || status >= 500; }

std::string WorkOSClient::SafeUrl(std::string_view url) { return UnusableUrlDiagnostic::Sanitize(url); }

boost::asio::awaitable<Result<WorkOSRefreshResult>> WorkOSClient::RefreshAsync(std::string api_base,
                                                                               std::string client_id,
                                                                               std::string refresh_token,
                                                                               CancelToken cancel) const {
  const Clock::SteadyTime start = clock_.SteadyNow();
  const auto within_budget = [&] {
    return clock_.SteadyNow() - start + settings_.refresh_timeout <= settings_.replay_budget;
  };
  bool unreadable_seen = false;
  for (;;) {
    auto attempt = co_await RefreshOnceAsync(api_base, client_id, refresh_token, cancel);
    if (!attempt) co_return attempt.error();
    auto& [response, kind] = *attempt;
    if (kind == Attempt::kRotated) co_return WorkOSRefreshResult{std::move(response), WorkOSRefreshOutcome::kRotated};
    if (kind == Attempt::kRefused) co_return WorkOSRefreshResult{std::nullopt, WorkOSRefreshOutcome::kRejected};
    unreadable_seen = unreadable_seen || kind == Attempt::kUnreadable;
    bool again = within_budget();
    if (again) {
      if (!co_await clock_.Wait(settings_.replay_backoff, cancel)) co_return Error::Cancelled();
      again = within_budget();
    }
    if (!again) {
      co_return WorkOSRefreshResult{std::nullopt, unreadable_seen ? WorkOSRefreshOutcome::kRejected
                                                                  : WorkOSRefreshOutcome::kTransportFailed};
    }
  }
}

boost::asio::awaitable<Result<std::pair<std::optional<WorkOSAuthResponse>, WorkOSClient::Attempt>>>
WorkOSClient::RefreshOnceAsync(std::string api_base, std::string client_id, std::string refresh_token,
                               CancelToken cancel) const {
  using Answer = std::pair<std::optional<WorkOSAuthResponse>, Attempt>;
  TimeLimit limit = co_await TimeLimit::Start(clock_, settings_.refresh_timeout, cancel);
  const HttpClient client = http_->Make(kWorkOSClientName);
  HttpRequest request = FormPost(api_base + "/user_management/authenticate",
                                 FormUrlEncode({{"grant_type", "refresh_token"},
                                                {"client_id", client_id},
                                                {"refresh_token", refresh_token}}));
  auto sent = co_await client.SendAsync(std::move(request), limit.Token());
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  // A failure to send, the attempt's own limit and a redirect (never
  // followed with a refresh token) all leave the token usable for a retry.
  if (!sent) co_return Answer{std::nullopt, Attempt::kTransient};
  if (!IsSuccessStatus(sent->status)) {
    co_return Answer{std::nullopt, IsTransientStatus(sent->status) || (sent->status >= 300 && sent->status < 400)
                                       ? Attempt::kTransient
                                       : Attempt::kRefused};
  }
  auto parsed = json::Read<std::optional<WorkOSAuthResponse>>(sent->body);
  if (!parsed || !parsed->has_value()) co_return Answer{std::nullopt, Attempt::kUnreadable};
  co_return Answer{std::move(**parsed), Attempt::kRotated};
}

boost::asio::awaitable<Result<MachineTokenMint>> WorkOSClient::MintAsync(MachineCredential credential,
                                                                         std::string token_url,
                                                                         CancelToken cancel) const {
  const std::string endpoint = SafeUrl(token_url);
  const HttpClient client = http_->Make(kWorkOSClientName);
  HttpRequest request = FormPost(token_url, FormUrlEncode({{"grant_type", "client_credentials"},
                                                           {"client_id", credential.client_id},
                                                           {"client_secret", credential.client_secret}}));
  auto sent = co_await client.SendAsync(std::move(request), cancel);
  if (cancel.IsCancelled() || (!sent && sent.error().IsCancelled())) co_return Error::Cancelled();
  MachineTokenMint mint;
  if (!sent) {
    mint.problem = "could not reach " + endpoint + ": " + StripControlCharacters(sent.error().message);
    co_return mint;
  }
  if (!IsSuccessStatus(sent->status)) {
    mint.problem = "the machine credential was rejected by " + endpoint + " (HTTP " + std::to_string(sent->status) +
                   "). Check DRAV_CLIENT_ID/DRAV_CLIENT_SECRET, or re-issue with 'drav machine create'.";
    co_return mint;
  }
  auto parsed = json::Read<std::optional<MachineTokenResponse>>(sent->body);
  if (!parsed || !parsed->has_value() || (*parsed)->access_token.empty()) {
    mint.problem = endpoint + " returned success with no access_token.";
    co_return mint;
  }
  mint.access_token = std::move((*parsed)->access_token);
  mint.expires_in = (*parsed)->expires_in;
  co_return mint;
}

}  // namespace drav
