#pragma once

// The daemon's vendor accounts: the publisher of the accounts snapshot, the
// control socket's accounts subscription and the refresher that probes each
// registered account (Codex through its app-server, Claude Code through
// "auth status"), with the hosted services that run the publisher and the
// refresher.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/base/shared.h"
#include "core/fs/headless_run_root.h"
#include "core/harness/harness_registry.h"
#include "core/process/process_runner.h"
#include "daemon/accounts/account_reading_sink.h"
#include "daemon/accounts/account_refresher.h"
#include "daemon/accounts/accounts_ipc.h"
#include "daemon/accounts/accounts_publisher.h"
#include "daemon/config/daemon_config.h"
#include "daemon/host/made_parts.h"
#include "daemon/host/service_host.h"
#include "daemon/hub/server_connection.h"

namespace drav {

struct AccountServices {
  Shared<IAccountsServerLink> server_link;
  Shared<IAccountProbes> probes;
  std::shared_ptr<AccountRefresher> refresher;
  std::shared_ptr<AccountsPublisher> publisher;
  std::shared_ptr<AccountsIpc> ipc;
  std::shared_ptr<AccountReadingSink> reading_sink;
  // Started in this order, the publisher first.
  Shared<IHostedService> publisher_service;
  Shared<IHostedService> refresher_service;
  Shared<IHostedService> reading_sink_service;
  DRAV_MADE_PARTS(server_link, probes, refresher, publisher, ipc, reading_sink, publisher_service, refresher_service,
                  reading_sink_service)
};

struct AccountServicesInputs {
  boost::asio::any_io_executor executor;
  const DaemonConfig& config;
  Shared<const HarnessRegistry> harnesses;
  Shared<IProcessRunner> runner;
  std::shared_ptr<ServerConnection> connection;
  // Where the publisher publishes each snapshot.
  Shared<PublishedAccountsSnapshot> published;
  std::shared_ptr<DaemonStatusNotifier> notifier;
  // Our command-line program, whose hook commands alone count as ours.
  std::optional<std::string> own_cli;
  std::shared_ptr<AccountReadingSink> reading_sink;
  // Told of each new snapshot (the vendor CLI watcher); outlives the
  // services.
  IAccountsChangedListener& accounts_changed;
  // The private directories the probes run in.
  const HeadlessRunRoot& headless_runs;
  // The least time between two sends of the accounts to the server.
  std::chrono::nanoseconds send_interval = AccountsPublisher::kSendInterval;
  // How often the publisher looks at the registry.
  std::chrono::nanoseconds poll_period = AccountsPublisher::kPollPeriod;
};

AccountServices ComposeAccountServices(AccountServicesInputs inputs);

}  // namespace drav
