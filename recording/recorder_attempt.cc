#include "recording/recorder_attempt.h"

#include <algorithm>

namespace drav {

std::string RecorderAttemptEnded::ToString() const {
  std::string keys;
  for (const std::string& key : spawned_child_keys) keys += (keys.empty() ? "" : ", ") + key;
  const auto flag = [](bool value) { return value ? "True" : "False"; };
  return "RecorderAttemptEnded { Source = " + source.ToString() + ", SourceEnded = " + flag(source_ended) +
         ", LostClaim = " + flag(lost_claim) + ", EndedIdle = " + flag(ended_idle) + ", EndedOnShutdown = " + flag(ended_on_shutdown) + ", SpawnedChildKeys = [" + keys +
         "], Failure = " + (failure ? failure->message : std::string()) + ", LeftLines = " + flag(left_lines) + " }";
}

RecorderAttempt::RecorderAttempt(const Clock& time, RecorderBeat& claim)
    : time_(time), claim_(claim), last_beat_(time.SteadyNow()) {}

void RecorderAttempt::Beat() {
  if (Superseded()) return;
  last_beat_.store(time_.SteadyNow(), std::memory_order_release);
  claim_.Beat();
}

void RecorderAttempt::Excuse() {
  if (Superseded()) return;
  last_excuse_.store(time_.SteadyNow(), std::memory_order_release);
  claim_.Beat();
}

std::chrono::nanoseconds RecorderAttempt::Quiet() const {
  const Clock::SteadyTime latest =
      std::max(last_beat_.load(std::memory_order_acquire), last_excuse_.load(std::memory_order_acquire));
  return time_.SteadyNow() - latest;
}

boost::asio::awaitable<bool> RecorderAttempt::EndsBeatingAsync(Completion<Done> operation,
                                                               std::chrono::nanoseconds silence) const {
  if (silence == std::chrono::nanoseconds::max()) {
    co_await operation.Wait();
    co_return true;
  }
  while (!operation.IsDone()) {
    const std::chrono::nanoseconds left = silence - Quiet();
    if (left <= std::chrono::nanoseconds::zero()) co_return operation.IsDone();
    TimeLimit limit = co_await TimeLimit::Start(time_, left, CancelToken());
    co_await operation.Wait(limit.Token());
  }
  co_return true;
}

}  // namespace drav
