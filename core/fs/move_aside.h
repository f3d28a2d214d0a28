#pragma once

// Setting an unreadable file aside, keeping its bytes.

#include <chrono>
#include <string>

#include "core/base/error.h"

namespace drav {

// Moves an unreadable file aside to "<path>.corrupt-<UTC yyyyMMddHHmmss>-<32
// hex>" (never replacing anything) so that its store can start afresh and
// the bytes stay for a person to look at. Answers the new path.
Result<std::string> MoveAside(const std::string& path, std::chrono::system_clock::time_point now);

}  // namespace drav
