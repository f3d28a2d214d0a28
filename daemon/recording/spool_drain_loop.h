#pragma once

// The daemon's periodic delivery of what waits on disk for its server: one
// tick sweeps expired spool files, moves parked session ends of other
// vendors into the hook spool, and then, when the daemon has usable
// credentials, runs one lifecycle drain pass of 3 s and the workspace spool
// while the pass still has time. The loop keeps no state between ticks but
// the spools' files and markers.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/config/config_root.h"
#include "core/http/brindaval_server.h"
#include "core/logging/log.h"
#include "core/recording/hook_spool.h"
#include "core/recording/transcript_spool.h"
#include "daemon/recording/lifecycle_spool_drain.h"
#include "daemon/recording/spool_drain_seams.h"
#include "recording/canonical/capture_rule.h"
#include "recording/canonical/transcript_post.h"

namespace drav {

// The parked-end steps of a tick, in their order.
struct ParkedEndSteps {
  IParkedEndStep& handed_session_ends;
  IParkedEndStep& copilot_span_closes;
  IParkedEndStep& copilot_pending_ends;
};

class SpoolDrainLoop {
 public:
  static constexpr std::chrono::seconds kPassBudget{3};

  // Every reference outlives the loop. `roots` are the directories a
  // spooled batch may name its transcript under.
  SpoolDrainLoop(const Clock& clock, ConfigRoot root, std::string server_url, IBrindavalHttpClient& http,
                 ParkedEndSteps parked, const ICursorSessionMarkers& cursor, IHookPostWatch& watch,
                 IWhatsDoneGenerator& whats_done, IWorkspaceSpoolDrain& workspace, TranscriptRoots roots,
                 AtomicWriteCalls& writes, Logger logger);

  // One tick. Never fails: a failing step is logged and, for a parked-end
  // step, the tick goes on; the caller's cancellation ends it quietly.
  boost::asio::awaitable<void> TickAsync(CancelToken cancel);

  const HookSpool& hooks() const { return hooks_; }
  const TranscriptSpool& transcripts() const { return transcripts_; }

 private:
  void LogFault(const Error& error) const;

  const Clock& clock_;
  std::string server_url_;
  IBrindavalHttpClient& http_;
  ParkedEndSteps parked_;
  IWorkspaceSpoolDrain& workspace_;
  Logger logger_;
  HookSpool hooks_;
  LoggedSpoolFailures spool_failures_;
  TranscriptSpool transcripts_;
  std::unique_ptr<LineCaptureDecider> capture_;
  TranscriptRoots roots_;
  LifecycleSpoolDrain drain_;
};

}  // namespace drav
