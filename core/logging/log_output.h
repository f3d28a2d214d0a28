#pragma once

// Helpers shared by the log sinks and the standard-error capture.

#include <chrono>
#include <string>
#include <string_view>

namespace drav {

// Appends the local date and time as "yyyy-MM-dd HH:mm:ss.fff".
void AppendLocalTimestamp(std::string& out, std::chrono::system_clock::time_point when);

// Creates the missing directories above `file_path`, each owner-only (0700);
// directories that exist keep their modes. False when one cannot be made.
bool CreateParentDirectories(const std::string& file_path);

}  // namespace drav
