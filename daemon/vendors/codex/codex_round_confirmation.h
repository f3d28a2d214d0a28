#pragma once

// Whether a prompt typed into a Codex agent in a pseudo-terminal began a
// turn. Nothing answers the keystrokes; the signs are that the session's
// rollout grows or that the agent's count of hook-attested turns moves. A
// round is watched once, resubmitted once when nothing happened, and
// watched again with the baselines noted before the first submission.
// Static and stateless; the caller supplies every probe and time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"

namespace drav {

struct CodexTurnObserver {
  enum class Outcome : int32_t { kTurnObserved = 0, kNotObserved = 1, kUnavailable = 2, kSuperseded = 3, kCancelled = 4 };

  // The rollout's length in bytes, negative when it cannot be measured.
  using SizeProbe = std::function<int64_t()>;
  // False once a newer input replaced this one.
  using StillCurrent = std::function<bool()>;
  // True when another signal shows that the turn started.
  using Attested = std::function<bool()>;

  // Polls every `poll` until `window` has passed on `clock`; a negative
  // length during the window only means no growth yet, at its end it is
  // Unavailable. A failing probe fails the task.
  static boost::asio::awaitable<Outcome> ObserveGrowthAsync(SizeProbe size, int64_t baseline,
                                                            std::chrono::nanoseconds window,
                                                            std::chrono::nanoseconds poll, const Clock& clock,
                                                            CancelToken cancel,
                                                            std::optional<StillCurrent> still_current,
                                                            std::optional<Attested> attested);
};

struct CodexRoundConfirmation {
  enum class Verdict : int32_t {
    kStarted = 0,
    kStartedAfterResubmit = 1,
    kNotStarted = 2,
    kUnavailable = 3,
    kSuperseded = 4,
    kCancelled = 5,
  };

  struct Result {
    Verdict verdict = Verdict::kNotStarted;
    // The input was resubmitted and the resubmission reported success by
    // the end of the second window.
    bool resubmitted = false;
    bool operator==(const Result&) const = default;
  };

  using TurnCounter = std::function<int64_t()>;
  // Sends the same input again; true when that worked.
  using Resubmit = std::function<boost::asio::awaitable<bool>()>;

  static boost::asio::awaitable<Result> ConfirmAsync(CodexTurnObserver::SizeProbe size, int64_t baseline_size,
                                                     TurnCounter turns, int64_t baseline_turns, Resubmit resubmit,
                                                     std::chrono::nanoseconds window, std::chrono::nanoseconds poll,
                                                     const Clock& clock, CancelToken cancel,
                                                     std::optional<CodexTurnObserver::StillCurrent> still_current);

  static Verdict Map(CodexTurnObserver::Outcome outcome, bool resubmitted);
};

}  // namespace drav
