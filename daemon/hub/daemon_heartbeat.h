#pragma once

// The daemon's own check of its control hub link, beside the hub client's
// keep-alive: on every tick it asks the server DaemonPing and repairs what
// it finds. A false answer (the server no longer takes this connection for
// the daemon's) registers again; a ping past its deadline, or a stored
// sign-in that no longer matches the connection's, forces a reconnect.
// While the hub is not connected the tick stands aside: the hub client's
// automatic reconnect owns recovery then.

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/logging/log.h"

namespace drav {

class IDaemonHeartbeatPort {
 public:
  virtual ~IDaemonHeartbeatPort() = default;
  virtual bool IsConnected() const = 0;
  // The server's answer to DaemonPing: whether it recognises this connection
  // as the daemon's registered one.
  virtual boost::asio::awaitable<Result<bool>> DaemonPingAsync(CancelToken cancel) = 0;
  // Whether the stored sign-in now differs from the connection's.
  virtual boost::asio::awaitable<Result<bool>> CredentialChangedAsync(CancelToken cancel) = 0;
  virtual boost::asio::awaitable<Result<void>> ForceReconnectAsync() = 0;
  virtual boost::asio::awaitable<Result<void>> ReRegisterAsync() = 0;
  virtual void RaiseSignInChanged() = 0;
};

class DaemonHeartbeatLoop {
 public:
  static constexpr std::chrono::milliseconds kPingDeadline{5000};
  static constexpr std::chrono::seconds kTickInterval{7};

  // `slow_threshold` defaults to half the deadline.
  DaemonHeartbeatLoop(boost::asio::any_io_executor executor, IDaemonHeartbeatPort& port, const Clock& clock,
                      std::chrono::milliseconds ping_deadline = kPingDeadline,
                      std::optional<std::chrono::milliseconds> slow_threshold = std::nullopt);

  // One heartbeat; never fails for a failed ping, check or repair.
  boost::asio::awaitable<void> TickAsync(CancelToken cancel);
  // Ticks every kTickInterval until `cancel`, the first one interval after
  // the start.
  boost::asio::awaitable<void> RunAsync(CancelToken cancel);

 private:
  struct CredentialCheck;
  boost::asio::awaitable<std::optional<bool>> SafeCredentialChangedAsync(CancelToken cancel);
  boost::asio::awaitable<void> SafeReRegisterAsync();
  boost::asio::awaitable<void> SafeForceReconnectAsync();

  boost::asio::any_io_executor executor_;
  IDaemonHeartbeatPort& port_;
  const Clock& clock_;
  Logger logger_;
  std::chrono::milliseconds ping_deadline_;
  std::chrono::milliseconds slow_threshold_;
  std::shared_ptr<CredentialCheck> credential_check_;
};

}  // namespace drav
