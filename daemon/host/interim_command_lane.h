#pragma once

// The server's numbered commands until the agent orchestrator takes them
// over: the one sequenced command processor of the run, bound to the
// server connection. Nothing can be hosted yet, so every launch settles as
// refused ("semantic") and every stop as executed; the sequence numbers,
// acknowledgements and retirement are the real ones, so the server sees a
// daemon that answers every command in order. It also runs the hub
// heartbeat every 7 s and, when the daemon signs in with stored tokens, the
// proactive token refresh every 60 s.

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/spawn.h"
#include "core/base/service_collection.h"
#include "daemon/hub/daemon_heartbeat.h"
#include "daemon/hub/hub_credentials.h"
#include "daemon/hub/sequenced_command_processor.h"
#include "daemon/hub/server_connection.h"

namespace drav {

class DaemonConfig;

class InterimCommandLane {
 public:
  // Subscribes to `connection`'s launch, stop and prefix events and tells
  // its registration the epoch and the sequence watermarks. Call before the
  // connection starts. `config.daemon_epoch` must be set.
  // `services` (when given) holds the credential source and token store
  // of the token refresh.
  static std::shared_ptr<InterimCommandLane> Bind(boost::asio::any_io_executor executor, ServerConnection& connection,
                                                  const DaemonConfig& config,
                                                  std::shared_ptr<ServiceCollection> services = nullptr,
                                                  const Clock& clock = SystemClock());
  explicit InterimCommandLane(boost::asio::any_io_executor executor) : tasks_(std::move(executor)) {}

  SequencedCommandProcessor& processor() { return *processor_; }
  boost::asio::awaitable<void> DisposeAsync();

 private:
  static boost::asio::awaitable<void> RefreshTokensAsync(InterimCommandLane* lane,
                                                         std::shared_ptr<ServiceCollection> services,
                                                         std::string profile, const Clock& clock,
                                                         CancelToken stopping);

  std::shared_ptr<SequencedCommandProcessor> processor_;
  std::unique_ptr<DaemonHeartbeatLoop> heartbeat_;
  std::unique_ptr<TokenStoreRefreshPort> refresh_port_;
  std::unique_ptr<TokenRefreshLoop> token_refresh_;
  std::shared_ptr<ServerConnection> connection_;
  TaskScope tasks_;
};

}  // namespace drav
