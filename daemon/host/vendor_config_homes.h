#pragma once

#include <string>

#include "daemon/config/daemon_config.h"

namespace drav {

// Claude Code's configuration home: the one start-up found
// (CLAUDE_CONFIG_DIR, else ~/.claude).
std::string ClaudeConfigHome(const DaemonConfig& config);

// Codex's configuration home: the one start-up found (CODEX_HOME, else
// ~/.codex).
std::string CodexConfigHome(const DaemonConfig& config);

}  // namespace drav
