#pragma once

// The file name a Content-Disposition header suggests.

#include <optional>
#include <string>
#include <string_view>

namespace drav {

// The suggested name, first found of: the "filename*" parameter (an RFC 5987
// extended value in UTF-8 or ISO-8859-1, decoded; one that cannot be decoded
// counts as absent), then "filename" (decoded when it is an RFC 2047 encoded
// word; a value that begins or ends with a double quote loses every leading
// and trailing one). None when neither is there. The name is returned as
// sent: making it safe to store is the caller's business.
std::optional<std::string> ContentDispositionFileName(std::string_view header);

}  // namespace drav
