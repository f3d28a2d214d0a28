#pragma once

#include <string_view>

#include "core/json/values.h"

namespace drav::json {

// The kind of a value's JSON text, by its first character (undefined for
// empty text). Every view that keeps a value's text asks this one.
JsonElement::Kind KindOfJsonText(std::string_view text);

}  // namespace drav::json
