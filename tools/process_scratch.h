#pragma once

// A tool process's scratch folder under /tmp (fuzz targets, benchmarks):
// made on first use and removed with everything in it when the process
// exits. The name lives in a fixed buffer, so the exit handler never reads a
// destroyed object.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace drav::tools {

inline char g_scratch_directory[] = "/tmp/drav-tool-XXXXXX";

inline const char* ScratchDirectory() {
  static const bool made = [] {
    if (::mkdtemp(g_scratch_directory) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(g_scratch_directory, ignored);
    });
    return true;
  }();
  (void)made;
  return g_scratch_directory;
}

}  // namespace drav::tools
