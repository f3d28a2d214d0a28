#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace drav::testing_support {

// Writes an executable "#!/bin/sh" script at `path` with `body` after the
// first line, and answers its path.
inline std::string WriteFakeProgram(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path.string();
}

}  // namespace drav::testing_support
