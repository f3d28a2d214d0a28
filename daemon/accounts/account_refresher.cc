/*
 * Runs account refreshes one after another from a single queue. Requests and the periodic check
 * put items in it, either at once or through a deferral whose timer queues the id later, and the
 * RunAsync loop works them off. The sets and maps that track queued, deferred and running ids have
 * no lock, so they must be touched on the loop only; the registry is loaded on the pool. Each
 * co_await lets requests or Dispose in between, which is why state is checked again after waits.
 */
#include "daemon/accounts/account_refresher.h"

#include <limits>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/thread_pool.h"

namespace drav {

namespace asio = boost::asio;

AccountRefresher::AccountRefresher(asio::any_io_executor executor, std::optional<AccountStore> store,
                                   const IAccountProbes& probes, const Clock& clock, Logger logger)
    : store_(std::move(store)),
      probes_(probes),
      clock_(clock),
      logger_(std::move(logger)),
      // Unbounded: each id is queued at most once for a refresh and once for
      // a check.
      queue_(executor, std::numeric_limits<size_t>::max(), ChannelFull::kRefuseNewest),
      timers_(executor) {}

void AccountRefresher::Request(const std::string& account_id) {
  if (!store_) return;
  RequestHeld(account_id);
}

void AccountRefresher::RequestSoon(const std::string& account_id) {
  if (!store_) return;
  RequestSoonHeld(account_id);
}

void AccountRefresher::EnqueueHeld(const std::string& id) {
  // The id stays in queued_ until its refresh starts, so repeated requests collapse into one item.
  if (queued_.insert(id).second) queue_.TryWrite(Item{id, false});
}

void AccountRefresher::DropDeferral(const std::string& id) {
  auto found = deferrals_.find(id);
  if (found == deferrals_.end()) return;
  if (found->second.timer) found->second.timer->Cancel();
  deferrals_.erase(found);
}

void AccountRefresher::Defer(const std::string& id, std::chrono::nanoseconds delay) {
  DropDeferral(id);
  if (delay <= std::chrono::nanoseconds::zero()) {
    EnqueueHeld(id);
    return;
  }
  Deferral& deferral = deferrals_[id];
  deferral.timer.emplace();
  // The serial tells this timer from a later one for the same id. If deferral 4 is replaced by 5
  // just as the wait of 4 ends, DeferralAsync finds serial 5 and leaves the new entry alone.
  deferral.serial = ++next_serial_;
  timers_.Spawn("account refresh deferral", DeferralAsync(id, deferral.serial, delay, deferral.timer->Token()));
}

asio::awaitable<void> AccountRefresher::DeferralAsync(std::string id, uint64_t serial, std::chrono::nanoseconds delay,
                                                      CancelToken cancel) {
  if (!co_await clock_.Wait(delay, cancel)) co_return;
  if (disposed_) co_return;
  auto found = deferrals_.find(id);
  // Replaced or served meanwhile.
  if (found == deferrals_.end() || found->second.serial != serial) co_return;
  deferrals_.erase(found);
  EnqueueHeld(id);
}

void AccountRefresher::RequestHeld(const std::string& id) {
  // A queued or deferred refresh already covers this request. That includes the entry without a
  // timer made below, so many requests during one refresh leave one follow-up.
  if (disposed_ || queued_.contains(id) || deferrals_.contains(id)) return;
  if (current_ == id) {
    // Served once the running refresh ended.
    deferrals_[id] = Deferral{};
    return;
  }
  if (auto last = last_refresh_.find(id); last != last_refresh_.end()) {
    const Clock::SteadyTime now = clock_.SteadyNow();
    if (now - last->second < kMinimumSpacing) {
      // Only the rest of the spacing is waited: 4 minutes after the last refresh ended, the delay
      // is 6 minutes.
      Defer(id, last->second + kMinimumSpacing - now);
      return;
    }
  }
  EnqueueHeld(id);
}

void AccountRefresher::RequestSoonHeld(const std::string& id) {
  auto last_soon = last_soon_.find(id);
  const bool may_bypass = !disposed_ && !queued_.contains(id) && current_ != id &&
                          (last_soon == last_soon_.end() || clock_.SteadyNow() - last_soon->second >= kMinimumSpacing);
  // The mark is set even when the spacing applies, so whichever refresh serves the request later
  // also starts a new prompt spacing in RefreshItemAsync.
  if (!disposed_) soon_marks_.insert(id);
  if (may_bypass) {
    // A deferral left in place would queue a second refresh when its timer ends.
    DropDeferral(id);
    EnqueueHeld(id);
  } else {
    RequestHeld(id);
  }
}

void AccountRefresher::ServeWaitingRequest(const std::string& id) {
  auto found = deferrals_.find(id);
  // An entry without a timer is a request that came in during the refresh. As that refresh has
  // just ended, the request waits the full spacing; an entry with a timer keeps its own delay.
  if (found != deferrals_.end() && !found->second.timer) Defer(id, kMinimumSpacing);
}

asio::awaitable<void> AccountRefresher::RunAsync(CancelToken stopping) {
  if (!store_) co_return;
  // The start-up work runs after the host's start call has returned.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  if (Result<AccountRegistry> registry = co_await LoadAsync(); !registry) {
    logger_.Log(kLogRegistryUnreadable);
  } else {
    // No account has been refreshed yet, so each is queued at once.
    for (const VendorAccount& account : registry->accounts) Request(account.id);
  }
  // Dispose may have run while the registry was loading; a check loop started after that would
  // have no work to do.
  if (!disposed_) timers_.Spawn("account checks", ChecksAsync(check_timer_.Token()));
  while (std::optional<Item> item = co_await queue_.ReadAsync(stopping)) {
    if (item->check) {
      co_await CheckAsync(item->id, stopping);
    } else {
      co_await RefreshItemAsync(item->id, stopping);
    }
  }
}

