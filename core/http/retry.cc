#include "core/http/retry.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/config/server_uri.h"

namespace drav {

namespace asio = boost::asio;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

namespace {

bool IsRetriableStatus(int status) { return status == 408 || status == 429 || status >= 500; }

Error BudgetFailure(milliseconds budget, milliseconds limit, std::optional<Error> cause) {
  bool failed = cause && IsRequestFailure(*cause);
  return Error::Make(HttpReason::kRequestFailed, RetryBudgetMessage(budget, limit, failed));
}

long long WholeSeconds(milliseconds duration) { return std::llround(static_cast<double>(duration.count()) / 1000.0); }

}  // namespace

asio::awaitable<Result<HttpResponse>> SendWithRetryAsync(SendFunction send, RetryOptions options, const Clock& clock,
                                                         CancelToken cancel) {
  const auto start = clock.SteadyNow();
  auto elapsed = [&] { return duration_cast<milliseconds>(clock.SteadyNow() - start); };
  milliseconds backoff = kFirstBackoffDelay;
  std::optional<HttpResponse> kept;
  std::optional<Error> last_error;
  std::optional<milliseconds> retry_after;

  for (;;) {
    milliseconds remaining = options.budget - elapsed();
    if (remaining <= milliseconds::zero()) break;
    if (options.guard && !options.guard()) co_return Error::Cancelled(std::string(kWithdrawnMessage));

    milliseconds attempt_limit = std::min(remaining, options.attempt_limit);
    Result<HttpResponse> result = Error::Cancelled();
    {
      TimeLimit limit = co_await TimeLimit::Start(clock, attempt_limit, cancel);
      result = co_await send(limit.Token());
    }

    if (result.has_value()) {
      if (!options.retry_on_status || !IsRetriableStatus(result->status)) co_return result;
      retry_after = RetryAfterOf(*result, clock);
      kept = std::move(*result);
      last_error.reset();
    } else {
      Error failure = result.error();
      bool cancelled = failure.IsCancelled();
      if (cancelled && cancel.IsCancelled()) co_return failure;
      if (!cancelled && !IsRequestFailure(failure)) co_return failure;
      if (cancelled && attempt_limit < options.attempt_limit && last_error && IsRequestFailure(*last_error)) {
        failure = std::move(*last_error);  // the attempt was cut short by the budget: the earlier failure is the cause
      }
      if (elapsed() >= options.budget) {
        if (kept) co_return std::move(*kept);
        co_return BudgetFailure(options.budget, options.attempt_limit, std::move(failure));
      }
      last_error = std::move(failure);
    }

    remaining = options.budget - elapsed();
    if (remaining <= milliseconds::zero()) continue;
    milliseconds wait = backoff;
    if (retry_after) wait = std::max(wait, *retry_after);
    retry_after.reset();
    wait = std::min(wait, remaining);
    if (!co_await clock.Wait(wait, cancel)) co_return Error::Cancelled();
    backoff = std::min(backoff * 2, kLongestBackoffDelay);
  }
  if (kept) co_return std::move(*kept);
  co_return BudgetFailure(options.budget, options.attempt_limit, std::move(last_error));
}

namespace {

HttpRequest MakeRequest(std::string method, std::string url, std::optional<std::string> body) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(body);
  return request;
}

SendFunction SendOf(const HttpClient& client, HttpRequest request) {
  return [client, request](CancelToken token) { return client.SendAsync(request, std::move(token)); };
}

asio::awaitable<Result<HttpResponse>> SendOnceAsync(HttpClient client, HttpRequest request, const Clock& clock,
                                                    milliseconds limit, CancelToken cancel) {
  TimeLimit time_limit = co_await TimeLimit::Start(clock, limit, cancel);
  co_return co_await client.SendAsync(std::move(request), time_limit.Token());
}

}  // namespace

