/*
 * Asks the server in a loop until it gives a yes or a no and stores that in one completion that
 * others can wait on. Each run takes a new run number and cancels the run before it; a run that
 * finds itself replaced returns none and leaves the shared state alone.
 */
#include "daemon/hub/recording_probe.h"

#include <algorithm>
#include <utility>

#include "daemon/hub/daemon_registration.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kProbeMethod = "WatcherDetach";

}  // namespace

RecordingProbe::RecordingProbe(asio::any_io_executor executor, IRecordingRefusalListener& listener)
    : executor_(executor), listener_(listener), answer_(executor) {}

std::optional<bool> RecordingProbe::Answer() const {
  const std::optional<Result<bool>>& given = answer_.Peek();
  if (!given || !*given) return std::nullopt;
  return **given;
}

void RecordingProbe::Forget() {
  // A pending completion is kept, because waiters may already hold it through Answered; only a
  // settled one is replaced.
  if (answer_.IsDone()) answer_ = Completion<bool>(executor_);
  // The source is taken out of run_ before it is cancelled, so whatever reacts to the cancellation
  // finds no current run.
  std::optional<CancelSource> run = std::move(run_);
  run_.reset();
  if (run) run->Cancel();
}

asio::awaitable<std::optional<bool>> RecordingProbe::AskUntilAnsweredAsync(Ask ask, const Clock& clock,
                                                                           CancelToken cancel) {
  std::optional<CancelSource> previous = std::move(run_);
  run_.emplace(CancelSource::LinkedTo(cancel));
  const uint64_t mine = ++run_number_;
  const CancelToken token = run_->Token();
  if (previous) previous->Cancel();
  struct Clear {
    RecordingProbe& probe;
    uint64_t mine;
    ~Clear() {
      // A replaced run must not reset run_, which by then holds the newer run's source.
      if (probe.run_number_ == mine) probe.run_.reset();
    }
  } clear{*this, mine};

  std::chrono::seconds delay = kFirstDelay;
  for (;;) {
    std::optional<bool> said = co_await AskOnceAsync(ask, clock, token);
    if (said) {
      // Only the current run settles the answer; an earlier answer stands.
      if (token.IsCancelled() || run_number_ != mine || !run_) co_return std::nullopt;
      const bool settled = answer_.TrySet(*said);
      if (settled && !*said) listener_.SaidNo();
      co_return Answer();
    }
    if (!co_await clock.Wait(delay, token)) co_return std::nullopt;
    // The waits are 5, 10, 20, 40, 80 and 160 s, then 180 s, since 320 is over the cap.
    delay = std::min(delay * 2, kMaxDelay);
  }
}

asio::awaitable<std::optional<bool>> RecordingProbe::AskOnceAsync(const Ask& ask, const Clock& clock,
                                                                  CancelToken run) {
  if (run.IsCancelled()) co_return std::nullopt;
  TimeLimit limit = co_await TimeLimit::Start(clock, kAskTimeout, run);
  Result<void> asked = co_await ask(limit.Token());
  if (asked) co_return true;
  if (IsUnknownHubMethod(asked.error(), kProbeMethod)) co_return false;
  co_return std::nullopt;
}

}  // namespace drav
