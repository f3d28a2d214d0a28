/*
 * Carries usage observations from the code that posts them to the account's reading file. Post
 * only puts them in a bounded queue, and the RunAsync loop takes them one at a time and records
 * each on the thread pool. Merge runs inside the store's record call, where it sees the current
 * file and account and decides what is written.
 */
#include "daemon/accounts/account_reading_sink.h"

#include <exception>

#include "core/accounts/reading_merge.h"
#include "core/async/thread_pool.h"

namespace drav {

AccountReadingSink::AccountReadingSink(boost::asio::any_io_executor executor, std::optional<AccountStore> store,
                                       const Clock& clock, Logger logger)
    : store_(std::move(store)),
      clock_(clock),
      logger_(std::move(logger)),
      queue_(std::move(executor), kQueueCapacity, ChannelFull::kDropOldest) {}

void AccountReadingSink::Post(const std::optional<std::string>& account_id, ReadingObservation observation) {
  if (!store_ || !account_id || account_id->empty()) return;
  queue_.TryWrite(Pending{*account_id, std::move(observation)});
}

std::optional<ReadingFile> AccountReadingSink::Merge(const ReadingFile& current, const VendorAccount& account,
                                                     const ReadingObservation& observation) {
  const std::optional<json::DateTimeOffset> from = account.ObservationsFrom();
  // Only strictly older observations are refused: with a start at tick 1000, one from 999 is
  // dropped and one from 1000 is merged. Without a start nothing is refused.
  if (from && observation.produced_at.utc_ticks < from->utc_ticks) return std::nullopt;
  ReadingFile next = current;
  next.reading = ReadingMerge::Apply(current.reading, observation);
  return next;
}

boost::asio::awaitable<void> AccountReadingSink::RunAsync(CancelToken stopping) {
  if (!store_) co_return;
  while (std::optional<Pending> next = co_await queue_.ReadAsync(stopping)) {
    const ReadingStore readings = store_->Readings();
    bool recorded = false;
    try {
      recorded = co_await RunOnPool([&readings, &next] {
        return readings.TryRecord(next->account_id, [&](const ReadingFile& current, const VendorAccount& account) {
          return Merge(current, account, next->observation);
        });
      });
    } catch (const std::exception& failure) {
      logger_.Log(kLogRecordFailed, next->account_id);
      continue;
    }
    if (recorded) continue;
    const Clock::SteadyTime now = clock_.SteadyNow();
    // The mark moves only when a line is logged, so skips at minutes 0, 4 and 11 log at 0 and 11.
    if (last_skip_ && now - *last_skip_ < kSkipQuiet) continue;
    last_skip_ = now;
    logger_.Log(kLogSkipped, next->account_id);
  }
}

}  // namespace drav
