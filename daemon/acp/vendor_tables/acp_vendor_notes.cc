#include "daemon/acp/vendor_tables/acp_vendor_notes.h"

#include <array>

#include "daemon/acp/vendor_tables/acp_vendor_table.h"

namespace drav {
namespace {

constexpr std::array<AcpVendorNotes, AcpVendorDescriptors::kHarnesses.size()> kAcpVendorNotes{{
    {HarnessId::kCursor, "run `cursor-agent login` and verify a Team-tier subscription", {}},
    {HarnessId::kCopilot, "run `copilot login` and verify GitHub Copilot access for your enterprise", {}},
    {HarnessId::kKiro, "verify Kiro CLI is signed in and your subscription/entitlement is active",
     "kiro_reviewer_first_output_timeout: the reviewer produced no output within {}s of its first prompt. A kiro-cli "
     "whose credential has expired stays alive on an interactive browser prompt rather than failing, which is the "
     "shape this bound exists for — check that the daemon user's kiro-cli is still authenticated."},
    {HarnessId::kGemini,
     "this may be an authentication or project-configuration problem, or it may be unrelated — if hosted Gemini "
     "has not worked on this machine before, check `gemini` is logged in and that GOOGLE_CLOUD_PROJECT (or "
     "GOOGLE_CLOUD_PROJECT_ID) is set where the DAEMON can see it (the service unit, not your shell profile), "
     "then re-run `drav daemon service install` and restart the daemon",
     {}},
    {HarnessId::kOpenCode,
     {},
     "opencode_reviewer_first_output_timeout: the reviewer produced no output within {}s of its first prompt. An "
     "opencode whose provider credential is missing or expired can wait without failing — check that the daemon "
     "user's opencode is still authenticated."},
    {HarnessId::kGrok, {}, {}},
    {HarnessId::kMistralVibe, "run `vibe-acp --setup` to store a Mistral API key", {}},
}};

constexpr bool NotesInRegistrationOrder() {
  for (size_t i = 0; i < kAcpVendorNotes.size(); ++i) {
    if (kAcpVendorNotes[i].harness != AcpVendorDescriptors::kHarnesses[i]) return false;
  }
  return true;
}
static_assert(NotesInRegistrationOrder(), "one row of notes an ACP vendor, in registration order");

constexpr size_t KiroRow() {
  for (size_t i = 0; i < kAcpVendorNotes.size(); ++i) {
    if (kAcpVendorNotes[i].harness == HarnessId::kKiro) return i;
  }
  return kAcpVendorNotes.size();
}
static_assert(KiroRow() < kAcpVendorNotes.size() && !kAcpVendorNotes[KiroRow()].first_output_timeout.empty(),
              "Kiro's row holds the first-output reason of the vendors without one");

}  // namespace

std::optional<AcpVendorNotes> AcpVendorNotes::Of(std::string_view vendor) {
  const std::optional<HarnessId> id = HarnessNames::From(vendor);
  if (!id) return std::nullopt;
  for (const AcpVendorNotes& notes : kAcpVendorNotes) {
    if (notes.harness == *id) return notes;
  }
  return std::nullopt;
}

std::string_view AcpVendorNotes::FirstOutputTimeoutOf(std::string_view vendor) {
  const std::optional<AcpVendorNotes> notes = Of(vendor);
  if (notes && !notes->first_output_timeout.empty()) return notes->first_output_timeout;
  return kAcpVendorNotes[static_cast<size_t>(KiroRow())].first_output_timeout;
}

}  // namespace drav
