#pragma once

// The gate of unattended Muse Code reviewers: the words of its refusals. A
// build is held to the oldest one the reviewer's posture was measured on,
// after consent and the platform.

#include "daemon/vendors/probing/reviewer_gate_frames.h"

namespace drav {

inline constexpr FlooredReviewerTexts kMuseReviewerTexts{
    "muse", "Muse Code", "1.4.7", "reviewer's posture was",
    "muse_reviewer_unsupported_platform: unattended Muse Code reviews run only on macOS and Linux daemons."};

using MuseReviewerDecision = FlooredReviewerDecision;
using MuseReviewerCapability = FlooredReviewerGate<kMuseReviewerTexts>;

}  // namespace drav
