#include "daemon/accounts/accounts_publisher.h"

#include "core/async/thread_pool.h"

namespace drav {

namespace asio = boost::asio;

AccountsPublisher::AccountsPublisher(Options options, IAccountsServerLink& server, DaemonStatusNotifier& notifier,
                                     const Clock& clock, Logger logger)
    : options_(std::move(options)), server_(server), notifier_(notifier), clock_(clock), logger_(std::move(logger)) {}

std::optional<std::string> AccountsPublisher::ReadHostId() {
  Result<std::string> id = options_.store->HostId();
  if (!id) {
    if (!std::exchange(host_id_unavailable_logged_, true)) logger_.Log(kLogHostIdUnavailable);
    return std::nullopt;
  }
  return std::move(*id);
}

std::optional<AccountsSnapshotDto> AccountsPublisher::BuildNow() {
  const AccountStore& store = *options_.store;
  Result<AccountRegistry> registry = store.Load();
  if (!registry) {
    if (!std::exchange(registry_unreadable_logged_, true)) logger_.Log(kLogRegistryUnreadable, store.RegistryPath());
    return std::nullopt;
  }
  registry_unreadable_logged_ = false;
  return AccountSnapshotBuilder::Build(*registry, *host_id_, options_.defaults, options_.home,
                                       options_.store->Readings().LoadAll());
}

asio::awaitable<void> AccountsPublisher::RebuildAsync() {
  if (!options_.store) co_return;
  // The host id is read under the cross-process lock, which another process
  // may hold for a while: off the loop, until it has been read once.
  if (!host_id_) host_id_ = co_await RunOnPool([this] { return ReadHostId(); });
  if (!host_id_) co_return;
  // On the loop: the registry and the few vendor files of each account are
  // small, and reading them costs less than a trip to the pool and back,
  // which wakes two threads on every poll of an idle daemon.
  std::optional<AccountsSnapshotDto> built = BuildNow();
  if (!built) co_return;
  if (current_ && AccountSnapshotBuilder::Equivalent(*current_, *built)) co_return;
  current_ = std::make_shared<const AccountsSnapshotDto>(std::move(*built));
  notifier_.Pulse();
  send_pending_ = true;
  co_await SendIfDueAsync();
}

asio::awaitable<void> AccountsPublisher::SendIfDueAsync() {
  if (!send_pending_ || !current_) co_return;
  const Clock::SteadyTime now = clock_.SteadyNow();
  if (last_send_ && now - *last_send_ < options_.send_interval) co_return;
  send_pending_ = false;
  last_send_ = now;
  co_await server_.AccountsChangedAsync(*current_);
}

asio::awaitable<void> AccountsPublisher::RunAsync(CancelToken stopping) {
  if (!options_.store) co_return;
  while (!stopping.IsCancelled()) {
    co_await RebuildAsync();
    // A trailing send of changes made within the send interval.
    co_await SendIfDueAsync();
    if (!co_await clock_.Wait(kPollPeriod, stopping)) break;
  }
}

}  // namespace drav
