#include "daemon/accounts/accounts_publisher.h"

#include <algorithm>
#include <exception>
#include <set>

#include "core/async/thread_pool.h"
#include "core/harness/account_layout.h"

namespace drav {

namespace asio = boost::asio;

AccountsPublisher::AccountsPublisher(asio::any_io_executor executor, Options options,
                                     Shared<PublishedAccountsSnapshot> published, IAccountsServerLink& server,
                                     IAccountRefreshRequests& refreshes, IAccountsChangedListener& changed,
                                     DaemonStatusNotifier& notifier, const Clock& clock, Logger logger)
    : options_(std::move(options)),
      published_(std::move(published)),
      server_(server),
      refreshes_(refreshes),
      changed_(changed),
      notifier_(notifier),
      clock_(clock),
      logger_(std::move(logger)),
      sends_(std::move(executor)) {}

std::optional<std::string> AccountsPublisher::ReadHostId() {
  Result<std::string> id = options_.store->HostId();
  if (!id) return std::nullopt;
  return std::move(*id);
}

asio::awaitable<void> AccountsPublisher::RebuildAsync() { co_await TryPollAsync(true); }

asio::awaitable<void> AccountsPublisher::RunAsync(CancelToken stopping) {
  if (!options_.store) co_return;
  bool force = true;
  while (!stopping.IsCancelled()) {
    co_await TryPollAsync(std::exchange(force, false));
    if (!co_await clock_.Wait(options_.poll_period, stopping)) break;
  }
}

asio::awaitable<void> AccountsPublisher::StopAsync() {
  disposed_ = true;
  co_await sends_.Stop();
}

asio::awaitable<void> AccountsPublisher::TryPollAsync(bool force) {
  try {
    co_await PollAsync(force);
    poll_failure_logged_ = false;
  } catch (const std::exception& failure) {
    if (!std::exchange(poll_failure_logged_, true) && logger_.IsEnabled(kLogPollFailed.level)) {
      // The failure goes on the line after the message.
      logger_.LogText(kLogPollFailed.level, kLogPollFailed.event_id,
                      std::string(kLogPollFailed.text_template) + "\n" + EscapeLogText(failure.what()));
    }
  }
}

std::vector<AccountsPublisher::WiringStat> AccountsPublisher::StatWiring() const {
  std::vector<WiringStat> stats;
  stats.reserve(wiring_files_.size());
  for (const auto& [id, path] : wiring_files_) stats.push_back(WiringStat{id, path, FileStat::Of(path)});
  return stats;
}

asio::awaitable<void> AccountsPublisher::PollAsync(bool force) {
  if (!options_.store) co_return;
  std::optional<AsyncGate::Permit> permit = co_await poll_gate_.EnterAsync();
  if (!permit) co_return;
  if (!host_id_) {
    // The host id is read under the cross-process lock, which another
    // process may hold for a while: off the loop, until it has been read.
    host_id_ = co_await RunOnPool([this] { return ReadHostId(); });
    if (!host_id_) {
      if (!std::exchange(host_id_unavailable_logged_, true)) {
        logger_.Log(kLogHostIdUnavailable, options_.store->HostPath());
      }
      co_return;
    }
  }
  // On the loop: a few stats, and after a change the registry and the
  // small reading files, cost less than a trip to the pool and back, which
  // would wake two threads on every poll of an idle daemon.
  const AccountStore& store = *options_.store;
  const FileStat registry_stat = FileStat::Of(store.RegistryPath());
  std::vector<ReadingStat> reading_stats = store.Readings().Stat();
  const std::vector<WiringStat> wiring_stats = StatWiring();
  const bool unchanged = last_registry_stat_ == registry_stat && reading_stats == last_reading_stats_ &&
                         last_wiring_stats_ && *last_wiring_stats_ == wiring_stats;
  if (unchanged && !force && settled_) co_return;
  // After a change the next poll publishes once more, so a change made
  // within the same tick as the first look is not missed.
  settled_ = unchanged && !force;
  if (last_registry_stat_ != registry_stat) registry_unreadable_logged_ = false;
  last_registry_stat_ = registry_stat;
  last_reading_stats_ = std::move(reading_stats);
  if (!Publish()) {
    settled_ = false;
    co_return;
  }
  // The list of wired files may have changed while publishing.
  std::vector<WiringStat> now = StatWiring();
  if (last_wiring_stats_) RequestWiringRefreshes(*last_wiring_stats_, now);
  last_wiring_stats_ = std::move(now);
}

void AccountsPublisher::WarnUnreadableReadings(const std::vector<std::string>& unreadable) {
  std::map<std::string, FileStat> warned;
  for (const std::string& path : unreadable) {
    const FileStat stat = FileStat::Of(path);
    auto before = readings_warned_.find(path);
    if (before == readings_warned_.end() || before->second != stat) logger_.Log(kLogReadingUnreadable, path);
    warned.emplace(path, stat);
  }
  readings_warned_ = std::move(warned);
}

bool AccountsPublisher::Publish() {
  const AccountStore& store = *options_.store;
  Result<AccountRegistry> registry = store.Load();
  const std::shared_ptr<const AccountsSnapshotDto> last = published_->Current();
  // Every write raises the revision: an older one is a file put back or
  // damaged, never what the registry now holds.
  if (!registry || (last && registry->revision < last->revision)) {
    if (!std::exchange(registry_unreadable_logged_, true)) logger_.Log(kLogRegistryUnreadable, store.RegistryPath());
    return false;
  }
  wiring_files_.clear();
  for (const VendorAccount& account : registry->accounts) {
    for (std::string& file : AccountLayouts::For(account.vendor).WiringFiles(account, options_.home)) {
      wiring_files_.emplace_back(account.id, std::move(file));
    }
  }
  std::vector<std::string> unreadable;
  std::map<std::string, ReadingFile> readings = store.Readings().LoadAll(unreadable);
  WarnUnreadableReadings(unreadable);
  if (last) {
    // A file being rewritten by another process may fail to load: its
    // account keeps the reading it was shown with, while its login is the
    // same.
    std::set<std::string> listed;
    for (const ReadingStat& stat : last_reading_stats_) listed.insert(stat.account_id);
    for (const VendorAccount& account : registry->accounts) {
      if (readings.contains(account.id) || !listed.contains(account.id)) continue;
      for (const AccountViewDto& view : last->accounts) {
        if (view.id != account.id || !view.reading || view.reading->generation != account.generation) continue;
        readings.emplace(account.id, ReadingFile{.reading = *view.reading, .sessions = std::vector<ReadingSession>()});
        break;
      }
    }
  }
  AccountsSnapshotDto built =
      AccountSnapshotBuilder::Build(*registry, *host_id_, options_.defaults, options_.home, readings);
  if (last && AccountSnapshotBuilder::Equivalent(*last, built)) return true;
  const auto current = std::make_shared<const AccountsSnapshotDto>(std::move(built));
  published_->Publish(current);
  notifier_.Pulse();
  try {
    changed_.OnAccountsChanged(current);
  } catch (const std::exception&) {
    logger_.Log(kLogHandlerFailed);
  }
  RequestBlockedRefreshes(*current, readings);
  QueueServerSend();
  return true;
}

void AccountsPublisher::RequestBlockedRefreshes(const AccountsSnapshotDto& snapshot,
                                                const std::map<std::string, ReadingFile>& readings) {
  std::map<std::string, std::optional<json::DateTimeOffset>> marks;
  for (const AccountViewDto& view : snapshot.accounts) {
    std::optional<json::DateTimeOffset> blocked_at;
    if (view.reading && view.reading->blocked) blocked_at = view.reading->blocked->blocked_at;
    marks[view.id] = blocked_at;
    // The first publish only records.
    if (!last_blocked_ || !blocked_at) continue;
    auto last = last_blocked_->find(view.id);
    const bool newly = last == last_blocked_->end() || !last->second ||
                       blocked_at->utc_ticks > last->second->utc_ticks;
    if (!newly) continue;
    // A block that a refresh's own reading brought needs no refresh.
    auto file = readings.find(view.id);
    if (file != readings.end() && file->second.refresh_origins) {
      bool own = false;
      for (const json::DateTimeOffset& origin : *file->second.refresh_origins) {
        own = own || origin.utc_ticks == blocked_at->utc_ticks;
      }
      if (own) continue;
    }
    try {
      refreshes_.Request(view.id);
    } catch (const std::exception&) {
      logger_.Log(kLogHandlerFailed);
    }
  }
  last_blocked_ = std::move(marks);
}

void AccountsPublisher::RequestWiringRefreshes(const std::vector<WiringStat>& old_stats,
                                               const std::vector<WiringStat>& new_stats) {
  std::vector<std::string> ids;
  for (const WiringStat& now : new_stats) {
    for (const WiringStat& before : old_stats) {
      if (before.account_id != now.account_id || before.path != now.path) continue;
      // Appearing and disappearing count too.
      const bool changed = before.stat != now.stat;
      if (changed && std::find(ids.begin(), ids.end(), now.account_id) == ids.end()) ids.push_back(now.account_id);
      break;
    }
  }
  for (const std::string& id : ids) {
    try {
      refreshes_.RequestSoon(id);
    } catch (const std::exception&) {
      logger_.Log(kLogHandlerFailed);
    }
  }
}

void AccountsPublisher::QueueServerSend() {
  if (disposed_ || send_pending_) return;
  const Clock::SteadyTime now = clock_.SteadyNow();
  const std::chrono::nanoseconds wait =
      last_send_ ? options_.send_interval - (now - *last_send_) : std::chrono::nanoseconds::zero();
  if (wait <= std::chrono::nanoseconds::zero()) {
    last_send_ = now;
    sends_.Spawn("accounts send", SendAsync(published_->Current()));
    return;
  }
  send_pending_ = true;
  sends_.Spawn("accounts trailing send", SendTrailingAsync(wait));
}

asio::awaitable<void> AccountsPublisher::SendTrailingAsync(std::chrono::nanoseconds wait) {
  if (!co_await clock_.Wait(wait, sends_.Token())) co_return;
  if (disposed_) co_return;
  send_pending_ = false;
  last_send_ = clock_.SteadyNow();
  // The newest snapshot, not the one that armed the wait.
  if (std::shared_ptr<const AccountsSnapshotDto> current = published_->Current()) co_await SendAsync(current);
}

asio::awaitable<void> AccountsPublisher::SendAsync(std::shared_ptr<const AccountsSnapshotDto> snapshot) {
  try {
    co_await server_.AccountsChangedAsync(*snapshot);
  } catch (const std::exception&) {
    logger_.Log(kLogServerSendFailed);
  }
}

}  // namespace drav