asio::awaitable<Result<HttpResponse>> PostWithRetryAsync(const HttpClient& client, std::string url, std::string body,
                                                         const Clock& clock, std::optional<milliseconds> budget,
                                                         CancelToken cancel, bool retry_on_status, ResendGuard guard,
                                                         std::string_view content_type) {
  HttpRequest request = MakeRequest("POST", std::move(url), std::move(body));
  if (!content_type.empty()) request.headers.Set("Content-Type", std::string(content_type));
  if (guard) request = Guarded(std::move(request), guard);
  RetryOptions options{budget.value_or(kDefaultRetryBudget), kDefaultAttemptLimit, retry_on_status, std::move(guard)};
  return SendWithRetryAsync(SendOf(client, std::move(request)), std::move(options), clock, std::move(cancel));
}

asio::awaitable<Result<HttpResponse>> GetWithRetryAsync(const HttpClient& client, std::string url, const Clock& clock,
                                                        std::optional<milliseconds> budget, CancelToken cancel) {
  RetryOptions options{budget.value_or(kDefaultRetryBudget), kDefaultAttemptLimit, false, {}};
  return SendWithRetryAsync(SendOf(client, MakeRequest("GET", std::move(url), std::nullopt)), std::move(options),
                            clock, std::move(cancel));
}

asio::awaitable<Result<HttpResponse>> PostOnceAsync(const HttpClient& client, std::string url, std::string body,
                                                    const Clock& clock, milliseconds limit, CancelToken cancel,
                                                    std::string_view content_type, FailureBody failure_body) {
  HttpRequest request = MakeRequest("POST", std::move(url), std::move(body));
  if (!content_type.empty()) request.headers.Set("Content-Type", std::string(content_type));
  request.failure_body = failure_body;
  return SendOnceAsync(client, std::move(request), clock, limit, std::move(cancel));
}

asio::awaitable<Result<HttpResponse>> GetOnceAsync(const HttpClient& client, std::string url, const Clock& clock,
                                                   milliseconds limit, CancelToken cancel) {
  return SendOnceAsync(client, MakeRequest("GET", std::move(url), std::nullopt), clock, limit,
                       std::move(cancel));
}

HttpRequest Guarded(HttpRequest request, ResendGuard guard) {
  request.options.insert_or_assign(std::string(kResendGuardOption), std::move(guard));
  return request;
}

std::optional<milliseconds> RetryAfterOf(const HttpResponse& response, const Clock& clock) {
  auto value = response.headers.Get("Retry-After");
  if (!value) return std::nullopt;
  std::string text = *value;
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    char* end = nullptr;
    unsigned long long seconds = std::strtoull(text.c_str(), &end, 10);
    return milliseconds(static_cast<long long>(std::min<unsigned long long>(seconds, 1ULL << 40)) * 1000);
  }
  time_t date = curl_getdate(text.c_str(), nullptr);
  if (date == -1) return std::nullopt;
  auto now = clock.UtcNow();
  if (auto sent = response.headers.Get("Date")) {
    time_t sent_at = curl_getdate(sent->c_str(), nullptr);
    if (sent_at != -1) now = std::chrono::system_clock::from_time_t(sent_at);
  }
  auto wait = duration_cast<milliseconds>(std::chrono::system_clock::from_time_t(date) - now);
  return std::max(wait, milliseconds::zero());
}

std::string RetryBudgetMessage(milliseconds budget, milliseconds attempt_limit, bool failed) {
  std::string seconds = std::to_string(WholeSeconds(budget));
  std::string message = failed ? "Request failed, and the " + seconds + "s retry budget ran out."
                               : "Request got no answer within the " + seconds + "s retry budget.";
  if (attempt_limit < budget) {
    message += " Each attempt is limited to " + std::to_string(WholeSeconds(attempt_limit)) + "s.";
  }
  return message;
}

bool IsAcceptableUrl(std::optional<std::string_view> text) {
  if (!text) return false;
  auto parsed = ServerUri::Parse(*text);
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https");
}

std::string StripControlCharacters(std::optional<std::string_view> text) {
  std::string out;
  if (!text) return out;
  out.reserve(text->size());
  for (size_t i = 0; i < text->size(); ++i) {
    auto byte = static_cast<unsigned char>((*text)[i]);
    if (byte < 0x20 || byte == 0x7F) continue;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < text->size()) {
      auto next = static_cast<unsigned char>((*text)[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(byte));
  }
  return out;
}

}  // namespace drav
