#pragma once

// What the connection's feature clients (agent reports, relays,
// evaluations, the repository advertisement) reach of the connection: its
// calls on the hub, the daemon's stop and its logger. The connection
// implements it and hands itself to each client.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/json/json.h"
#include "core/logging/log.h"
#include "core/signalr/hub_connection.h"

namespace drav {

// One attempt of a retried call, and which failures are worth another; both
// belong to the one call they are passed to.
using HubCallAttempt = std::function<boost::asio::awaitable<Result<std::string>>()>;
using HubCallRetryFilter = std::function<bool(const Error&)>;

class IHubCalls {
 public:
  virtual ~IHubCalls() = default;

  virtual boost::asio::any_io_executor executor() const = 0;
  virtual const Clock& clock() const = 0;
  virtual const Logger& logger() const = 0;
  // Cancelled when the daemon stops.
  virtual const CancelToken& stopping() const = 0;
  virtual bool disposing() const = 0;
  // The JSON options of every hub argument and result (json::HubOptions()).
  virtual const json::Options& payload_options() const = 0;
  // The hub connection id; empty while not connected.
  virtual std::string HubConnectionId() const = 0;
  // Keeps the connection alive for a task that may outlive the caller.
  virtual std::shared_ptr<IHubCalls> Hold() = 0;

  // One call on the hub as it is now: no wait for a connection, no retry.
  virtual boost::asio::awaitable<Result<std::string>> InvokeAsync(std::string method, signalr::HubArguments arguments) = 0;
  virtual boost::asio::awaitable<Result<void>> SendAsync(std::string method, signalr::HubArguments arguments) = 0;
  // Invokes `method` under `cancel`; a cancelled call ends "cancelled".
  virtual boost::asio::awaitable<Result<std::string>> InvokeCancellable(std::string method,
                                                                        signalr::HubArguments arguments,
                                                                        CancelToken cancel) = 0;
  // Invokes `method`; the daemon's stop abandons the wait ("cancelled").
  virtual boost::asio::awaitable<Result<std::string>> InvokeObservingShutdown(std::string method,
                                                                              signalr::HubArguments arguments) = 0;
  // Invokes and waits at most `wait` (the answer is then "timeout"); the
  // invocation is not withdrawn, a late answer is dropped.
  virtual boost::asio::awaitable<Result<std::string>> InvokeWithin(std::string method, signalr::HubArguments arguments,
                                                                   std::chrono::milliseconds wait) = 0;
  virtual boost::asio::awaitable<Result<void>> SendCancellable(std::string method, signalr::HubArguments arguments,
                                                               CancelToken cancel) = 0;
  // Sends once; a failure is logged with `message` and `agent_id`.
  virtual boost::asio::awaitable<void> SendBestEffort(std::string method, Result<std::string> argument,
                                                      const LogMessage& message, std::string agent_id) = 0;
  // Logs `message` with `arguments`, then the error's kind and text.
  virtual void LogWithError(const LogMessage& message, const Error& error,
                            std::vector<std::string> arguments) const = 0;
  // Runs `invoke` through ConnectionRetry: waits while not ready, repeats
  // across drops (logging `retry_message` with `subject`), and gives the raw
  // answer. `invoke` and `should_retry` are this call's own.
  virtual boost::asio::awaitable<Result<std::string>> RetriedInvokeAsync(
      HubCallAttempt invoke, const LogMessage& retry_message, std::string subject, CancelToken cancel,
      HubCallRetryFilter should_retry = {},
      int max_extra_retries = 0) = 0;
};

}  // namespace drav
