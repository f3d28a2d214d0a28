#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/url_mask.h"

namespace drav {

// Resolves `reference` (absolute or relative) against the absolute `base`;
// none when either cannot be parsed.
std::optional<std::string> ResolveUrl(std::string_view base, std::string_view reference);

}  // namespace drav
