#pragma once

// The calls on the hub that the connection's feature clients make
// (IHubCalls), and the one-way sends of the command lane and the status
// reporter. The calls run on the hub as it is now; the one-way sends are
// skipped unless the connection is ready, and a failed one is logged at
// debug level. RetriedInvokeAsync waits for the connection to be ready
// again across drops.
//
// Relies on: the hub client and the clock, which outlive it, and its owner
// (the connection) for whether it is ready and for keeping it alive while a
// task that may outlive the caller runs. Loop-only.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/contracts/command_ack_records.h"
#include "core/contracts/daemon_registration_records.h"
#include "core/json/json.h"
#include "core/logging/log.h"
#include "core/signalr/hub_connection.h"
#include "daemon/hub/hub_calls.h"

namespace drav {

// What the calls reach of the connection that owns them.
class IHubCallsOwner {
 public:
  virtual ~IHubCallsOwner() = default;
  // Connected, and registered on this connection.
  virtual bool Ready() const = 0;
  // Keeps the owner (and the calls with it) alive while held.
  virtual std::shared_ptr<void> KeepAlive() = 0;
};

class HubCallChannel final : public IHubCalls {
 public:
  static constexpr LogMessage kLogOneWaySendFailed{1150959496, LogLevel::kDebug, "LogOneWaySendFailed",
                                                   "{Method} send failed (old server or transient)"};

  HubCallChannel(boost::asio::any_io_executor executor, signalr::HubConnection& hub, const Clock& clock,
                 Logger logger, IHubCallsOwner& owner);

  // The daemon's stop, from the first connect on.
  void ObserveStopping(CancelToken stopping) { stopping_ = std::move(stopping); }
  void MarkDisposing() { disposing_ = true; }

  // One-way sends; they never wait for the send.
  void CommandAckAsync(const CommandAck& ack);
  void CommandRejectedAsync(const CommandRejected& rejection);
  void DaemonStatusReportAsync(const DaemonStatusReport& report);

  boost::asio::any_io_executor executor() const override { return executor_; }
  const Clock& clock() const override { return clock_; }
  const Logger& logger() const override { return logger_; }
  const CancelToken& stopping() const override { return stopping_; }
  bool disposing() const override { return disposing_; }
  const json::Options& payload_options() const override { return payload_options_; }
  std::string HubConnectionId() const override;
  std::shared_ptr<IHubCalls> Hold() override;
  boost::asio::awaitable<Result<std::string>> InvokeAsync(std::string method,
                                                          signalr::HubArguments arguments) override;
  boost::asio::awaitable<Result<void>> SendAsync(std::string method, signalr::HubArguments arguments) override;
  boost::asio::awaitable<Result<std::string>> InvokeCancellable(std::string method, signalr::HubArguments arguments,
                                                                CancelToken cancel) override;
  boost::asio::awaitable<Result<std::string>> InvokeObservingShutdown(std::string method,
                                                                      signalr::HubArguments arguments) override;
  boost::asio::awaitable<Result<std::string>> InvokeWithin(std::string method, signalr::HubArguments arguments,
                                                           std::chrono::milliseconds wait) override;
  boost::asio::awaitable<Result<void>> SendCancellable(std::string method, signalr::HubArguments arguments,
                                                       CancelToken cancel) override;
  boost::asio::awaitable<void> SendBestEffort(std::string method, Result<std::string> argument,
                                              const LogMessage& message, std::string agent_id) override;
  void LogWithError(const LogMessage& message, const Error& error, std::vector<std::string> arguments) const override;
  boost::asio::awaitable<Result<std::string>> RetriedInvokeAsync(HubCallAttempt invoke,
                                                                 const LogMessage& retry_message, std::string subject,
                                                                 CancelToken cancel,
                                                                 HubCallRetryFilter should_retry = {},
                                                                 int max_extra_retries = 0) override;

 private:
  void SendOneWay(std::string_view method, Result<std::string> argument);

  const boost::asio::any_io_executor executor_;
  signalr::HubConnection& hub_;
  const Clock& clock_;
  Logger logger_;
  IHubCallsOwner& owner_;
  const json::Options payload_options_;
  CancelToken stopping_;
  bool disposing_ = false;
};

}  // namespace drav
