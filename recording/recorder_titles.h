#pragma once

// The recorder's title rules: the initial title cut from the first prompt,
// how long a shutdown waits for a generated title, and the wait itself.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "recording/recording_source.h"

namespace drav {

struct WatchState;

struct RecorderTitles {
  static constexpr int32_t kInitialTitleLength = 80;
  static constexpr size_t kAssistantTextLength = 300;
  static constexpr int32_t kMaxAttempts = 5;
  static constexpr int32_t kEventsWithoutAssistantText = 5;
  static constexpr std::chrono::seconds kServerStopBudget{4};
  static constexpr std::chrono::seconds kGenerationBudget{30};
  static constexpr std::chrono::seconds kSlice{5};

  // The first line of `text`, cut to `maximum` UTF-16 units at the last
  // blank past half of it when there is one (never inside a surrogate pair),
  // trimmed, with "..." when it was cut.
  static std::string TruncateForTitle(const std::optional<std::string>& text, int32_t maximum);

  static bool ShouldGenerateLlmTitle(const WatchState* state, const std::optional<std::string>& agent_id);
  static std::chrono::nanoseconds ShutdownTitleBudget(bool connected, bool server_stop,
                                                      std::chrono::nanoseconds elapsed);
  // Waits in slices of at most 5 s, beating before each; true once the
  // operation has finished (also when absent), else whether it finished by
  // the end of the budget or the cancellation.
  static boost::asio::awaitable<bool> AwaitPendingTitleAsync(std::optional<Completion<Done>> operation,
                                                             std::chrono::nanoseconds budget, const Clock& time,
                                                             RecorderBeat& beat, CancelToken cancel);
};

}  // namespace drav
