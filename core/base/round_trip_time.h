#pragma once

// The one text form of a UTC instant for records that the server and the
// decision logs read back as a .NET round-trip date-time:
// 2026-12-17T05:30:00.1234567+00:00 (seven fraction digits, never "Z").

#include <chrono>
#include <cstdint>
#include <string>

namespace drav {

std::string FormatRoundTripUtc(std::chrono::system_clock::time_point at);
// The same for an instant in 100 ns ticks since 1970-01-01T00:00:00Z, for
// the years 0001 to 9999.
std::string FormatRoundTripUtcTicks(int64_t ticks);

}  // namespace drav
