#pragma once

// Whether an unattended Pi reviewer may launch, and the text of each
// refusal. A build is held to the oldest one the reviewer's containment
// flags were measured on, after consent and the platform. DenialReason
// throws std::out_of_range for Allowed, which is not a refusal.

#include <string>
#include <string_view>

#include "daemon/vendors/probing/reviewer_gate_frames.h"

namespace drav {

using PiReviewerDecision = FlooredReviewerDecision;

struct PiReviewerCapability {
  static constexpr std::string_view kVerifiedFloor = "0.85.1";
  static PiReviewerDecision Decide(bool platform_supported, bool consent, ReviewerVersion installed,
                                   ReviewerVersion minimum);
  // `path` is the program the version was asked of.
  static std::string DenialReason(PiReviewerDecision decision, ReviewerVersion installed, ReviewerVersion minimum,
                                  std::string_view path);
};

}  // namespace drav
