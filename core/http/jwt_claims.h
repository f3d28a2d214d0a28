#pragma once

// Reads claims from the payload of a JWT without verifying it: a diagnostic
// and display aid, never a basis for trust.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace drav::JwtClaims {

// The payload JSON text, or none when the token has no readable payload.
std::optional<std::string> TryReadPayload(std::string_view token);
// The claim when it is a JSON string.
std::optional<std::string> TryGetString(std::string_view token, std::string_view claim);
// The claim as Unix seconds when it is a whole number.
std::optional<std::chrono::system_clock::time_point> TryGetTime(std::string_view token, std::string_view claim);

}  // namespace drav::JwtClaims
