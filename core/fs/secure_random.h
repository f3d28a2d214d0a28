#pragma once

// Names and identifiers from the system's secure random source.

#include <cstddef>
#include <string>

namespace drav {

// `count` lower-case hexadecimal digits from the system's secure random source.
std::string RandomHex(size_t count);

namespace json {
struct Guid;
}
// A version 4 GUID from the same source.
json::Guid RandomGuid();

}  // namespace drav
