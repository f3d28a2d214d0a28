#pragma once

// Reading a 128-bit GUID written in one of its common text notations.

#include <optional>
#include <string>
#include <string_view>

namespace drav {

// The 32 lower-case hex digits of a GUID written as 32 digits, 8-4-4-4-12,
// or the latter in braces or parentheses; none otherwise (no trimming).
std::optional<std::string> GuidDigits(std::string_view text);

// As GuidDigits, also accepting the brace-enclosed notation of hexadecimal
// fields ({0x00000000,0x0000,0x0000,{0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00}}).
std::optional<std::string> GuidDigitsAnyNotation(std::string_view text);

// As GuidDigitsAnyNotation after trimming surrounding (ASCII) white space, also
// accepting the 32 digits alone in braces or parentheses: every notation a
// vendor's record id may come in.
std::optional<std::string> GuidDigitsLenient(std::string_view text);

// The 8-4-4-4-12 form of 32 hex digits as GuidDigits answers them.
std::string HyphenatedGuid(std::string_view digits);

}  // namespace drav
