/*
 * Reads an account's state from its settings.json through the plug-in installer's queries, as a
 * chain of checks in which the first match decides.
 */
#include "core/harness/claude/claude_account_layout.h"

#include "core/harness/claude/claude_paths.h"
#include "core/harness/claude/claude_plugin_settings.h"

namespace drav {

RecordingState ClaudeAccountLayout::State(const VendorAccount& account, const std::string& home) const {
  const std::string settings = ClaudePaths(home, account.directory).UserSettings();
  // Comes first, so settings that are not a JSON object report broken rather than not wired.
  if (AccountFiles::IsMalformed(settings)) return RecordingState::kBroken;
  if (!ClaudePluginInstaller::IsPluginEnabled(settings)) return RecordingState::kNotWired;
  // The MCP path is looked up only once a key is found.
  if (std::optional<std::string> key = ClaudePluginInstaller::EnabledDravPluginKey(settings);
      key && ClaudePluginInstaller::EffectiveMcpJsonPath(settings, *key)) {
    return RecordingState::kRecording;
  }
  // The plug-in is enabled here but its key or MCP configuration was not found; an install record
  // makes that broken.
  return ClaudePluginInstaller::HasInstallRecord(settings) ? RecordingState::kBroken : RecordingState::kInstalled;
}

std::vector<std::string> ClaudeAccountLayout::WiringFiles(const VendorAccount& /*account*/,
                                                          const std::string& /*home*/) const {
  return {};
}

std::optional<std::string> ClaudeAccountLayout::SessionsDirectory(const VendorAccount& /*account*/,
                                                                  const std::string& /*home*/) const {
  return std::nullopt;
}

}  // namespace drav
