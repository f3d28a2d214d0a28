#pragma once

// The status stream and the settings request of the control socket.
//
// A subscriber gets a complete snapshot at once and another after each
// change, at most one per kCoalescing: the version is read before the
// snapshot is built, so a change made while one is built or written yields
// the next. A client that hangs up ends its subscription quietly.
//
// The settings request changes the agent limit of the running daemon only;
// the profile is left as it is.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/shared.h"
#include "core/control/settings_messages.h"
#include "core/control/status_messages.h"
#include "core/logging/log.h"
#include "daemon/config/capability_refresh_request.h"
#include "daemon/config/daemon_config.h"
#include "daemon/control/daemon_status_notifier.h"

namespace drav {

struct ControlConnection;

// What other parts of the daemon show in a status item.
class IDaemonStatusSources {
 public:
  virtual ~IDaemonStatusSources() = default;
  // Live agents and those known only from the resume ledger.
  virtual std::vector<AgentStatusDto> Agents() const = 0;
  // Launches still in admission.
  virtual std::vector<PendingLaunchDto> Pending() const = 0;
  virtual bool Busy() const = 0;
  virtual std::optional<std::string> UserSubject() const = 0;
  // "connected", "connecting", "reconnecting" or "disconnected".
  virtual std::string ConnectionWord() const = 0;
  // The credential word the server connection keeps ("signed_out",
  // "rejected"), or none.
  virtual std::optional<std::string> CredentialWord() const = 0;
  virtual std::optional<std::vector<std::string>> HeadlessVendors() const = 0;
};

class DaemonStatusIpc {
 public:
  static constexpr std::chrono::milliseconds kCoalescing{250};
  static constexpr std::string_view kExperimentalId = "codex-app-server";
  static constexpr std::string_view kNotToldYet = "the server has not been told yet";

  DaemonStatusIpc(const DaemonConfig& config, const IDaemonStatusSources& sources, DaemonStatusNotifier& notifier,
                  const Clock& clock = SystemClock());

  // The StatusSubscribe handler: runs until the client goes away, a write
  // fails, or `token` is cancelled.
  boost::asio::awaitable<void> HandleSubscribeAsync(std::shared_ptr<ControlConnection> connection,
                                                    CancelToken token);
  DaemonStatusDto Build() const;
  // One status item as the stream writes it.
  std::string Snapshot() const;

 private:
  ExperimentalFeatureStatusDto CodexTransportEntry() const;

  const DaemonConfig& config_;
  const IDaemonStatusSources& sources_;
  DaemonStatusNotifier& notifier_;
  const Clock& clock_;
};

class DaemonSettingsIpc {
 public:
  // An accepted change asks `refresh` for a forced refresh ("settings").
  DaemonSettingsIpc(const DaemonConfig& config, DaemonStatusNotifier& notifier, Logger logger,
                    Shared<ICapabilityRefreshRequest> refresh);

  // The DaemonSettingsPut handler: one DaemonSettingsAck frame.
  boost::asio::awaitable<void> HandlePutAsync(std::string text, std::shared_ptr<ControlConnection> connection,
                                              CancelToken token);
  DaemonSettingsAckDto Apply(std::string_view text);
  // What the request was built with (the composition test reads it).
  const ICapabilityRefreshRequest& CapabilityRefresh() const { return *refresh_; }

 private:
  const DaemonConfig& config_;
  DaemonStatusNotifier& notifier_;
  Logger logger_;
  Shared<ICapabilityRefreshRequest> refresh_;
};

}  // namespace drav
