/*
 * Decides whether an unattended Muse Code reviewer may run and words the refusal, by passing
 * Muse's floor and texts to helpers shared between reviewer gates. The decision takes only the
 * floor; the texts serve the denial.
 */
#include "daemon/vendors/muse/muse_reviewer_gate.h"

namespace drav {
namespace {

constexpr FlooredReviewerTexts kMuseTexts{
    "muse", "Muse Code", MuseReviewerCapability::kVerifiedFloor, "reviewer's posture was",
    "muse_reviewer_unsupported_platform: unattended Muse Code reviews run only on macOS and Linux daemons."};

}  // namespace

MuseReviewerDecision MuseReviewerCapability::Decide(bool platform_supported, bool consent, ReviewerVersion installed,
                                                    ReviewerVersion minimum) {
  return DecideReviewerWithFloor<MuseReviewerDecision>(kVerifiedFloor, platform_supported, consent, installed, minimum);
}

// Expects the versions that went into Decide, so the text describes the comparison made.
std::string MuseReviewerCapability::DenialReason(MuseReviewerDecision decision, ReviewerVersion installed,
                                                 ReviewerVersion minimum, std::string_view path) {
  return FlooredReviewerDenial(kMuseTexts, ReviewerDenialOf(decision), installed, minimum, path);
}

}  // namespace drav
