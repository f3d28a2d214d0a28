#pragma once

// The recorder's read-ahead of a Claude Code session for the policy judge
// (ClaudeJudgeWarmup), over the configuration root that holds the session's
// policy snapshot and the judge's scan state.

#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "core/config/config_root.h"
#include "daemon/recording/recorder_collaborators.h"

namespace drav {

class ClaudeJudgeRecordingWarmup final : public IRecordingWarmup {
 public:
  // `clock` outlives the warm-up.
  ClaudeJudgeRecordingWarmup(ConfigRoot config, const Clock& clock) : config_(std::move(config)), clock_(clock) {}

  boost::asio::awaitable<void> WarmAsync(RecordedSource source, CancelToken cancel) override;

 private:
  ConfigRoot config_;
  const Clock& clock_;
};

}  // namespace drav
