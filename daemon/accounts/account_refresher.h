#pragma once

// The daemon's long-running refresh of its registered vendor accounts: every
// account at start, then a check every kCheckPeriod that refreshes the
// accounts whose last probe is at least kFreshWithin old. One refresh runs
// at a time, on the loop; the store calls go to the pool.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/accounts/account_refresh.h"
#include "core/accounts/account_store.h"
#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/logging/log.h"

namespace drav {

// The probe of an account's vendor.
class IAccountProbes {
 public:
  virtual ~IAccountProbes() = default;
  virtual const IAccountProbe& For(const VendorAccount& account) const = 0;
};

class AccountRefresher {
 public:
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

  // Without a store the refresher does nothing. `probes` and `clock` outlive
  // it.
  AccountRefresher(std::optional<AccountStore> store, const IAccountProbes& probes, const Clock& clock, Logger logger);

  // Ends when `stopping` is cancelled.
  boost::asio::awaitable<void> RunAsync(CancelToken stopping);

 private:
  // Refreshes every account of the registry in its order; false when the
  // registry could not be read.
  boost::asio::awaitable<bool> RefreshAllAsync(std::optional<std::chrono::nanoseconds> fresh_within,
                                               CancelToken stopping);
  boost::asio::awaitable<void> RefreshAsync(const VendorAccount& account,
                                            std::optional<std::chrono::nanoseconds> fresh_within,
                                            CancelToken stopping);

  std::optional<AccountStore> store_;
  const IAccountProbes& probes_;
  const Clock& clock_;
  Logger logger_;
};

}  // namespace drav
