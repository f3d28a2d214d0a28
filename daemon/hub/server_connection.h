#pragma once

// The daemon's control hub connection. ConnectAsync runs the first-connect
// loop (1, 2, 5, 10, then 30 s between attempts, forever) until the hub is
// connected or `stopping` is cancelled; afterwards the hub client keeps the
// link alive (keep-alive every 7 s) and reconnects on the same ladder by
// itself. A connection that closes for good is connected again by the same
// loop, unless the daemon is stopping.

#include <array>
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/http/bearer_rejection_report.h"
#include "core/async/cancellation.h"
#include "core/http/websocket_opener.h"
#include "core/json/json.h"
#include "core/logging/log.h"
#include "core/async/clock.h"
#include "core/signalr/hub_connection.h"
#include "daemon/hub/server_connection_interface.h"

namespace drav {

class DaemonConfig;

struct ServerConnectionOptions {
  TokenProvider access_token_provider;  // empty: no bearer
  ReportSink on_bearer_rejected;        // empty: refused bearers are not reported
  const Clock* clock = nullptr;                      // default: SystemClock(); must outlive the connection
  std::shared_ptr<signalr::HubTransport> transport;  // default: Beast
};

class ServerConnection final : public IServerConnection, public std::enable_shared_from_this<ServerConnection> {
 public:
  static constexpr LogMessage kLogConnecting{1150959493, LogLevel::kInformation, "LogConnecting",
                                             "Connecting to {Url}..."};
  static constexpr LogMessage kLogReconnectDelay{1150959494, LogLevel::kInformation, "LogReconnectDelay",
                                                 "Connecting again in {Delay}s"};
  static constexpr LogMessage kLogConnectionAttemptFailed{
      1395530665, LogLevel::kWarning, "LogConnectionAttemptFailed",
      "Connection attempt {Attempt} failed ({Reason}); retrying in {Delay}s"};
  static constexpr LogMessage kLogConnectionAttemptDetail{1429089623, LogLevel::kDebug, "LogConnectionAttemptDetail",
                                                          "Connection attempt failed"};
  static constexpr LogMessage kLogConnectionClosed{
      1672666189, LogLevel::kWarning, "LogConnectionClosed",
      "SignalR connection closed after {UptimeSeconds:F1}s uptime, will reconnect"};

  static constexpr std::array<std::chrono::milliseconds, 5> kFirstConnectDelays = {
      std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(10),
      std::chrono::seconds(30)};

  // `config` must outlive the connection.
  ServerConnection(boost::asio::any_io_executor executor, const DaemonConfig& config,
                   ServerConnectionOptions options = {});
  ~ServerConnection() override;

  // Completes once the hub is connected; the reason "cancelled" when
  // `stopping` is cancelled first, even in the middle of an attempt. Never
  // gives up by itself.
  boost::asio::awaitable<Result<void>> ConnectAsync(CancelToken stopping) override;
  // Stops the hub; a close during disposal does not reconnect.
  boost::asio::awaitable<void> DisposeAsync() override;

  // The JSON options of every hub argument and result (json::HubOptions()).
  const json::Options& payload_options() const { return payload_options_; }

  // A connection that lived at least this long counts as stable: the next
  // reconnect after it starts the ladder again.
  static constexpr std::chrono::seconds kStableConnection{60};

  signalr::HubConnection& hub() { return *hub_; }

 private:
  // `first_delay`: wait on the ladder before the first attempt (a reconnect
  // after a close), so that a server that closes at once is not stormed.
  boost::asio::awaitable<Result<void>> ConnectWithRetryAsync(CancelToken cancel, bool first_delay);
  void OnClosed(const std::optional<Error>& error);

  boost::asio::any_io_executor executor_;
  const DaemonConfig& config_;
  const Clock& clock_;
  Logger logger_;
  json::Options payload_options_;
  std::unique_ptr<signalr::HubConnection> hub_;
  CancelToken stopping_;
  bool events_hooked_ = false;
  bool connect_loop_running_ = false;
  bool disposing_ = false;
  std::optional<Clock::SteadyTime> connected_at_;
  // Closes in a row of connections that were not stable: the ladder's
  // position for the next reconnect.
  size_t unstable_closes_ = 0;
};

}  // namespace drav
