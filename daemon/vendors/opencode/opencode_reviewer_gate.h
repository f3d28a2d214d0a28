#pragma once

// Whether an unattended OpenCode reviewer may launch, and the text of each
// refusal. The platform is tested before consent. DenialReason throws
// std::out_of_range for Allowed, which is not a refusal.

#include <string>
#include <string_view>

#include "daemon/vendors/probing/reviewer_gate_frames.h"

namespace drav {

using OpenCodeReviewerDecision = PlatformFirstReviewerDecision;

struct OpenCodeReviewerCapability {
  static OpenCodeReviewerDecision Decide(bool platform_supported, bool consent, ReviewerVersion installed,
                                         ReviewerVersion minimum);
  static std::string DenialReason(OpenCodeReviewerDecision decision, ReviewerVersion installed,
                                  ReviewerVersion minimum);
};

}  // namespace drav
