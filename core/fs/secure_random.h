#pragma once

// Names and identifiers from the system's secure random source.

#include <cstddef>
#include <cstdint>
#include <string>

namespace drav {

// `count` lower-case hexadecimal digits from the system's secure random source.
std::string RandomHex(size_t count);

namespace json {
struct Guid;
}
// A version 4 GUID from the same source.
json::Guid RandomGuid();
// A time-ordered (version 7) GUID: `unix_millis` in its first 48 bits, the
// rest from the same source.
json::Guid TimeOrderedGuid(int64_t unix_millis);

}  // namespace drav
