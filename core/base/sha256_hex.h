#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace drav {

// The lower-case hexadecimal SHA-256 digest (64 characters) of `bytes`.
std::string Sha256Hex(std::string_view bytes);

}  // namespace drav

namespace drav {

// The digest of a file's bytes, read as a stream; none when it cannot be read.
std::optional<std::string> Sha256HexOfFile(const std::string& path);

}  // namespace drav
