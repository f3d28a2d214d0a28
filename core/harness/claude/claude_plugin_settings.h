#pragma once

// What Claude Code's own files say about our Claude Code plug-in: whether it
// is enabled, under which key, where its MCP configuration is, and whether
// Claude Code will run our hooks in a working directory. Nothing here writes
// a file, and no reader throws: a missing, unreadable or malformed file is a
// layer that says nothing.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/values.h"

namespace drav {

struct ClaudePluginInstaller {
  // The current key first, then older names a person may still have enabled.
  static const std::vector<std::string>& PluginKeys();

  // "enabledPlugins" of the settings file gives the current key the boolean
  // true.
  static bool IsPluginEnabled(const std::string& settings_path);
  // The first key, in preference order, that "enabledPlugins" sets to true.
  static std::optional<std::string> EnabledDravPluginKey(const std::string& settings_path);
  // The enabled key has a user-scope install record.
  static bool HasInstallRecord(const std::string& settings_path);
  // The installed plug-in's ".mcp.json": in an install record's directory,
  // else in the key's marketplace when that is a local directory.
  static std::optional<std::string> EffectiveMcpJsonPath(const std::string& settings_path, std::string_view key);
  // Claude Code runs our hooks in `working_directory`: the settings layers
  // repository-local (the main checkout's), local, project and user are
  // read, the nearest boolean winning.
  static bool RunsHooks(const std::string& settings_path, const std::string& working_directory);
  // No user-scope install is recorded for the key yet.
  static bool AwaitsFirstInstall(const std::string& settings_path, std::string_view key);

  static std::optional<json::JsonObject> ReadSettings(const std::string& path);
  // <main repository root>/.claude/settings.local.json of the directory's
  // repository; none outside a repository.
  static std::optional<std::string> RepositoryLocalSettings(const std::string& directory);
  static bool HasEnabledFlag(const json::JsonObject& enabled_plugins, std::string_view key);
  // The first layer whose picked value is a boolean decides; (false, false)
  // when none does.
  static std::pair<bool, bool> Nearest(const std::vector<std::optional<json::JsonObject>>& layers,
                                       std::string_view member, std::optional<std::string_view> key = std::nullopt);
  // The key's user-scope install records; none when installed_plugins.json
  // cannot be read.
  static std::optional<std::vector<json::JsonElement>> UserScopedInstalls(const std::string& plugins_directory,
                                                                          std::string_view key);
};

}  // namespace drav
