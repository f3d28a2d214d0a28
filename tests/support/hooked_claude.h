#pragma once

// Installs the stand-in `claude` of tests/support/hooked_claude.py, whose
// hooks report to the daemon as Claude Code's do, as `bin/claude`; what it
// sees goes to files in `records` (see the program's header).

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/build_paths.h"
#include "tests/support/python_interpreter.h"

namespace drav::testing_support {

inline void InstallHookedClaude(const std::filesystem::path& bin, const std::filesystem::path& records) {
  std::filesystem::create_directories(bin);
  const std::filesystem::path program = bin / "claude";
  std::ofstream(program, std::ios::trunc) << "#!/bin/sh\nHOOKED_CLAUDE_DIR='" << records.string() << "' exec '"
                                          << PythonInterpreter() << "' '" << DRAV_SOURCE_DIR
                                          << "/tests/support/hooked_claude.py' \"$@\"\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
}

}  // namespace drav::testing_support
