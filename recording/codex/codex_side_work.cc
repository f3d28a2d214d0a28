/*
 * Sets up and runs what a Codex recording does beside draining its transcript. PrepareAsync
 * installs the usage observer and settles the stop grace; AfterDrainAsync then checks after a
 * drain whether a subagent's stop is due and posts it. The vendor state in the watch state decides
 * when a stop is due and is told once it was posted, while the retry time and the agent type are
 * kept here between drains.
 */
#include "recording/codex/codex_side_work.h"
#include "recording/recorder_log.h"

#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "recording/codex/codex_rollout_readings.h"

namespace drav {

boost::asio::awaitable<void> CodexSideWork::PrepareAsync(WatchState& state) {
  if (std::optional<CodexRolloutReadings> readings =
          CodexRolloutReadings::For(reading_accounts_, parts_.source.transcript_path, parts_.home)) {
    state.line_observer = std::make_shared<CodexRolloutReadings>(std::move(*readings));
  }
  // getenv gives null for an unset variable, and a string_view must not be built from null, so
  // that case is passed on as nullopt.
  const char* grace = std::getenv("DRAV_CODEX_SUBAGENT_IDLE_MINUTES");
  stop_grace_ =
      CodexSubagentTurnTracker::ResolveStopGrace(grace ? std::optional<std::string_view>(grace) : std::nullopt);
  co_return;
}

boost::asio::awaitable<void> CodexSideWork::AfterDrainAsync(WatchState& state, const std::string& /*transcript_path*/,
                                                            const std::vector<std::string>& /*lines*/,
                                                            CancelToken cancel) {
  if (!IsMain() && state.vendor->SubagentStopDue()) co_await PostSubagentStopAsync(state, std::move(cancel));
}

// Each call builds a new lister, which remembers nothing of earlier scans.
std::optional<Shared<ISubagentLister>> CodexSideWork::SubagentLister() {
  return Shared<ISubagentLister>(MakeShared<CodexSubagentLister>(parts_.scans, parts_.source.session_id));
}

boost::asio::awaitable<void> CodexSideWork::PostSubagentStopAsync(WatchState& state, CancelToken cancel) {
  const RecordedSource& source = parts_.source;
  const Clock& time = parts_.scans.time;
  // The retry delay runs on the steady clock, so a change of the wall clock cannot stretch or
  // shorten it; the quiet time is measured in UTC against the last activity.
  if (time.SteadyNow() < stop_retry_at_) co_return;
  if (time.UtcNow() - state.last_activity_at < stop_grace_) co_return;
  // The rollout's header is read for the first attempt only; retries reuse the type.
  if (!agent_type_) agent_type_ = CodexSubagentScan::ResolveCodexChildAgentType(source.transcript_path);
  const bool posted = co_await CodexSubagentScan::PostCodexSubagentStopAsync(
      parts_.scans, source.session_id, *source.subagent_id, *agent_type_, source.transcript_path, cancel);
  if (!posted) {
    // Counted from the end of the failed post: one that fails at second 100 holds the next attempt
    // back until second 160.
    stop_retry_at_ = time.SteadyNow() + kStopRetry;
    co_return;
  }
  // Set only after a success, since it makes SubagentStopDue false and so ends further posts.
  state.vendor->SubagentStopPosted();
  parts_.scans.log.Log(recorder_log::kLogSubagentStopPosted, *source.subagent_id, *agent_type_, stop_grace_.count());
}

}  // namespace drav
