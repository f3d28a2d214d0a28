/*
 * Carries a title from the store to the server in polls over a WatchState. PollAsync starts a
 * store read or takes up the one in flight, waits for it within the budget, lets title_tracker
 * decide whether there is something to post, and reports the outcome back to the tracker. The read
 * is kept in the state, not in the poll, so it survives a poll that gives up waiting.
 * PostHarnessTitleAsync runs one poll, or two when the first consumed an older read.
 */
#include "recording/recorder_log.h"
#include "recording/housekeeping/harness_titles.h"

#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/async/spawn.h"
#include "core/async/thread_pool.h"

namespace drav {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

std::string_view OutcomeName(HarnessTitleOutcome outcome) {
  switch (outcome) {
    case HarnessTitleOutcome::kPosted:
      return "Posted";
    case HarnessTitleOutcome::kPostedToLegacyRoute:
      return "PostedToLegacyRoute";
    case HarnessTitleOutcome::kSessionNotFound:
      return "SessionNotFound";
    case HarnessTitleOutcome::kRouteMissing:
      return "RouteMissing";
    case HarnessTitleOutcome::kRefused:
      return "Refused";
    case HarnessTitleOutcome::kFailed:
      return "Failed";
  }
  return "Failed";
}

// The store's read on the pool; its result (or its failure) reaches the
// loop as the completion's value.
asio::awaitable<void> ReadInto(Shared<const IHarnessTitleStore> store, Completion<std::optional<StoreTitle>> reading) {
  // The lambda holds its own share of the store, which keeps it alive for a read that outlasts the
  // poll.
  Result<std::optional<StoreTitle>> read = co_await RunOnPool([store]() -> Result<std::optional<StoreTitle>> {
    try {
      return store->Read();
    } catch (const std::exception& e) {
      // An exception from the store becomes an error value here, so the completion below is still
      // set and the waiting poll learns of the failure.
      return Error::Make(ErrorReason::kIo, e.what());
    }
  });
  reading.TrySet(std::move(read));
}

}  // namespace

HarnessTitlePolls::HarnessTitlePolls(Shared<const IHarnessTitleStore> store, IHarnessTitlePoster& poster,
                                     const Clock& time, RecorderLog& log, RecorderBeat& beat)
    : store_(std::move(store)), poster_(poster), time_(time), log_(log), beat_(beat) {}

asio::awaitable<void> HarnessTitlePolls::PostHarnessTitleAsync(WatchState& state, CancelToken cancel,
                                                               bool final_post, milliseconds budget) {
  if (!final_post) budget = kDrainBudget;
  // Must be noted before the poll, which clears harness_title_read once it has consumed the read.
  const bool was_in_flight = state.harness_title_read.has_value();
  const Clock::SteadyTime started = time_.SteadyNow();
  co_await PollAsync(state, budget, cancel);
  if (was_in_flight && !state.harness_title_read) {
    // May be zero or negative, in which case PollAsync returns at once. With 10 s given and 4 s
    // spent, the fresh read gets 6 s.
    const auto left = budget - std::chrono::duration_cast<milliseconds>(time_.SteadyNow() - started);
    co_await PollAsync(state, left, cancel);
  }
}

asio::awaitable<void> HarnessTitlePolls::PollAsync(WatchState& state, milliseconds budget, CancelToken cancel) {
  if (budget <= milliseconds::zero() || !state.title_tracker) co_return;
  const Clock::SteadyTime started = time_.SteadyNow();
  // At most one read is in flight for a state; a slow store does not pile up reads on the pool.
  if (!state.harness_title_read) {
    state.harness_title_read.emplace(HarnessTitleRead{
        .reading = Completion<std::optional<StoreTitle>>(co_await asio::this_coro::executor),
        .started_at = time_.UtcNow()});
    // Spawned rather than awaited, so the end of this poll does not end the read.
    Spawn(co_await asio::this_coro::executor, "harness title read", ReadInto(store_, state.harness_title_read->reading));
  }
  // A copy, because the state's entry is reset below while started_at is still needed for the
  // tracker.
  const HarnessTitleRead read = *state.harness_title_read;
  Result<std::optional<StoreTitle>> answer = Error::Cancelled();
  {
    TimeLimit limit = co_await TimeLimit::Start(time_, budget, cancel);
    answer = co_await read.reading.Wait(limit.Token());
    // A wait cut short and a failed read both arrive as an error; IsDone tells them apart. Only
    // the unfinished read is left in the state for the next poll.
    if (!answer && !read.reading.IsDone()) {
      // A cancelled caller stops here too; the read stays in flight.
      if (!cancel.IsCancelled()) log_.Log(recorder_log::kLogHarnessTitleSlow);
      co_return;
    }
  }
  state.harness_title_read.reset();
  if (!answer) {
    log_.Log(recorder_log::kLogHarnessTitleReadFailed, answer.error().message);
    co_return;
  }
  const std::optional<HarnessTitlePost> post = state.title_tracker->Observe(*answer, read.started_at);
  if (!post) co_return;
  // Holds back a repeat, not a change: the same post tried 20 s ago is skipped, while a different
  // one goes out at once.
  if (state.last_title_attempt == post && time_.UtcNow() - state.last_title_post_at < kRepeatAfter) co_return;
  const milliseconds remaining = budget - std::chrono::duration_cast<milliseconds>(time_.SteadyNow() - started);
  // Returns before the attempt is noted, so a post that was never sent does not start the 30 s
  // wait.
  if (remaining <= milliseconds::zero()) co_return;
  // Noted before the call, so a post that fails or is cancelled also counts as an attempt and is
  // not repeated at once.
  state.last_title_attempt = post;
  state.last_title_post_at = time_.UtcNow();
  beat_.Beat();
  Result<HarnessTitleOutcome> outcome = co_await poster_.PostAsync(*post, remaining, cancel);
  if (!outcome) {
    state.title_tracker->OutcomeUnknown();
    if (!cancel.IsCancelled()) log_.Log(recorder_log::kLogHarnessTitlePostFailed, outcome.error().message);
    co_return;
  }
  // kPostedToLegacyRoute and kRefused count as delivered for the tracker but do not set
  // harness_title_recorded. kSessionNotFound and kRouteMissing leave the tracker as it is. Every
  // outcome but kPosted is logged below.
  switch (*outcome) {
    case HarnessTitleOutcome::kPosted:
      state.harness_title_recorded = true;
      state.title_tracker->Delivered(*post);
      co_return;
    case HarnessTitleOutcome::kPostedToLegacyRoute:
    case HarnessTitleOutcome::kRefused:
      state.title_tracker->Delivered(*post);
      break;
    case HarnessTitleOutcome::kFailed:
      state.title_tracker->OutcomeUnknown();
      break;
    case HarnessTitleOutcome::kSessionNotFound:
    case HarnessTitleOutcome::kRouteMissing:
      break;
  }
  log_.Log(recorder_log::kLogHarnessTitleNotRecorded, OutcomeName(*outcome));
}

}  // namespace drav
