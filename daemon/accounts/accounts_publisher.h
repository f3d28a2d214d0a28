#pragma once

// Keeps the current accounts snapshot of this host and hands each new one to
// the server and to local subscribers. The registry is written by other
// processes too (the command-line tool, the refresh), so the publisher
// rebuilds every kPollPeriod and publishes only a snapshot that differs from
// the current one. Loop-only.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/accounts/account_snapshot_builder.h"
#include "core/accounts/account_store.h"
#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/logging/log.h"
#include "daemon/control/daemon_status_notifier.h"

namespace drav {

// Where a changed snapshot goes to the server; the next registration carries
// the current one in any case.
class IAccountsServerLink {
 public:
  virtual ~IAccountsServerLink() = default;
  virtual boost::asio::awaitable<void> AccountsChangedAsync(AccountsSnapshotDto snapshot) = 0;
};

class AccountsPublisher {
 public:
  static constexpr std::chrono::seconds kPollPeriod{2};
  // The least time between two sends to the server; changes in between go
  // in one trailing send of the newest snapshot.
  static constexpr std::chrono::seconds kSendInterval{30};

  static constexpr LogMessage kLogRegistryUnreadable{543760609, LogLevel::kWarning, "LogRegistryUnreadable",
                                                     "{Path} could not be read; keeping the last accounts snapshot"};
  static constexpr LogMessage kLogHostIdUnavailable{
      1148203896, LogLevel::kWarning, "LogHostIdUnavailable",
      "The host id could not be read; accounts are not published until it can"};

  struct Options {
    // None: nothing is ever published.
    std::optional<AccountStore> store;
    // Each vendor's default account directory.
    std::map<HarnessId, std::string> defaults;
    std::string home;
    // The least time between two sends to the server.
    std::chrono::nanoseconds send_interval = kSendInterval;
  };

  // `server`, `notifier` and `clock` outlive the publisher.
  AccountsPublisher(Options options, IAccountsServerLink& server, DaemonStatusNotifier& notifier, const Clock& clock,
                    Logger logger);

  // The last published snapshot, or null before the first.
  std::shared_ptr<const AccountsSnapshotDto> Current() const { return current_; }
  DaemonStatusNotifier& Notifier() const { return notifier_; }
  // Builds the snapshot now and publishes it when it changed.
  boost::asio::awaitable<void> RebuildAsync();
  // Polls until `stopping` is cancelled.
  boost::asio::awaitable<void> RunAsync(CancelToken stopping);

 private:
  // Blocking: takes the registry's cross-process lock.
  std::optional<std::string> ReadHostId();
  // The snapshot as the files now give it, or none when they cannot be read.
  // Needs the host id.
  std::optional<AccountsSnapshotDto> BuildNow();
  boost::asio::awaitable<void> SendIfDueAsync();

  Options options_;
  IAccountsServerLink& server_;
  DaemonStatusNotifier& notifier_;
  const Clock& clock_;
  Logger logger_;
  std::shared_ptr<const AccountsSnapshotDto> current_;
  std::optional<std::string> host_id_;
  bool registry_unreadable_logged_ = false;
  bool host_id_unavailable_logged_ = false;
  // A published snapshot the server has not been sent yet.
  bool send_pending_ = false;
  std::optional<Clock::SteadyTime> last_send_;
};

}  // namespace drav
