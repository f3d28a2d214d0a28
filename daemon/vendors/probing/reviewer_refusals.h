#pragma once

// Why a gated vendor's unattended reviewer may not launch, in the words the
// launch refusal and the advertised capabilities carry.

#include <optional>
#include <string>
#include <string_view>

namespace drav {

// The refusal of the reviewer of "kiro", "opencode", "grok" or "gemini",
// decided by DecideReviewerGate from the person's opt-in, the installed
// version and the affirmed one; none when it may launch or when the vendor
// has no gate.
std::optional<std::string> GatedReviewerRefusal(std::string_view vendor, bool consented,
                                                std::optional<std::string_view> installed_version,
                                                std::optional<std::string_view> affirmed_version);

}  // namespace drav
