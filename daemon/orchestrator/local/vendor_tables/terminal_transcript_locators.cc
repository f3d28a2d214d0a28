// The locator of each vendor's handed-over terminal transcripts: one row a
// harness, in harness order, so that a vendor without its row does not
// compile.

#include <array>

#include "core/contracts/vendor_facts.h"
#include "daemon/orchestrator/local/local_control_parts.h"

namespace drav {

std::optional<LocatedTranscript> HandedSourceChecks::LocateTerminalTranscript(std::string_view vendor,
                                                                              std::string_view path,
                                                                              std::string_view session) const {
  using Locator = std::optional<LocatedTranscript> (HandedSourceChecks::*)(std::string_view, std::string_view) const;
  // One row a harness, in harness order; none: its terminal sessions are
  // not handed over by path, or not recorded.
  struct VendorLocator {
    HarnessId harness;
    Locator locate = nullptr;
  };
  static constexpr std::array<VendorLocator, kHarnessCount> kLocators{{
      {HarnessId::kClaude},
      {HarnessId::kCodex},
      {HarnessId::kCursor, &HandedSourceChecks::LocateCursorTranscript},
      {HarnessId::kCopilot, &HandedSourceChecks::LocateCopilotEvents},
      {HarnessId::kGemini, &HandedSourceChecks::LocateGeminiChatLog},
      {HarnessId::kKiro, &HandedSourceChecks::LocateKiroTranscript},
      {HarnessId::kPi},
      {HarnessId::kOpenCode, &HandedSourceChecks::LocateOpenCodeTranscript},
      {HarnessId::kAntigravity, &HandedSourceChecks::LocateAntigravityTranscript},
      {HarnessId::kMistralVibe, &HandedSourceChecks::LocateMistralVibeTranscript},
      {HarnessId::kGrok, &HandedSourceChecks::LocateGrokSessionLog},
      {HarnessId::kMuse, &HandedSourceChecks::LocateMuseTranscript},
  }};
  static_assert(RowsInHarnessOrder(kLocators, &VendorLocator::harness), "one locator row a harness, in harness order");
  const std::optional<HarnessId> harness = HarnessNames::From(vendor);
  if (!harness) return std::nullopt;
  const VendorLocator& locator = kLocators[static_cast<size_t>(*harness)];
  if (locator.locate == nullptr) return std::nullopt;
  return (this->*locator.locate)(path, session);
}

}  // namespace drav
