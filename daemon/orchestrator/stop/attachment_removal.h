#pragma once

// Removing an agent's directory of fetched attachments, at the end of its
// run or when its resume entry is discarded.

#include <filesystem>
#include <string>
#include <system_error>

#include "core/base/error.h"

namespace drav {

// remove_all never follows a link: a link there is removed, not its target.
inline Result<void> RemoveAttachmentDirectory(const std::string& directory) {
  std::error_code error;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(directory))) {
    std::filesystem::remove_all(directory, error);
  }
  if (error) return Error::FromErrno(error.value(), "removing attachments", directory);
  return Result<void>();
}

}  // namespace drav
