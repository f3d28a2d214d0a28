#include "recording/recorder_claim_check.h"

#include "core/harness/disabled_sessions.h"
#include "recording/recorder_log.h"

namespace drav {

bool RecorderClaimCheck::HasLostClaim() {
  if (lost_) return true;
  const RecordingSource& source = parts_.source;
  // A person's "disabled" marker ends the recording also where no claim
  // files are kept.
  if (!parts_.owner.IsAbandoned() && (parts_.claims == nullptr || parts_.claims->Keeps(source.Key())) &&
      !DisabledSessions::IsDisabledByPerson(source.session_id, parts_.root)) {
    return false;
  }
  lost_ = true;
  parts_.log.Log(recorder_log::kLogClaimLost, source.Key());
  parts_.stop.Cancel();
  return true;
}

}  // namespace drav
