#pragma once

// What the daemon reads of the user's own OpenCode configuration.

#include <string>
#include <vector>

#include "core/harness/opencode_paths.h"

namespace drav {

struct OpenCodeHeadlessConfig {
  // The configuration files OpenCode would read, in its order: config.json,
  // opencode.json and opencode.jsonc under GlobalConfigDir; OPENCODE_CONFIG;
  // opencode.json and opencode.jsonc under (OPENCODE_TEST_HOME, else the
  // home)/.opencode; the same two under OPENCODE_CONFIG_DIR. A variable
  // counts only when not blank. The files need not exist.
  static std::vector<std::string> UserConfigFiles(const OpenCodePaths& paths,
                                                  const OpenCodePaths::EnvironmentLookup& environment);
};

}  // namespace drav
