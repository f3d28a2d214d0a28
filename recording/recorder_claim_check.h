#pragma once

// Whether a recorder still holds its source: not once its owner gave it up,
// another daemon's claim took the source, or a person marked the session
// "disabled". The first loss is logged and stops the recorder's run; it is
// never taken back. Loop code, owned by its recorder: every reference is the
// recorder's and outlives it.

#include "core/async/cancellation.h"
#include "core/config/config_root.h"
#include "core/recording/recorder_claims.h"
#include "recording/recorder_beats.h"
#include "recording/recorder_owner.h"
#include "recording/recorder_title_work.h"
#include "recording/recording_source.h"

namespace drav {

struct RecorderClaimParts {
  const RecordingSource& source;
  // Null: no claim files are kept.
  const RecorderClaims* claims;
  IRecorderOwner& owner;
  const ConfigRoot& root;
  GuardedRecorderLog& log;
  // Cancelled once the claim is lost.
  CancelSource& stop;
};

class RecorderClaimCheck final : public IRecorderClaim {
 public:
  explicit RecorderClaimCheck(RecorderClaimParts parts) : parts_(parts) {}

  // Checks again, unless the claim is already lost.
  bool HasLostClaim() override;
  bool Lost() const { return lost_; }

 private:
  RecorderClaimParts parts_;
  bool lost_ = false;
};

}  // namespace drav
