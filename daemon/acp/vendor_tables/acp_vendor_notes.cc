#include "daemon/acp/vendor_tables/acp_vendor_notes.h"

#include <array>

#include "daemon/acp/vendor_tables/acp_vendor_table.h"

namespace drav {
namespace {

constexpr std::array<AcpVendorNotes, AcpVendorDescriptors::kHarnesses.size()> kAcpVendorNotes{{
    {HarnessId::kCursor, "run `cursor-agent login` and verify a Team-tier subscription", kNoReviewerBound},
    {HarnessId::kCopilot, "run `copilot login` and verify GitHub Copilot access for your enterprise", kNoReviewerBound},
    {HarnessId::kKiro, "verify Kiro CLI is signed in and your subscription/entitlement is active",
     AcpReviewerBound{
         .launch_hint = "A kiro-cli whose credential has expired stays alive on an interactive browser prompt rather "
                        "than failing, which is the shape this bound exists for \xE2\x80\x94 check that the daemon "
                        "user's kiro-cli is still authenticated.",
         .first_output_timeout =
             "kiro_reviewer_first_output_timeout: the reviewer produced no output within {}s of its first prompt. A "
             "kiro-cli whose credential has expired stays alive on an interactive browser prompt rather than "
             "failing, which is the shape this bound exists for — check that the daemon user's kiro-cli is still "
             "authenticated."}},
    {HarnessId::kGemini,
     "this may be an authentication or project-configuration problem, or it may be unrelated — if hosted Gemini "
     "has not worked on this machine before, check `gemini` is logged in and that GOOGLE_CLOUD_PROJECT (or "
     "GOOGLE_CLOUD_PROJECT_ID) is set where the DAEMON can see it (the service unit, not your shell profile), "
     "then re-run `drav daemon service install` and restart the daemon",
     kNoReviewerBound},
    {HarnessId::kOpenCode,
     {},
     AcpReviewerBound{
         .launch_hint = "An opencode whose credential has expired can wait on an interactive login rather than "
                        "failing, which is the shape this bound exists for \xE2\x80\x94 check that the daemon user's "
                        "opencode is still authenticated (`opencode auth login`).",
         .first_output_timeout =
             "opencode_reviewer_first_output_timeout: the reviewer produced no output within {}s of its first "
             "prompt. An opencode whose provider credential is missing or expired can wait without failing — check "
             "that the daemon user's opencode is still authenticated."}},
    {HarnessId::kGrok, {}, kNoReviewerBound},
    {HarnessId::kMistralVibe, "run `vibe-acp --setup` to store a Mistral API key", kNoReviewerBound},
}};

constexpr bool NotesInRegistrationOrder() {
  for (size_t i = 0; i < kAcpVendorNotes.size(); ++i) {
    if (kAcpVendorNotes[i].harness != AcpVendorDescriptors::kHarnesses[i]) return false;
  }
  return true;
}
static_assert(NotesInRegistrationOrder(), "one row of notes an ACP vendor, in registration order");

// A bound is given only with both of its texts, the reap reason with the
// place of its seconds.
constexpr bool BoundsHoldTheirTexts() {
  for (const AcpVendorNotes& notes : kAcpVendorNotes) {
    if (!notes.reviewer_bound) continue;
    if (notes.reviewer_bound->launch_hint.empty() ||
        notes.reviewer_bound->first_output_timeout.find("{}") == std::string_view::npos) {
      return false;
    }
  }
  return true;
}
static_assert(BoundsHoldTheirTexts(), "a vendor with a reviewer bound has its launch hint and first-output reason");

}  // namespace

std::optional<AcpVendorNotes> AcpVendorNotes::Of(std::string_view vendor) {
  const std::optional<HarnessId> id = HarnessNames::From(vendor);
  if (!id) return std::nullopt;
  for (const AcpVendorNotes& notes : kAcpVendorNotes) {
    if (notes.harness == *id) return notes;
  }
  return std::nullopt;
}

std::optional<AcpReviewerBound> AcpVendorNotes::ReviewerBoundOf(std::string_view vendor) {
  const std::optional<AcpVendorNotes> notes = Of(vendor);
  if (!notes) return std::nullopt;
  return notes->reviewer_bound;
}

}  // namespace drav
