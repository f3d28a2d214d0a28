#pragma once

// The vendor of the records written before records named their vendor (a
// transcript source without a vendor, a spool route without its vendor
// part): Claude Code's, the one vendor recorded then.

#include <string_view>

#include "core/contracts/vendor_facts.h"

namespace drav {

inline constexpr HarnessId kUnlabelledRecordsVendor = HarnessId::kClaude;

inline std::string_view UnlabelledRecordsVendorId() { return HarnessNames::VendorId(kUnlabelledRecordsVendor); }

// The vendor of a parked session end that names none: Muse's, whose hook
// parks its ends as the bare hook payload, without the hand-over member the
// other vendors' ends carry.
inline constexpr HarnessId kUnlabelledHandedEndsVendor = HarnessId::kMuse;

inline std::string_view UnlabelledHandedEndsVendorId() { return HarnessNames::VendorId(kUnlabelledHandedEndsVendor); }

}  // namespace drav
