#include "recording/recorder_titles.h"

#include "core/base/unicode_space.h"
#include "core/base/utf16_length.h"
#include "core/recording/watch_state.h"
#include "recording/recorder_beats.h"

namespace drav {

std::string RecorderTitles::TruncateForTitle(const std::optional<std::string>& text, int32_t maximum) {
  std::string_view line = text ? std::string_view(*text) : std::string_view();
  if (const size_t end = line.find_first_of("\r\n"); end != std::string_view::npos) line = line.substr(0, end);
  const size_t limit = maximum > 0 ? static_cast<size_t>(maximum) : 0;
  if (Utf16Length(line) <= limit) return std::string(TrimWhiteSpace(line));
  std::string_view cut = Utf16Prefix(line, limit);
  if (const size_t blank = cut.rfind(' '); blank != std::string_view::npos && Utf16Length(cut.substr(0, blank)) > limit / 2) {
    cut = cut.substr(0, blank);
  }
  return std::string(TrimWhiteSpace(cut)) + "...";
}

bool RecorderTitles::ShouldGenerateLlmTitle(const WatchState* state, const std::optional<std::string>& agent_id) {
  if (state == nullptr || state->titles_off || state->generated_title_posted || state->title_in_flight) return false;
  if (state->title_attempts >= kMaxAttempts || !state->real_turn_seen || state->vendor_generated_title) return false;
  if (!state->first_user_text) return false;
  if (!state->first_assistant_text && state->event_count < kEventsWithoutAssistantText) return false;
  if (agent_id) return false;
  if (state->title_line_seen && state->harness_titles_recorded == true) return false;
  return true;
}

std::chrono::nanoseconds RecorderTitles::ShutdownTitleBudget(bool connected, bool server_stop,
                                                             std::chrono::nanoseconds elapsed) {
  if (!connected) return std::chrono::nanoseconds::zero();
  return (server_stop ? std::chrono::nanoseconds(kServerStopBudget) : std::chrono::nanoseconds(kGenerationBudget)) -
         elapsed;
}

boost::asio::awaitable<bool> RecorderTitles::AwaitPendingTitleAsync(std::optional<Completion<Done>> operation,
                                                                    std::chrono::nanoseconds budget,
                                                                    const Clock& time, RecorderBeat& beat,
                                                                    CancelToken cancel) {
  if (!operation || operation->IsDone()) co_return true;
  for (const std::chrono::nanoseconds slice : HeartbeatSlices(budget, kSlice)) {
    beat.Beat();
    TimeLimit limit = co_await TimeLimit::Start(time, slice, cancel);
    co_await operation->Wait(limit.Token());
    if (operation->IsDone()) co_return true;
    if (cancel.IsCancelled()) co_return false;
  }
  co_return operation->IsDone();
}

}  // namespace drav
