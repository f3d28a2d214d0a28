#pragma once

// The server hub link: the HTTP services the daemon's clients share, the
// control hub connection over the process's credential source, the
// registration answers it gives about the hosted agents, the recording hub
// link's share of the sign-in and the requests to advertise the
// capabilities again.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "core/base/service_collection.h"
#include "core/base/shared.h"
#include "core/config/profile_resolution.h"
#include "core/http/credentials.h"
#include "core/http/machine_auth.h"
#include "daemon/config/daemon_config.h"
#include "daemon/control/daemon_status_notifier.h"
#include "daemon/host/capability_refresh_binding.h"
#include "daemon/host/hosted_agents_builder.h"
#include "daemon/host/made_parts.h"
#include "daemon/host/orchestrator_hub_adapter.h"
#include "daemon/host/service_host.h"
#include "daemon/hub/server_connection.h"

namespace drav {

class LocalAgentControl;
class RecordingHubSignIn;

// The process's credential source, looked up at each call: the hub link
// watches what it resolves, and local agent control keeps the signed-in
// user's subject from every resolution (once it exists).
class RegisteredCredentials final : public ICredentialSource {
 public:
  explicit RegisteredCredentials(std::shared_ptr<ServiceCollection> services) : services_(std::move(services)) {}
  boost::asio::awaitable<Result<CredentialState>> ResolveAsync(CancelToken cancel) override;
  boost::asio::awaitable<Result<CredentialState>> RotateAsync(std::optional<std::string> rejected,
                                                              CancelToken cancel) override;
  void ObserveWith(std::weak_ptr<LocalAgentControl> observer) { observer_ = std::move(observer); }

 private:
  void Observe(const Result<CredentialState>& state);

  std::shared_ptr<ServiceCollection> services_;
  std::weak_ptr<LocalAgentControl> observer_;
};

struct HubLink {
  // The shared components built on first request (the HTTP services).
  std::shared_ptr<ServiceCollection> services;
  // The change signal of status streams: the hub link and the settings
  // request pulse it.
  std::shared_ptr<DaemonStatusNotifier> status_notifier;
  // A settings change, a vendor's version or a catalog asks for a new
  // advertisement here; the run's forwarding, built with the factories,
  // takes the asks.
  Shared<CapabilityRefreshRequests> capability_requests;
  Shared<RegisteredCredentials> credentials;
  // The accounts snapshot the accounts publisher (built later) publishes
  // and the connection's registration answers read.
  Shared<PublishedAccountsSnapshot> published_accounts;
  // What the server connection asks about the hosted agents: the hosted
  // agents' readings. Declared first: the connection reaches it.
  std::shared_ptr<HostedAgentRegistrationSource> registration_source;
  std::shared_ptr<ServerConnection> connection;
  // Held here, not in the service collection: its credential source holds
  // the collection, and a cycle would never be freed.
  std::shared_ptr<RecordingHubSignIn> recording_sign_in;
  // Posts the connection's queued agent-run events; sends the daemon's
  // repositories again when they change on disk.
  Shared<IHostedService> run_event_service;
  Shared<IHostedService> repo_store_service;
  // Only our own successor receives the machine secret again.
  std::optional<std::string> client_secret;
  DRAV_MADE_PARTS(services, status_notifier, capability_requests, credentials, published_accounts, registration_source,
                  connection, recording_sign_in, run_event_service, repo_store_service, client_secret)
};

// The HTTP clients run on `loop`, which outlives the link. The
// registration answers are `agents`' readings, which outlive the link;
// `status_notifier` is the status streams' change signal; the registration
// advertises `headless_vendors` for headless prompts.
HubLink BuildHubLink(boost::asio::io_context& loop, const DaemonConfig& config,
                     Shared<DaemonStatusNotifier> status_notifier, const HostedAgents& agents,
                     Shared<const IHeadlessVendorSource> headless_vendors, ProfileOverrides overrides,
                     MachineAuth machine);

}  // namespace drav
