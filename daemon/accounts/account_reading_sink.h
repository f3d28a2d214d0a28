#pragma once

// Usage observations that running agents produce (a Claude Code screen
// showing a usage-limit notice), recorded in the account's reading file by
// one consumer; posting only queues. The queue holds the newest
// kQueueCapacity observations. An observation older than the account's
// current login, a busy readings lock or a removed account loses the
// observation, with one debug line per kSkipQuiet. Loop-only.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/accounts/account_store.h"
#include "core/async/bounded_channel.h"
#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/harness/codex/codex_rate_limits.h"
#include "core/logging/log.h"

namespace drav {

class AccountReadingSink {
 public:
  static constexpr size_t kQueueCapacity = 256;
  static constexpr std::chrono::minutes kSkipQuiet{10};

  static constexpr LogMessage kLogSkipped{
      795656507, LogLevel::kDebug, "LogSkipped",
      "A reading for account {AccountId} was not recorded (contended, removed or re-logged); further skips are "
      "quiet for a while"};
  static constexpr LogMessage kLogRecordFailed{142432325, LogLevel::kWarning, "LogRecordFailed",
                                               "Recording a reading for account {AccountId} failed"};

  // Without a store everything posted is dropped. `clock` outlives the sink.
  AccountReadingSink(boost::asio::any_io_executor executor, std::optional<AccountStore> store, const Clock& clock,
                     Logger logger);

  // Ignored without a store or an account id.
  void Post(const std::optional<std::string>& account_id, ReadingObservation observation);
  // Records what is posted, in order, until `stopping` is cancelled, or
  // until the queue is drained after Dispose.
  boost::asio::awaitable<void> RunAsync(CancelToken stopping);
  // Takes nothing more; what is queued is still recorded.
  void Dispose() { queue_.Complete(); }
  // Observations dropped because the queue was full.
  int64_t Dropped() const { return queue_.Dropped(); }

  // The reading file after `observation`, or none when it was produced
  // before the account's current login began.
  static std::optional<ReadingFile> Merge(const ReadingFile& current, const VendorAccount& account,
                                          const ReadingObservation& observation);

 private:
  struct Pending {
    std::string account_id;
    ReadingObservation observation;
  };

  std::optional<AccountStore> store_;
  const Clock& clock_;
  Logger logger_;
  BoundedChannel<Pending> queue_;
  std::optional<Clock::SteadyTime> last_skip_;
};

}  // namespace drav
