#pragma once

// The connection's registration upkeep: the daemon heartbeat's view of the
// link (ping, credential check, forced reconnect, registering again), the
// capability advertisement that follows a settings change, and the
// accounts sent when they change.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/async_gate.h"
#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/contracts/daemon_registration_records.h"
#include "core/logging/log.h"
#include "daemon/hub/daemon_heartbeat.h"

namespace drav {

class DaemonConfig;
class DaemonStatusNotifier;
class IRegistrationSource;
class ServerConnection;
struct UnattendedAdvertisement;

// The vendors the daemon runs headless prompts for, read at every
// advertisement.
class IHeadlessVendorSource {
 public:
  virtual ~IHeadlessVendorSource() = default;
  virtual std::vector<std::string> HeadlessVendors() const = 0;
};

class RegistrationClient final : public IDaemonHeartbeatPort {
 public:
  static constexpr LogMessage kLogForcedStopSlow{
      1001870001, LogLevel::kWarning, "LogForcedStopSlow",
      "ForceReconnectAsync: StopAsync exceeded {Seconds} s — abandoning wait"};
  static constexpr LogMessage kLogAccountsChangedFailed{1001870002, LogLevel::kDebug, "LogAccountsChangedFailed",
                                                        "AccountsChanged send failed (old server or transient)"};
  static constexpr LogMessage kLogCapabilitiesUpdateNotApplied{
      1001870003, LogLevel::kWarning, "LogCapabilitiesUpdateNotApplied",
      "The server did not apply the capabilities update ({Reason}); registering again to advertise them"};
  // The longest wait for a forced stop of the hub.
  static constexpr std::chrono::seconds kForceStopCap{5};

  // `connection` owns the client; `config`, `agents` and `status` outlive it.
  // `headless_vendors` is read at every advertisement.
  RegistrationClient(ServerConnection& connection, const DaemonConfig& config, IRegistrationSource& agents,
                     DaemonStatusNotifier& status, Shared<const IHeadlessVendorSource> headless_vendors)
      : connection_(connection),
        config_(config),
        agents_(agents),
        status_(status),
        headless_vendors_(std::move(headless_vendors)) {}

  // The heartbeat's view of the connection.
  bool IsConnected() const override;
  boost::asio::awaitable<Result<bool>> DaemonPingAsync(CancelToken cancel) override;
  // False until an identity was negotiated; else whether the stored sign-in
  // now differs from it (read through the watched source).
  boost::asio::awaitable<Result<bool>> CredentialChangedAsync(CancelToken cancel) override;
  // Stops the hub, waiting at most kForceStopCap; the close reconnects.
  boost::asio::awaitable<Result<void>> ForceReconnectAsync() override;
  boost::asio::awaitable<Result<void>> ReRegisterAsync() override;
  void RaiseSignInChanged() override;

  // Capability advertisement. The steering flag comes from whoever builds
  // the connection.
  void SetSteeringAllowed(bool allowed) { steering_allowed_ = allowed; }
  // "steering/1" then "compact/1" as they apply; none rather than empty.
  std::optional<std::vector<std::string>> AdvertisedCapabilities() const;
  std::vector<std::string> AdvertisedHeadlessVendors() const;
  DaemonCapabilitiesUpdate BuildCapabilitiesUpdate(const UnattendedAdvertisement& advertisement) const;
  // True when the server applied the update; false when it did not, answered
  // it with an error or not within the answer limit (each logged), or has no
  // such method (remembered for this connection).
  boost::asio::awaitable<Result<bool>> TryUpdateCapabilitiesAsync();
  // The update, or a full registration when the server did not apply it;
  // that registration follows the update before anything else the
  // registration lock lets in.
  boost::asio::awaitable<Result<void>> AdvertiseCapabilitiesAsync();

  // Sends the accounts when ready; otherwise nothing (the next registration
  // carries them). Failures are logged at debug level.
  boost::asio::awaitable<void> AccountsChangedAsync(AccountsSnapshotDto snapshot);
  // Sends the current accounts when they differ from those DaemonConnect
  // carried.
  boost::asio::awaitable<void> SendAccountsChangedSinceConnectAsync();

  // The Codex part of `advertisement` did not reach the server, or did; the
  // status is pulsed when that changed what it shows.
  void CodexRegistrationFailed(const std::shared_ptr<const UnattendedAdvertisement>& advertisement);
  void AcknowledgeCodex(const std::shared_ptr<const UnattendedAdvertisement>& advertisement);

 private:
  // TryUpdateCapabilitiesAsync, leaving the registration lock in `held`
  // when it sent the update.
  boost::asio::awaitable<Result<bool>> UpdateCapabilitiesAsync(std::optional<AsyncGate::Permit>& held);

  ServerConnection& connection_;
  const DaemonConfig& config_;
  IRegistrationSource& agents_;
  DaemonStatusNotifier& status_;
  bool steering_allowed_ = false;
  Shared<const IHeadlessVendorSource> headless_vendors_;
  // The connection whose server has no DaemonUpdateCapabilities.
  std::optional<std::string> lacks_capability_update_;
};

}  // namespace drav
