#include "core/logging/log_rotation.h"

#include <cerrno>
#include <cstdio>

namespace drav {

std::string OlderLogGeneration(const std::string& path) { return path + ".1"; }

Result<void> RotateLog(const std::string& path) {
  // rename replaces the older generation in one step, so a failure leaves
  // both files as they were.
  if (std::rename(path.c_str(), OlderLogGeneration(path).c_str()) != 0) {
    return Error::FromErrno(errno, "Could not roll the log", path);
  }
  return {};
}

}  // namespace drav
