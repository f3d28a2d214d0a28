#pragma once

// What each vendor driven over ACP tells the user when it fails: its program
// is the registry's, the rest is its own. One row per vendor of
// AcpVendorDescriptors::kHarnesses, in its order, checked when it compiles.

#include <optional>
#include <string_view>

#include "core/contracts/vendor_facts.h"

namespace drav {

// The deadline of a vendor's unattended reviewer: its launch must complete
// its first prompt, and after that prompt the reviewer must say something,
// within the configured bound. A vendor has the bound exactly when it has
// these texts, so a reviewer reaped for silence is always told its own
// vendor's reason.
struct AcpReviewerBound {
  // What to check when the reviewer's launch reaches its deadline.
  std::string_view launch_hint;
  // The reason a reviewer that stayed silent after its first prompt is
  // reaped, with "{}" for the bound in seconds.
  std::string_view first_output_timeout;
};

// A vendor whose reviewer launch has no deadline, and so no first-output
// bound and no text for either.
inline constexpr std::optional<AcpReviewerBound> kNoReviewerBound = std::nullopt;

struct AcpVendorNotes {
  HarnessId harness;
  // Empty: the general advice to authenticate the program.
  std::string_view auth_hint;
  std::optional<AcpReviewerBound> reviewer_bound;

  // The row of an ACP vendor; none for another vendor id.
  static std::optional<AcpVendorNotes> Of(std::string_view vendor);
  // The reviewer bound of an ACP vendor; none for a vendor without one or an
  // id that is not an ACP vendor's.
  static std::optional<AcpReviewerBound> ReviewerBoundOf(std::string_view vendor);
};

}  // namespace drav
