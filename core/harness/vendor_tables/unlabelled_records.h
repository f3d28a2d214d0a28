#pragma once

// The vendor of the records written before records named their vendor (a
// transcript source without a vendor, a spool route without its vendor
// part): Claude Code's, the one vendor recorded then.

#include <string_view>

#include "core/contracts/vendor_facts.h"

namespace drav {

inline constexpr HarnessId kUnlabelledRecordsVendor = HarnessId::kClaude;

inline std::string_view UnlabelledRecordsVendorId() { return HarnessNames::VendorId(kUnlabelledRecordsVendor); }

}  // namespace drav
