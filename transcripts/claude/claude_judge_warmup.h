#pragma once

// Reads a Claude Code session's transcript ahead for the policy judge as
// soon as its recording begins, so that a long transcript is caught up
// before the first judgement needs it. It waits for the session's policy
// snapshot (on a schedule of growing delays) and reads only when that
// policy enables the judge.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/config/config_root.h"

namespace drav {

struct ClaudeJudgeWarmup {
  // The waits before each look for the policy snapshot.
  static std::vector<std::chrono::milliseconds> DefaultDelays();

  // The number of read passes made, 0 when nothing was warmed (no snapshot
  // within the schedule, or one that leaves the judge off). `session_id` is
  // keyed without its hyphens, as the judgements key it. The reads run on
  // the shared pool. A cancellation during a wait is the error.
  static boost::asio::awaitable<Result<int32_t>> RunAsync(
      ConfigRoot config, std::string session_id, std::string transcript, std::optional<std::string> cwd,
      const Clock& clock, CancelToken cancel, std::optional<std::vector<std::chrono::milliseconds>> delays = {});
};

}  // namespace drav
