#pragma once

// Re-runs an important hub invocation across connection drops: it waits
// until the connection is ready again and repeats the call, until the call
// succeeds, fails for another reason, or the caller cancels. It never
// swallows an error, and the caller's cancellation wins over every retry.

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/signalr/hub_error.h"

namespace drav {

// How often the daemon's callers poll readiness.
inline constexpr std::chrono::milliseconds kConnectionRetryPollInterval{500};

struct ConnectionRetry {
  // Whether the invocation failed only because the connection dropped or was
  // not active.
  static bool IsTransientDisconnect(const Error& error) { return signalr::IsTransientDisconnect(error); }

  // The error a cancelled wait for readiness ends with.
  static Error Cancelled() { return Error::Cancelled(); }

  // Runs `invoke` once `is_ready` holds and answers its result. A transient
  // disconnect repeats it without limit; another failure repeats it only
  // while `should_retry` accepts the error, at most `max_extra_retries`
  // times. `on_retry` gets the number of the attempt that failed.
  template <typename T>
  static boost::asio::awaitable<Result<T>> InvokeWithConnectionRetryAsync(
      std::function<boost::asio::awaitable<Result<T>>()> invoke, std::function<bool()> is_ready,
      std::chrono::milliseconds poll_interval, const Clock& clock,
      std::function<void(int attempt)> on_retry, CancelToken cancel,
      std::function<bool(const Error&)> should_retry = {}, int max_extra_retries = 0) {
    int attempt = 1;
    int extra_retries = 0;
    for (;;) {
      while (!cancel.IsCancelled() && !is_ready()) co_await clock.Wait(poll_interval, cancel);
      if (cancel.IsCancelled()) co_return Cancelled();
      Result<T> result = co_await invoke();
      if (result || cancel.IsCancelled()) co_return result;
      const bool transient = IsTransientDisconnect(result.error());
      if (!transient) {
        if (!should_retry || extra_retries >= max_extra_retries || !should_retry(result.error())) co_return result;
        ++extra_retries;
      }
      if (on_retry) on_retry(attempt);
      co_await clock.Wait(poll_interval, cancel);
      ++attempt;
    }
  }
};

}  // namespace drav
