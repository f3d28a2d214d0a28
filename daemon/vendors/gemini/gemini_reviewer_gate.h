#pragma once

// Whether an unattended Gemini reviewer may launch, and the text of each
// refusal, decided through the plain consent-and-minimum table.
// DenialReason throws std::out_of_range for Allowed, which is not a refusal.

#include <string>
#include <string_view>

#include "daemon/vendors/probing/consent_and_minimum_gate.h"
#include "daemon/vendors/probing/reviewer_gate_frames.h"

namespace drav {

using GeminiReviewerDecision = PlainReviewerDecision;

struct GeminiReviewerCapability {
  static const ConsentAndMinimumGate<GeminiReviewerDecision>& Gate();
  static std::string DenialReason(GeminiReviewerDecision decision, ReviewerVersion installed, ReviewerVersion minimum);
};

}  // namespace drav
