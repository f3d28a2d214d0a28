#pragma once

// What the daemon recorder gives the recorder host for each attempt: the
// attempt's context (the server, the per-source log, the side work made by
// the housekeeping factory over the attempt's beat, the redaction clock, the
// transcript roots and the daemon's Cursor markers), the stamper of a Claude Code session typed into
// through the daemon, whether a source's claim stays fresh while the hub is
// down, and how each attempt ended (passed on to the session ends). It
// relies on the recording hub link's transport (the side work's posts ride
// it) and on the tracked sources for what the daemon knows of each source.
// Loop-only.

#include <memory>
#include <optional>
#include <string>

#include "core/async/clock.h"
#include "core/base/shared.h"
#include "core/logging/log.h"
#include "daemon/recording/recorder_collaborators.h"
#include "daemon/recording/recorder_session_ends.h"
#include "daemon/recording/tracked_sources.h"
#include "recording/canonical/transcript_post.h"
#include "recording/input_log.h"
#include "recording/recorder_host.h"
#include "recording/vendor_tables/vendor_reading_inputs.h"

namespace drav {

class RecorderHostContexts final : public IRecorderHostOwner {
 public:
  // Every reference outlives the object.
  RecorderHostContexts(ISilenceableRecorderTransport& transport, IRecorderHousekeepingFactory& housekeeping,
                       TrackedSources& sources, IRecordingSteps& steps, RecorderSessionEnds& ends,
                       InputLogs& input_logs, RecorderServer server, const TranscriptRoots& roots,
                       const VendorReadingInputs& vendor_inputs, AtomicWriteCalls& writes, const Clock& time,
                       Logger logger);

  OwnedRecorderContext ContextFor(const RecordingSource& source, RecorderBeat& attempt_beat) override;
  std::optional<Shared<IRowStamper>> StamperFor(const RecordingSource& source) override;
  void OnAttemptEnded(const RecorderAttemptEnded& ended) override;
  bool KeepsClaimOffline(const RecordingSource& source) override;

 private:
  ISilenceableRecorderTransport& transport_;
  IRecorderHousekeepingFactory& housekeeping_;
  TrackedSources& sources_;
  IRecordingSteps& steps_;
  RecorderSessionEnds& ends_;
  InputLogs& input_logs_;
  RecorderServer server_;
  const TranscriptRoots& roots_;
  const VendorReadingInputs& vendor_inputs_;
  AtomicWriteCalls& writes_;
  const Clock& time_;
  Logger logger_;
};

}  // namespace drav
