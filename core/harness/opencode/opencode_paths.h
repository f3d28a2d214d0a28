#pragma once

// Where OpenCode keeps its files for one user, computed once from the home
// and OpenCode's three location variables. Only HasUserData touches the disk.

#include <optional>
#include <string>
#include <string_view>

#include "core/base/environment_lookup.h"

namespace drav {

class OpenCodePaths {
 public:
  // `config_dir` overrides the configuration directory when not blank; the
  // XDG homes move the global configuration and the data directory when not
  // empty.
  OpenCodePaths(std::string home, const std::optional<std::string>& config_dir,
                const std::optional<std::string>& xdg_config_home, const std::optional<std::string>& xdg_data_home);

  // The overrides read from OPENCODE_CONFIG_DIR, XDG_CONFIG_HOME and
  // XDG_DATA_HOME through `lookup`.
  static OpenCodePaths FromLookup(std::string home, const IEnvironmentLookup& lookup);

  const std::string& Home() const { return home_; }
  // <XDG_CONFIG_HOME>/opencode, else <home>/.config/opencode.
  const std::string& GlobalConfigDir() const { return global_config_dir_; }
  // The configuration-directory override, else GlobalConfigDir.
  const std::string& ConfigDir() const { return config_dir_; }
  // <XDG_DATA_HOME>/opencode, else <home>/.local/share/opencode.
  const std::string& DataDir() const { return data_dir_; }
  // <home>/.cache/drav/opencode-imported.json.
  std::string ImportedCache() const;
  // <ConfigDir>/plugins.
  std::string PluginsDir() const;
  // <PluginsDir>/drav.ts: the daemon's own OpenCode plug-in.
  std::string DravPlugin() const;
  // Whether ConfigDir or DataDir is a directory.
  bool HasUserData() const;

  bool operator==(const OpenCodePaths&) const = default;

 private:
  std::string home_;
  std::string global_config_dir_;
  std::string config_dir_;
  std::string data_dir_;
};

}  // namespace drav
