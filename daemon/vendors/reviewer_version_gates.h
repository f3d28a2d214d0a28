#pragma once

// The gated reviewers of the vendors the ACP runtime hosts, a row each
// naming the vendor's own gate.

#include <optional>
#include <string>
#include <string_view>

#include "daemon/vendors/probing/reviewer_gate_frames.h"

namespace drav {

// The refusal of the reviewer of "opencode", "kiro", "grok" or "gemini",
// decided by the vendor's own gate on this platform; none when it may
// launch or the vendor is not one of them.
std::optional<std::string> AcpGatedReviewerRefusal(std::string_view vendor, bool consent, ReviewerVersion installed,
                                                   ReviewerVersion minimum);

}  // namespace drav
