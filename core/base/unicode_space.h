#pragma once

// White space as Unicode defines it (the White_Space property), for texts
// that count as blank when they hold nothing else.

#include <cstdint>
#include <string_view>

namespace drav {

// True for the code points listed under IsBlankText.
bool IsWhiteSpaceCodePoint(uint32_t cp);

// `utf8` without the white-space characters at its start, its end or both.
std::string_view TrimWhiteSpaceStart(std::string_view utf8);
std::string_view TrimWhiteSpaceEnd(std::string_view utf8);
std::string_view TrimWhiteSpace(std::string_view utf8);

// True when `utf8` is empty or holds only white-space characters (ASCII
// spaces and controls \t \n \v \f \r, U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Malformed bytes are not
// white space.
bool IsBlankText(std::string_view utf8);

}  // namespace drav
