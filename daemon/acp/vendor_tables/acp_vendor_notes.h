#pragma once

// What each vendor driven over ACP tells the user when it fails: its program
// is the registry's, the rest is its own. One row per vendor of
// AcpVendorDescriptors::kHarnesses, in its order, checked when it compiles.

#include <optional>
#include <string_view>

#include "core/contracts/vendor_facts.h"

namespace drav {

struct AcpVendorNotes {
  HarnessId harness;
  // Empty: the general advice to authenticate the program.
  std::string_view auth_hint;
  // The reason a reviewer that stayed silent after its first prompt is
  // reaped, with "{}" for the bound in seconds; empty: none of its own (its
  // reviewer launch has no deadline).
  std::string_view first_output_timeout;

  // The row of an ACP vendor; none for another vendor id.
  static std::optional<AcpVendorNotes> Of(std::string_view vendor);
  // The vendor's first-output reason; for a vendor without one of its own
  // (or an id that is not an ACP vendor's), Kiro's, the reason this bound
  // was first given.
  static std::string_view FirstOutputTimeoutOf(std::string_view vendor);
};

}  // namespace drav
