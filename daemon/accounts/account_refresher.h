#pragma once

// The daemon's long-running refresh of its registered vendor accounts: every
// account at start, a check every kCheckPeriod that refreshes the accounts
// whose last probe is at least kFreshWithin old, and the refreshes the
// publisher asks for. One worker takes the refreshes and checks from one
// queue, so one runs at a time in the whole daemon; a plain request for an
// account refreshed less than kMinimumSpacing ago is deferred until that
// spacing has passed. Loop-only; the store calls go to the pool.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/accounts/account_refresh.h"
#include "core/accounts/account_store.h"
#include "core/async/bounded_channel.h"
#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/spawn.h"
#include "core/logging/log.h"
#include "daemon/accounts/account_refresh_requests.h"

namespace drav {

// The probe of an account's vendor.
class IAccountProbes {
 public:
  virtual ~IAccountProbes() = default;
  virtual const IAccountProbe& For(const VendorAccount& account) const = 0;
};

class AccountRefresher final : public IAccountRefreshRequests {
 public:
  static constexpr std::chrono::minutes kMinimumSpacing{10};
  static constexpr std::chrono::minutes kCheckPeriod{2};
  static constexpr std::chrono::minutes kFreshWithin{10};

  static constexpr LogMessage kLogRegistryUnreadable{
      543760609, LogLevel::kWarning, "LogRegistryUnreadable",
      "The account registry could not be read; skipping the startup refresh"};
  static constexpr LogMessage kLogTickRegistryUnreadable{
      1718234540, LogLevel::kDebug, "LogTickRegistryUnreadable",
      "The account registry could not be read; skipping this periodic check"};
  static constexpr LogMessage kLogRefreshFailed{57516693, LogLevel::kWarning, "LogRefreshFailed",
                                                "Refreshing account {AccountId} failed"};
  static constexpr LogMessage kLogStepFailed{1933060374, LogLevel::kDebug, "LogStepFailed",
                                             "Refreshing account {AccountId}: {Step} failed: {Detail}"};

  // Without a store the refresher does nothing and ignores every request.
  // `probes` and `clock` outlive it.
  AccountRefresher(boost::asio::any_io_executor executor, std::optional<AccountStore> store,
                   const IAccountProbes& probes, const Clock& clock, Logger logger);

  // Both return at once; what they ask for runs on the worker.
  void Request(const std::string& account_id) override;
  void RequestSoon(const std::string& account_id) override;

  // The worker: the start-up refresh of every account, then the queue, until
  // `stopping` is cancelled or Dispose drained it.
  boost::asio::awaitable<void> RunAsync(CancelToken stopping);
  // Every later request, deferral and check does nothing; what is queued is
  // still worked off.
  void Dispose();
  // Disposes, then waits until no deferral or check timer runs any more.
  boost::asio::awaitable<void> StopAsync();

 private:
  struct Item {
    std::string id;
    bool check = false;
  };
  // A deferred refresh waits for its timer; one without a timer came in
  // while the account was being refreshed and is served after it.
  struct Deferral {
    std::optional<CancelSource> timer;
    uint64_t serial = 0;
  };

  void EnqueueHeld(const std::string& id);
  void Defer(const std::string& id, std::chrono::nanoseconds delay);
  void DropDeferral(const std::string& id);
  void RequestHeld(const std::string& id);
  void RequestSoonHeld(const std::string& id);
  // Serves a request that came in during a refresh of its account.
  void ServeWaitingRequest(const std::string& id);
  boost::asio::awaitable<void> DeferralAsync(std::string id, uint64_t serial, std::chrono::nanoseconds delay,
                                             CancelToken cancel);
  boost::asio::awaitable<void> ChecksAsync(CancelToken cancel);
  boost::asio::awaitable<void> CheckAsync(const std::string& id, CancelToken stopping);
  boost::asio::awaitable<void> RefreshItemAsync(const std::string& id, CancelToken stopping);
  // Whether the refresh counts as done: false only for an account that was
  // fresh within `fresh_within`.
  boost::asio::awaitable<bool> RefreshAsync(const std::string& id,
                                            std::optional<std::chrono::nanoseconds> fresh_within,
                                            CancelToken stopping);
  boost::asio::awaitable<Result<AccountRegistry>> LoadAsync() const;

  std::optional<AccountStore> store_;
  const IAccountProbes& probes_;
  const Clock& clock_;
  Logger logger_;
  BoundedChannel<Item> queue_;
  std::set<std::string> queued_;
  std::set<std::string> pending_checks_;
  std::map<std::string, Deferral> deferrals_;
  uint64_t next_serial_ = 0;
  std::optional<std::string> current_;
  std::map<std::string, Clock::SteadyTime> last_refresh_;
  std::set<std::string> soon_marks_;
  std::map<std::string, Clock::SteadyTime> last_soon_;
  CancelSource check_timer_;
  bool disposed_ = false;
  // The deferral timers and the periodic check.
  TaskScope timers_;
};

}  // namespace drav
