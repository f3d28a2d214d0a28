#include "daemon/vendors/codex/codex_round_confirmation.h"

#include <memory>

#include <boost/asio/this_coro.hpp>

#include "core/async/spawn.h"

namespace drav {

namespace asio = boost::asio;

asio::awaitable<CodexTurnObserver::Outcome> CodexTurnObserver::ObserveGrowthAsync(
    SizeProbe size, int64_t baseline, std::chrono::nanoseconds window, std::chrono::nanoseconds poll,
    const Clock& clock, CancelToken cancel, std::optional<StillCurrent> still_current,
    std::optional<Attested> attested) {
  const Clock::SteadyTime started = clock.SteadyNow();
  for (;;) {
    if (clock.SteadyNow() - started < window) {
      if (still_current && !(*still_current)()) co_return Outcome::kSuperseded;
      if (size() > baseline) co_return Outcome::kTurnObserved;
      if (attested && (*attested)()) co_return Outcome::kTurnObserved;
      if (!co_await clock.Wait(poll, cancel)) co_return Outcome::kCancelled;
      continue;
    }
    if (still_current && !(*still_current)()) co_return Outcome::kSuperseded;
    if (attested && (*attested)()) co_return Outcome::kTurnObserved;
    const int64_t length = size();
    if (length < 0) co_return Outcome::kUnavailable;
    co_return length > baseline ? Outcome::kTurnObserved : Outcome::kNotObserved;
  }
}

asio::awaitable<CodexRoundConfirmation::Result> CodexRoundConfirmation::ConfirmAsync(
    CodexTurnObserver::SizeProbe size, int64_t baseline_size, TurnCounter turns, int64_t baseline_turns,
    Resubmit resubmit, std::chrono::nanoseconds window, std::chrono::nanoseconds poll, const Clock& clock,
    CancelToken cancel, std::optional<CodexTurnObserver::StillCurrent> still_current) {
  using Outcome = CodexTurnObserver::Outcome;
  const CodexTurnObserver::Attested attested = [turns, baseline_turns] { return turns() > baseline_turns; };
  const Outcome first = co_await CodexTurnObserver::ObserveGrowthAsync(size, baseline_size, window, poll, clock,
                                                                       cancel, still_current, attested);
  if (first != Outcome::kNotObserved) co_return Result{Map(first, false), false};
  if (still_current && !(*still_current)()) co_return Result{Verdict::kSuperseded, false};
  if (cancel.IsCancelled()) co_return Result{Verdict::kCancelled, false};

  // The second window starts once the input went again, not once it
  // arrived; a resubmission still running at its end counts as not made.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto answered = std::make_shared<std::optional<bool>>();
  Spawn(executor, "codex round resubmission",
        [](Resubmit resubmit, std::shared_ptr<std::optional<bool>> answered) -> asio::awaitable<void> {
          try {
            *answered = co_await resubmit();
          } catch (const std::exception&) {
            // A resubmission that failed is observed here and dropped.
          }
        }(std::move(resubmit), answered));
  const Outcome second = co_await CodexTurnObserver::ObserveGrowthAsync(size, baseline_size, window, poll, clock,
                                                                        cancel, still_current, attested);
  co_return Result{Map(second, true), answered->value_or(false)};
}

CodexRoundConfirmation::Verdict CodexRoundConfirmation::Map(CodexTurnObserver::Outcome outcome, bool resubmitted) {
  switch (outcome) {
    case CodexTurnObserver::Outcome::kTurnObserved:
      return resubmitted ? Verdict::kStartedAfterResubmit : Verdict::kStarted;
    case CodexTurnObserver::Outcome::kNotObserved:
      return Verdict::kNotStarted;
    case CodexTurnObserver::Outcome::kUnavailable:
      return Verdict::kUnavailable;
    case CodexTurnObserver::Outcome::kSuperseded:
      return Verdict::kSuperseded;
    default:
      return Verdict::kCancelled;
  }
}

}  // namespace drav
