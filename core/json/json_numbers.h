#pragma once

// Exact comparison of JSON number texts by value.

#include <string_view>

namespace drav::json {

// True when the two number texts (as the reader kept them) have the same
// decimal value: 1, 1.0, 10e-1 and 0.1e1 are equal, and nothing is rounded
// on the way (9007199254740993.0 differs from 9007199254740992).
bool NumbersEqual(std::string_view a, std::string_view b);

}  // namespace drav::json
