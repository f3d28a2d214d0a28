#include "daemon/accounts/account_refresher.h"

#include "core/async/thread_pool.h"

namespace drav {

namespace asio = boost::asio;

AccountRefresher::AccountRefresher(std::optional<AccountStore> store, const IAccountProbes& probes, const Clock& clock,
                                   Logger logger)
    : store_(std::move(store)), probes_(probes), clock_(clock), logger_(std::move(logger)) {}

asio::awaitable<void> AccountRefresher::RunAsync(CancelToken stopping) {
  if (!store_) co_return;
  if (!co_await RefreshAllAsync(std::nullopt, stopping) && !stopping.IsCancelled()) {
    logger_.Log(kLogRegistryUnreadable);
  }
  while (!stopping.IsCancelled()) {
    if (!co_await clock_.Wait(kCheckPeriod, stopping)) break;
    if (!co_await RefreshAllAsync(kFreshWithin, stopping) && !stopping.IsCancelled()) {
      logger_.Log(kLogTickRegistryUnreadable);
    }
  }
}

asio::awaitable<bool> AccountRefresher::RefreshAllAsync(std::optional<std::chrono::nanoseconds> fresh_within,
                                                        CancelToken stopping) {
  const AccountStore& store = *store_;
  Result<AccountRegistry> registry = co_await RunOnPool([&store] { return store.Load(); });
  if (!registry) co_return false;
  for (const VendorAccount& account : registry->accounts) {
    if (stopping.IsCancelled()) break;
    co_await RefreshAsync(account, fresh_within, stopping);
  }
  co_return true;
}

asio::awaitable<void> AccountRefresher::RefreshAsync(const VendorAccount& account,
                                                     std::optional<std::chrono::nanoseconds> fresh_within,
                                                     CancelToken stopping) {
  const IAccountProbe& probe = probes_.For(account);
  Result<std::optional<RefreshOutcome>> outcome =
      co_await AccountRefresh::RunCoreAsync(*store_, account.id, probe, clock_, fresh_within, stopping);
  if (!outcome) {
    if (!stopping.IsCancelled() && logger_.IsEnabled(kLogRefreshFailed.level)) {
      // The failure goes on the line after the message.
      logger_.LogText(kLogRefreshFailed.level, kLogRefreshFailed.event_id,
                      FormatLogTemplate(kLogRefreshFailed.text_template, {account.id}) + "\n" +
                          EscapeLogText(outcome.error().message));
    }
    co_return;
  }
  if (!*outcome) co_return;
  for (const WiringStep& step : (*outcome)->steps) {
    if (!step.succeeded) logger_.Log(kLogStepFailed, account.id, step.name, step.detail);
  }
}

}  // namespace drav
