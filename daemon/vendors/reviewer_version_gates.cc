#include "daemon/vendors/reviewer_version_gates.h"

#include <type_traits>

#include "core/contracts/vendor_facts.h"
#include "daemon/vendors/gemini/gemini_reviewer_gate.h"
#include "daemon/vendors/grok/grok_reviewer_gate.h"
#include "daemon/vendors/kiro/kiro_reviewer_gate.h"
#include "daemon/vendors/opencode/opencode_reviewer_gate.h"

namespace drav {
namespace {

// This daemon runs on Linux, where every reviewer directory can be made
// owner-only.
constexpr bool kPlatformSupported = true;

using GateRefusal = std::optional<std::string> (*)(bool consent, ReviewerVersion installed, ReviewerVersion minimum);

// The refusal `Gate` decides: through its consent-and-minimum table where it
// has one, otherwise on this platform.
template <class Gate>
std::optional<std::string> RefusalOf(bool consent, ReviewerVersion installed, ReviewerVersion minimum) {
  const auto decision = [&] {
    if constexpr (requires { Gate::Gate(); }) {
      return Gate::Gate().Decide(consent, installed, minimum);
    } else {
      return Gate::Decide(kPlatformSupported, consent, installed, minimum);
    }
  }();
  if (decision == std::remove_cvref_t<decltype(decision)>::kAllowed) return std::nullopt;
  return Gate::DenialReason(decision, installed, minimum);
}

struct GatedAcpReviewer {
  HarnessId harness;
  GateRefusal refusal;
};
constexpr GatedAcpReviewer kGatedAcpReviewers[] = {{HarnessId::kOpenCode, &RefusalOf<OpenCodeReviewerCapability>},
                                                   {HarnessId::kKiro, &RefusalOf<KiroReviewerCapability>},
                                                   {HarnessId::kGrok, &RefusalOf<GrokReviewerCapability>},
                                                   {HarnessId::kGemini, &RefusalOf<GeminiReviewerCapability>}};

}  // namespace

std::optional<std::string> AcpGatedReviewerRefusal(std::string_view vendor, bool consent, ReviewerVersion installed,
                                                   ReviewerVersion minimum) {
  const std::optional<HarnessId> id = HarnessNames::From(vendor);
  for (const GatedAcpReviewer& gated : kGatedAcpReviewers) {
    if (id == gated.harness) return gated.refusal(consent, installed, minimum);
  }
  return std::nullopt;
}

}  // namespace drav
