#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/url_mask.h"

namespace drav {

// Resolves `reference` (absolute or relative) against the absolute `base`;
// none when either cannot be parsed.
std::optional<std::string> ResolveUrl(std::string_view base, std::string_view reference);

// Percent-encodes everything but the unreserved characters (RFC 3986).
std::string PercentEncode(std::string_view text);

// An application/x-www-form-urlencoded body of `fields`, in order.
std::string FormUrlEncode(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

}  // namespace drav
