#pragma once

// Texts rewritten whole: every occurrence of a piece replaced, white space
// collapsed.

#include <string>
#include <string_view>

namespace drav {

// `text` with every occurrence of `from` (not empty), left to right and
// byte for byte, replaced by `to`; inserted text is not searched again.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

// `utf8` with every run of white-space characters (as IsBlankText counts
// them) turned into one space and none left at either end. Malformed bytes
// are kept as they are.
std::string CollapseWhiteSpace(std::string_view utf8);

}  // namespace drav
