#pragma once

// The gate of unattended Pi reviewers: the words of its refusals. A build
// is held to the oldest one the reviewer's containment flags were measured
// on, after consent and the platform.

#include "daemon/vendors/probing/reviewer_gate_frames.h"

namespace drav {

inline constexpr FlooredReviewerTexts kPiReviewerTexts{
    "pi", "Pi", "0.85.1", "reviewer's containment flags were",
    "pi_reviewer_unsupported_platform: the per-launch directory holds the reviewer's transcript and cannot be created "
    "owner-only on Windows."};

using PiReviewerDecision = FlooredReviewerDecision;
using PiReviewerCapability = FlooredReviewerGate<kPiReviewerTexts>;

}  // namespace drav
