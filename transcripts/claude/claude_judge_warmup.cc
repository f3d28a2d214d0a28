/*
 * A coroutine polls for one session's policy snapshot, and the first one that loads settles the
 * outcome: either nothing is read, or the transcript is read on the pool with a state file keyed
 * like the snapshot.
 */
#include "transcripts/claude/claude_judge_warmup.h"

#include <algorithm>
#include <utility>

#include "core/async/thread_pool.h"
#include "core/policy/policy_snapshot_store.h"
#include "transcripts/claude/claude_transcript_judge_declarations.h"

namespace drav {

namespace asio = boost::asio;

std::vector<std::chrono::milliseconds> ClaudeJudgeWarmup::DefaultDelays() {
  using std::chrono::seconds;
  // The looks fall 0, 1, 3, 7 and 15 seconds after the start, not counting the time the looks
  // themselves take.
  return {seconds(0), seconds(1), seconds(2), seconds(4), seconds(8)};
}

asio::awaitable<Result<int32_t>> ClaudeJudgeWarmup::RunAsync(
    ConfigRoot config, std::string session_id, std::string transcript, std::optional<std::string> cwd,
    const Clock& clock, CancelToken cancel, std::optional<std::vector<std::chrono::milliseconds>> delays) {
  std::string key = std::move(session_id);
  std::erase(key, '-');
  const PolicySnapshotStore snapshots(config);
  for (const std::chrono::milliseconds delay : delays.value_or(DefaultDelays())) {
    if (delay.count() > 0 && !co_await clock.Wait(delay, cancel)) co_return Error::Cancelled();
    // A zero delay skips the wait, so this check is what sees a cancellation before the first
    // look.
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    const PolicySnapshotStore::Load loaded = snapshots.TryLoadCore(key);
    if (loaded.outcome != PolicySnapshotStore::LoadOutcome::kLoaded) continue;
    if (!loaded.snapshot || !loaded.snapshot->JudgeEnabled()) co_return 0;
    std::string state_path = ClaudeJudgeDeclarationReader::StatePath(config, key);
    const int32_t passes = co_await RunOnPool([&transcript, &cwd, &state_path, &cancel] {
      return ClaudeJudgeDeclarationReader::Warm(transcript, cwd, state_path, ClaudeJudgeScanLimits::kReadBudget,
                                                cancel);
    });
    co_return passes;
  }
  co_return 0;
}

}  // namespace drav
