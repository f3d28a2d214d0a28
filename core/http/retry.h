#pragma once

// Request operations for calls to the server: one attempt bounded by a time
// limit, or attempts repeated within an overall budget with exponential
// back-off (250 ms doubling to 4 s, no jitter), the server's Retry-After
// honoured, and a clear failure once the budget is spent.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/http/http_handler.h"
#include "core/http/http_message.h"
#include "core/async/clock.h"

namespace drav {

inline constexpr std::chrono::milliseconds kDefaultRetryBudget{30'000};
inline constexpr std::chrono::milliseconds kDefaultAttemptLimit{60'000};
inline constexpr std::chrono::milliseconds kFirstBackoffDelay{250};
inline constexpr std::chrono::milliseconds kLongestBackoffDelay{4'000};

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

inline constexpr std::string_view kWithdrawnMessage = "The caller withdrew the request before its next attempt.";

// One attempt: sends under the given cancellation (the attempt's time limit
// linked with the caller's).
using SendFunction = std::function<boost::asio::awaitable<Result<HttpResponse>>(CancelToken)>;

struct RetryOptions {
  std::chrono::milliseconds budget = kDefaultRetryBudget;
  std::chrono::milliseconds attempt_limit = kDefaultAttemptLimit;
  // Retry answers 408, 429 and 5xx; when the budget runs out the last of them
  // is returned.
  bool retry_on_status = true;
  ResendGuard guard;  // consulted before every attempt; may be empty
};

// Returns the first non-retriable answer, the last retriable answer when the
// budget runs out, or a kRequestFailed failure with RetryBudgetMessage when no
// answer came. Failures other than request failures and attempt time-outs
// pass through at once; the caller's cancellation ends it with kCancelled.
boost::asio::awaitable<Result<HttpResponse>> SendWithRetryAsync(SendFunction send, RetryOptions options,
                                                                const Clock& clock, CancelToken cancel);

// `content_type`, when given, is the body's Content-Type (kJsonContentType
// for JSON text).
boost::asio::awaitable<Result<HttpResponse>> PostWithRetryAsync(const HttpClient& client, std::string url,
                                                                std::string body, const Clock& clock,
                                                                std::optional<std::chrono::milliseconds> budget,
                                                                CancelToken cancel, bool retry_on_status = true,
                                                                ResendGuard guard = {},
                                                                std::string_view content_type = {});

// Statuses are not retried; only request failures and attempt time-outs.
boost::asio::awaitable<Result<HttpResponse>> GetWithRetryAsync(const HttpClient& client, std::string url,
                                                               const Clock& clock,
                                                               std::optional<std::chrono::milliseconds> budget,
                                                               CancelToken cancel);

// One attempt under `limit`; every failure, the time-out included
// (kCancelled), passes to the caller. `content_type` as for PostWithRetryAsync.
boost::asio::awaitable<Result<HttpResponse>> PostOnceAsync(const HttpClient& client, std::string url, std::string body,
                                                           const Clock& clock, std::chrono::milliseconds limit,
                                                           CancelToken cancel, std::string_view content_type = {},
                                                           FailureBody failure_body = FailureBody::kRead);
boost::asio::awaitable<Result<HttpResponse>> GetOnceAsync(const HttpClient& client, std::string url, const Clock& clock,
                                                          std::chrono::milliseconds limit, CancelToken cancel);

// The request with `guard` as its "drav.may-resend" option.
HttpRequest Guarded(HttpRequest request, ResendGuard guard);

// The wait the server asked for: a delay, or a date less the response's Date
// (else the clock's now), never negative; none without a usable Retry-After.
std::optional<std::chrono::milliseconds> RetryAfterOf(const HttpResponse& response, const Clock& clock);

std::string RetryBudgetMessage(std::chrono::milliseconds budget, std::chrono::milliseconds attempt_limit, bool failed);

// An absolute URL whose scheme is http or https.
bool IsAcceptableUrl(std::optional<std::string_view> text);

// Removes U+0000..U+001F and U+007F..U+009F; "" for none.
std::string StripControlCharacters(std::optional<std::string_view> text);

}  // namespace drav
