#pragma once

// Keeps the current accounts snapshot of this host and hands each new one to
// the server and to local subscribers. The registry and the readings are
// written by other processes too (the command-line tool, hooks), so the
// publisher polls every poll period (kPollPeriod): it compares the stats of the registry,
// the reading files and the files wired into each account (those its
// vendor's account layout names: Codex's hooks.json and config.toml) with
// those it last saw, and rebuilds only after a change (on that poll and
// the next, then it settles). While polling it asks for a refresh of an
// account whose reading newly shows it blocked, and a prompt one of an
// account whose wired files changed. Loop-only.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/accounts/account_snapshot_builder.h"
#include "core/accounts/account_store.h"
#include "core/accounts/accounts_changed_listener.h"
#include "core/accounts/accounts_snapshot_source.h"
#include "core/async/async_gate.h"
#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/spawn.h"
#include "core/base/shared.h"
#include "core/logging/log.h"
#include "daemon/accounts/account_refresh_requests.h"
#include "daemon/control/daemon_status_notifier.h"

namespace drav {

// Where a changed snapshot goes to the server; the next registration carries
// the current one in any case.
class IAccountsServerLink {
 public:
  virtual ~IAccountsServerLink() = default;
  virtual boost::asio::awaitable<void> AccountsChangedAsync(AccountsSnapshotDto snapshot) = 0;
};

class AccountsPublisher final : public IAccountsSnapshotSource {
 public:
  static constexpr std::chrono::seconds kPollPeriod{2};
  // The least time between two sends to the server; changes in between go
  // in one trailing send of the newest snapshot.
  static constexpr std::chrono::seconds kSendInterval{30};

  static constexpr LogMessage kLogRegistryUnreadable{1091858333, LogLevel::kWarning, "LogRegistryUnreadable",
                                                     "{Path} could not be read; keeping the last accounts snapshot"};
  static constexpr LogMessage kLogReadingUnreadable{
      543760610, LogLevel::kWarning, "LogReadingUnreadable",
      "The usage reading {Path} could not be read; its account keeps the reading it was shown with"};
  static constexpr LogMessage kLogPollFailed{1573079423, LogLevel::kWarning, "LogPollFailed",
                                             "Polling the accounts registry failed; retrying on the next tick"};
  static constexpr LogMessage kLogHostIdUnavailable{
      1148203896, LogLevel::kWarning, "LogHostIdUnavailable",
      "The host id could not be read from {Path}; accounts are not published until it can"};
  static constexpr LogMessage kLogHandlerFailed{
      399935518, LogLevel::kWarning, "LogHandlerFailed",
      "An accounts snapshot subscriber threw; the others were still notified"};
  static constexpr LogMessage kLogServerSendFailed{
      1391895041, LogLevel::kDebug, "LogServerSendFailed",
      "Sending the accounts snapshot to the server failed; the next connect carries it"};

  struct Options {
    // None: nothing is ever published.
    std::optional<AccountStore> store;
    // Each vendor's default account directory.
    std::map<HarnessId, std::string> defaults;
    std::string home;
    // The least time between two sends to the server.
    std::chrono::nanoseconds send_interval = kSendInterval;
    // How often the registry and the reading files are looked at.
    std::chrono::nanoseconds poll_period = kPollPeriod;
  };

  // Each snapshot is published into `published`. `server`, `refreshes`,
  // `changed`, `notifier` and `clock` outlive the publisher. `changed` is
  // told of each new snapshot.
  AccountsPublisher(boost::asio::any_io_executor executor, Options options, Shared<PublishedAccountsSnapshot> published,
                    IAccountsServerLink& server, IAccountRefreshRequests& refreshes, IAccountsChangedListener& changed,
                    DaemonStatusNotifier& notifier, const Clock& clock, Logger logger);

  // The last published snapshot, or null before the first.
  std::shared_ptr<const AccountsSnapshotDto> Current() const override { return published_->Current(); }
  DaemonStatusNotifier& Notifier() const { return notifier_; }
  // Rebuilds the snapshot now, whatever the stats say, and publishes it
  // when it changed.
  boost::asio::awaitable<void> RebuildAsync();
  // Polls until `stopping` is cancelled, the first poll forced.
  boost::asio::awaitable<void> RunAsync(CancelToken stopping);
  // No server send starts afterwards; waits for the sends under way.
  boost::asio::awaitable<void> StopAsync();

 private:
  struct WiringStat {
    std::string account_id;
    std::string path;
    FileStat stat;
    bool operator==(const WiringStat&) const = default;
  };

  boost::asio::awaitable<void> TryPollAsync(bool force);
  boost::asio::awaitable<void> PollAsync(bool force);
  // Blocking: takes the registry's cross-process lock.
  std::optional<std::string> ReadHostId();
  std::vector<WiringStat> StatWiring() const;
  // False when the registry could not be read.
  bool Publish();
  // Warns of each newly unreadable reading file once.
  void WarnUnreadableReadings(const std::vector<std::string>& unreadable);
  void RequestBlockedRefreshes(const AccountsSnapshotDto& snapshot, const std::map<std::string, ReadingFile>& readings);
  void RequestWiringRefreshes(const std::vector<WiringStat>& old_stats, const std::vector<WiringStat>& new_stats);
  void QueueServerSend();
  boost::asio::awaitable<void> SendTrailingAsync(std::chrono::nanoseconds wait);
  boost::asio::awaitable<void> SendAsync(std::shared_ptr<const AccountsSnapshotDto> snapshot);

  Options options_;
  Shared<PublishedAccountsSnapshot> published_;
  IAccountsServerLink& server_;
  IAccountRefreshRequests& refreshes_;
  IAccountsChangedListener& changed_;
  DaemonStatusNotifier& notifier_;
  const Clock& clock_;
  Logger logger_;
  AsyncGate poll_gate_;
  std::optional<std::string> host_id_;
  std::optional<FileStat> last_registry_stat_;
  std::vector<ReadingStat> last_reading_stats_;
  // Per account: the wiring files of its vendor's layout.
  std::vector<std::pair<std::string, std::string>> wiring_files_;
  std::optional<std::vector<WiringStat>> last_wiring_stats_;
  std::optional<std::map<std::string, std::optional<json::DateTimeOffset>>> last_blocked_;
  bool settled_ = false;
  bool registry_unreadable_logged_ = false;
  // The unreadable reading files warned about, each as it was then: the
  // same damage is warned about once.
  std::map<std::string, FileStat> readings_warned_;
  bool host_id_unavailable_logged_ = false;
  bool poll_failure_logged_ = false;
  std::optional<Clock::SteadyTime> last_send_;
  bool send_pending_ = false;
  bool disposed_ = false;
  // The sends and the trailing send's wait.
  TaskScope sends_;
};

}  // namespace drav
