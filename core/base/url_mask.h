#pragma once

#include <string>
#include <string_view>

namespace drav {

// `url` as it may appear in a log line or an error text: user information
// ("user:pass@") becomes "***@", and the value of every query and fragment
// parameter becomes "***" (names stay, so "?access_token=***" still says
// what was sent). Works on any text, parsable or not.
std::string MaskUrlForLog(std::string_view url);

}  // namespace drav
