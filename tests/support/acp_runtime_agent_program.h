#pragma once

// The ACP test agent (tests/support/acp_runtime_agent.py) as a vendor's
// program: a script at `program` that answers its version and otherwise runs
// the agent, which acts out each prompt's text.

#include <filesystem>
#include <fstream>

#include "tests/support/build_paths.h"

namespace drav::testing_support {

inline void WriteAcpRuntimeAgentProgram(const std::filesystem::path& program) {
  std::filesystem::create_directories(program.parent_path());
  {
    std::ofstream script(program);
    script << "#!/bin/sh\n"
           << "if [ \"$1\" = --version ]; then echo 1.0.0; exit 0; fi\n"
           << "exec python3 '" << DRAV_SOURCE_DIR << "/tests/support/acp_runtime_agent.py'\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
}

}  // namespace drav::testing_support
