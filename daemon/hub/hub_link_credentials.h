#pragma once

// The hub link's credentials: the watched bearer source, the credential
// health it feeds ("signed_out", "rejected", or healthy) and the sign-in
// identity each connection was negotiated with. The hub client's token
// provider resolves through it (the first identity handed out while a
// connection is negotiated is the one it is committed with) and its
// refused bearers are logged and count against the health, which pulses
// the status notifier when it changes.
//
// Relies on: the daemon's configuration (the server and the hub's guards),
// the clock, the status notifier and the bearer source. Shared with the hub client's token provider, which may call it
// after the connection is gone. Loop-only.

#include <memory>
#include <optional>
#include <string>

#include "core/async/clock.h"
#include "core/base/shared.h"
#include "core/http/bearer_rejection_report.h"
#include "core/http/credentials.h"
#include "core/http/http_handler.h"
#include "core/http/websocket_opener.h"
#include "core/logging/log.h"
#include "core/signalr/hub_connection.h"
#include "daemon/control/daemon_status_notifier.h"
#include "daemon/hub/hub_credentials.h"
#include "daemon/hub/hub_identity.h"

namespace drav {

class DaemonConfig;

class HubLinkCredentials final : public std::enable_shared_from_this<HubLinkCredentials> {
 public:
  // `config` and `clock` outlive it; the hub link's bearer comes from
  // `source`.
  HubLinkCredentials(const DaemonConfig& config, const Clock& clock, Logger logger, Shared<DaemonStatusNotifier> status,
                     Shared<ICredentialSource> source);

  // The hub client's token provider and its bearer-refusal sink.
  Shared<signalr::IAccessTokenProvider> WatchedTokenProvider();
  Shared<IBearerRejectionSink> BearerRefusalSink();
  // The HTTP client of the agent-run events: `inner` behind the hub's
  // guards, its refused bearers logged (they leave the credential health as
  // it is: the hub link's own bearer is what that shows).
  HttpClient AgentRunEventClient(const HttpClient& inner) const;

  // Commits the identity offered while this connection was negotiated;
  // true when it differs from the previous connection's.
  bool CommitNegotiatedIdentity();
  // Forgets the identity offered for a connection being negotiated.
  void ClearPendingIdentity() { sign_in_.ClearPending(); }
  void ResetHealth() { health_.Reset(); }

  const HubSignInTracker& sign_in() const { return sign_in_; }
  // None (healthy), "signed_out" or "rejected".
  std::optional<std::string> CredentialHealth() const { return health_.State(); }
  // The watched source: other clients of the connection resolve through it.
  Shared<ICredentialSource> credential_source() const { return source_; }

 private:
  class RefusalSink;
  class WatchedTokens;

  const DaemonConfig& config_;
  const Clock& clock_;
  Logger logger_;
  Shared<DaemonStatusNotifier> status_;
  DaemonCredentialHealth health_;
  Shared<ObservedCredentialSource> source_;
  // The control hub's bearer, renewed after the server refused it.
  Shared<RenewingHubBearer> bearer_;
  HubSignInTracker sign_in_;
};

}  // namespace drav
