#pragma once

// JSON with comments and trailing commas (the form of configuration files
// that people edit, such as OpenCode's), turned into plain JSON for the
// contract reader.

#include <string>
#include <string_view>

namespace drav::json {

// `text` with its `//` and `/* */` comments and its trailing commas (a comma
// followed by nothing but white space and comments before "}" or "]") each
// replaced by white space; strings are kept as they are. Whatever else is
// wrong with the text is left for the reader to report at the same place.
std::string WithoutCommentsAndTrailingCommas(std::string_view text);

}  // namespace drav::json
