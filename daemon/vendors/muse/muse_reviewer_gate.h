#pragma once

// Whether an unattended Muse Code reviewer may launch, and the text of
// each refusal. A build is held to the oldest one the reviewer's posture was
// measured on, after consent and the platform. DenialReason throws
// std::out_of_range for Allowed, which is not a refusal.

#include <string>
#include <string_view>

#include "daemon/vendors/probing/reviewer_gate_frames.h"

namespace drav {

using MuseReviewerDecision = FlooredReviewerDecision;

struct MuseReviewerCapability {
  static constexpr std::string_view kVerifiedFloor = "1.4.7";
  static MuseReviewerDecision Decide(bool platform_supported, bool consent, ReviewerVersion installed,
                                     ReviewerVersion minimum);
  static std::string DenialReason(MuseReviewerDecision decision, ReviewerVersion installed, ReviewerVersion minimum,
                                  std::string_view path);
};

}  // namespace drav
