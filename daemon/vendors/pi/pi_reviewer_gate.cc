#include "daemon/vendors/pi/pi_reviewer_gate.h"

namespace drav {
namespace {

constexpr FlooredReviewerTexts kPiTexts{
    "pi", "Pi", PiReviewerCapability::kVerifiedFloor, "reviewer's containment flags were",
    "pi_reviewer_unsupported_platform: the per-launch directory holds the reviewer's transcript and cannot be created "
    "owner-only on Windows."};

}  // namespace

PiReviewerDecision PiReviewerCapability::Decide(bool platform_supported, bool consent, ReviewerVersion installed,
                                                ReviewerVersion minimum) {
  return DecideReviewerWithFloor<PiReviewerDecision>(kVerifiedFloor, platform_supported, consent, installed, minimum);
}

std::string PiReviewerCapability::DenialReason(PiReviewerDecision decision, ReviewerVersion installed,
                                               ReviewerVersion minimum, std::string_view path) {
  return FlooredReviewerDenial(kPiTexts, ReviewerDenialOf(decision), installed, minimum, path);
}

}  // namespace drav
