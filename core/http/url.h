#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace drav {

// Resolves `reference` (absolute or relative) against the absolute `base`;
// none when either cannot be parsed.
std::optional<std::string> ResolveUrl(std::string_view base, std::string_view reference);

// `url` as it may appear in a log line or an error text: user information
// ("user:pass@") becomes "***@", and the value of every query and fragment
// parameter becomes "***" (names stay, so "?access_token=***" still says
// what was sent). Works on any text, parsable or not.
std::string MaskUrlForLog(std::string_view url);

}  // namespace drav
