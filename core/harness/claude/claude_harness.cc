/*
 * Answers the registry's questions about Claude Code by passing each to a path, plug-in, probe or
 * desktop helper; only the desktop app names are spelled out here.
 */
#include "core/harness/claude/claude_harness.h"

#include "core/harness/claude/claude_plugin_settings.h"
#include "core/harness/desktop_cli.h"

namespace drav {

ClaudeHarness ClaudeHarness::FromEnvironment(const std::string& home, HarnessEnvironment environment) {
  return ClaudeHarness(ClaudePaths(home, environment("CLAUDE_CONFIG_DIR")));
}

bool ClaudeHarness::BinaryOnPath(const BinaryProbe& probe) const { return ProgramOnPath(probe, CliBinary()); }

bool ClaudeHarness::InstallSignal() const { return paths_.HasUserData(); }

bool ClaudeHarness::DesktopApp(const DesktopAppProbe& probe) const {
  return probe.Finds({"Claude.app", "Claude/claude-code", "AnthropicClaude"});
}

std::optional<std::string> ClaudeHarness::DesktopCli(const DesktopAppProbe& probe) const {
  return ClaudeDesktopCli::Find(probe);
}

// Looks at the current plug-in key alone, so a person with just an older key enabled counts as not
// wired.
bool ClaudeHarness::Wired() const { return ClaudePluginInstaller::IsPluginEnabled(paths_.UserSettings()); }

}  // namespace drav