void AccountRefresher::Dispose() {
  // Later calls return here, so StopAsync may follow an earlier Dispose.
  if (std::exchange(disposed_, true)) return;
  check_timer_.Cancel();
  for (auto& [id, deferral] : deferrals_) {
    if (deferral.timer) deferral.timer->Cancel();
  }
  deferrals_.clear();
  queue_.Complete();
}

asio::awaitable<void> AccountRefresher::StopAsync() {
  Dispose();
  co_await timers_.Stop();
}

asio::awaitable<void> AccountRefresher::ChecksAsync(CancelToken cancel) {
  while (co_await clock_.Wait(kCheckPeriod, cancel)) {
    Result<AccountRegistry> registry = co_await LoadAsync();
    if (!registry) {
      logger_.Log(kLogTickRegistryUnreadable);
      continue;
    }
    if (disposed_) co_return;
    for (const VendorAccount& account : registry->accounts) {
      const std::string& id = account.id;
      // An id with work waiting or running is passed over. pending_checks_ keeps a slow worker
      // from collecting one more check of the same account every period.
      if (queued_.contains(id) || deferrals_.contains(id) || current_ == id || pending_checks_.contains(id)) continue;
      pending_checks_.insert(id);
      queue_.TryWrite(Item{id, true});
    }
  }
}

asio::awaitable<void> AccountRefresher::CheckAsync(const std::string& id, CancelToken stopping) {
  pending_checks_.erase(id);
  // A queued refresh or a deferral covers the check.
  if (queued_.contains(id) || deferrals_.contains(id)) co_return;
  // While this is set, RequestHeld parks new requests for the id instead of queueing them.
  current_ = id;
  const bool refreshed = co_await RefreshAsync(id, kFreshWithin, stopping);
  current_.reset();
  if (refreshed) {
    last_refresh_[id] = clock_.SteadyNow();
    ServeWaitingRequest(id);
    co_return;
  }
  // The account was fresh, which is no refresh: a request that came in
  // meanwhile is served as if it came now.
  auto found = deferrals_.find(id);
  if (found == deferrals_.end() || found->second.timer) co_return;
  // The entry has to go first: RequestHeld returns at once for an id in deferrals_, and the
  // request would never be served.
  deferrals_.erase(found);
  if (soon_marks_.contains(id)) {
    RequestSoonHeld(id);
  } else {
    RequestHeld(id);
  }
}

asio::awaitable<void> AccountRefresher::RefreshItemAsync(const std::string& id, CancelToken stopping) {
  // Erased before the refresh starts, not after: a request arriving while it runs would otherwise
  // count as covered and be lost, though the refresh may have missed what prompted it.
  queued_.erase(id);
  current_ = id;
  // Prompt spacing counts from the start of a refresh, plain spacing from its end below.
  if (soon_marks_.erase(id) > 0) last_soon_[id] = clock_.SteadyNow();
  co_await RefreshAsync(id, std::nullopt, stopping);
  current_.reset();
  // A failed refresh counts too: the next plain request is spaced.
  last_refresh_[id] = clock_.SteadyNow();
  ServeWaitingRequest(id);
}

asio::awaitable<Result<AccountRegistry>> AccountRefresher::LoadAsync() const {
  // Needs a store: the callers all run under RunAsync, which returns early without one.
  const AccountStore& store = *store_;
  co_return co_await RunOnPool([&store] { return store.Load(); });
}

asio::awaitable<bool> AccountRefresher::RefreshAsync(const std::string& id,
                                                     std::optional<std::chrono::nanoseconds> fresh_within,
                                                     CancelToken stopping) {
  Result<AccountRegistry> registry = co_await LoadAsync();
  // Three results are told apart: an error, an empty optional for an account that was still fresh,
  // and an outcome with its steps.
  Result<std::optional<RefreshOutcome>> outcome = std::optional<RefreshOutcome>();
  if (!registry) {
    outcome = registry.error();
  } else {
    const VendorAccount* account = registry->Find(id);
    // Removed since it was asked for: nothing left to do.
    if (account == nullptr) co_return true;
    const IAccountProbe& probe = probes_.For(*account);
    outcome = co_await AccountRefresh::RunCoreAsync(*store_, id, probe, clock_, fresh_within, stopping);
  }
  if (!outcome) {
    if (!stopping.IsCancelled() && logger_.IsEnabled(kLogRefreshFailed.level)) {
      // The failure goes on the line after the message.
      logger_.LogText(kLogRefreshFailed.level, kLogRefreshFailed.event_id,
                      FormatLogTemplate(kLogRefreshFailed.text_template, {id}) + "\n" +
                          EscapeLogText(outcome.error().message));
    }
    // A failure counts as done, so a failed check also sets last_refresh_ and later plain requests
    // are spaced.
    co_return true;
  }
  if (!*outcome) co_return false;
  // A failed step is only logged; the refresh still counts as done.
  for (const WiringStep& step : (*outcome)->steps) {
    if (!step.succeeded) logger_.Log(kLogStepFailed, id, step.name, step.detail);
  }
  co_return true;
}

}  // namespace drav
