#pragma once

// The one way a log file is rolled: the file becomes "<name>.1", replacing
// the older generation, and the next line starts a new file. One older
// generation is kept, never more.

#include <string>

#include "core/base/error.h"

namespace drav {

// "<path>.1".
std::string OlderLogGeneration(const std::string& path);
// Renames `path` over its older generation; on failure nothing was moved.
Result<void> RotateLog(const std::string& path);

}  // namespace drav
