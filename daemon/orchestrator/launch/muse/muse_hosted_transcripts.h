#pragma once

// How the orchestrator finds a hosted Muse agent's session log: the session
// its runtime holds, else the hosted-session markers of the agent, on the
// local day of the orchestrator's clock at each poll.

#include <optional>
#include <string>
#include <utility>

#include "core/async/clock.h"
#include "core/harness/muse/muse_paths.h"
#include "daemon/orchestrator/acp_transcript_detection.h"

namespace drav {

class MuseHostedTranscripts final : public IMuseTranscripts {
 public:
  // `home` holds the markers; `paths` are Muse's folders; `clock` outlives
  // this object.
  MuseHostedTranscripts(std::string home, MusePaths paths, const Clock& clock)
      : home_(std::move(home)), paths_(std::move(paths)), clock_(clock) {}

  std::optional<TranscriptLocator> LocatorFor(const DetectionAgent& agent) override;

 private:
  const std::string home_;
  const MusePaths paths_;
  const Clock& clock_;
};

}  // namespace drav
